// SPDX-License-Identifier: MIT
// Recordings pass 2 GiB: every offset and size in the library and in programs that use it is 64
// bits wide. The build defines _FILE_OFFSET_BITS=64 for the library and for everything that links
// it (the CMake package and chanlog.pc pass it on); a program built without it would disagree
// with the library on the size of off_t, so it is refused here rather than misread.
#pragma once

#include <sys/types.h>

static_assert(sizeof(off_t) == 8,
              "chanlog needs a 64-bit off_t: compile with -D_FILE_OFFSET_BITS=64");
