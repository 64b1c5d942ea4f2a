// What each kind of failure is called at the library's boundaries: the status of the C interface
// and the name the bindings give it. One table, so that C and Python callers see the same kinds.
#pragma once

#include "chanlog/error.h"

namespace chanlog {

// The chanlog_status of `kind` (chanlog_c.h).
int status_of(error_kind kind) noexcept;

}  // namespace chanlog
