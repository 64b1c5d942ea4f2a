// Joining two recordings of equal length and rate channel-wise into the next run file. The
// inputs are streamed: both text parts are read and checked first, then blocks of rows are read
// raw from both, interleaved and written, so memory stays bounded whatever their size and the
// sample bytes are copied unchanged.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "chanlog/file_system.h"
#include "chanlog/listing.h"

namespace chanlog {

// About what the merge keeps in memory for samples, whatever the size of the inputs: a block of
// rows as read and the same rows interleaved, plus the next block while it is read ahead. Blocks
// of 1 MiB, half of this, merged as fast as larger ones and faster than smaller ones.
inline constexpr std::size_t merge_buffer_bytes = std::size_t{2} << 20;

// Merges `first` and `second` into a new file named by the run counter. Lists what it reads
// through `listing`, and calls `before_naming` (when given) once both inputs have been listed and
// before the run number is taken, so that a caller that buffers the listing can flush it there
// and fail without using up a number. Throws chanlog::error on every failure, having written no
// data file.
void merge_recordings(const std::string& first, const std::string& second,
                      const listing_sink& listing, file_system& fs = system_file_system(),
                      std::size_t buffer_bytes = merge_buffer_bytes,
                      const std::function<void()>& before_naming = {});

}  // namespace chanlog
