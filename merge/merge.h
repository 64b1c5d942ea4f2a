// Joining two recordings of equal length and rate channel-wise into the next run file. The
// inputs are streamed: both text parts are read and checked first, then blocks of rows are read
// raw from both, interleaved and written, so memory stays bounded whatever their size and the
// sample bytes are copied unchanged.
#pragma once

#include <cstddef>
#include <string>

#include "chanlog/file_system.h"
#include "chanlog/listing.h"

namespace chanlog {

// About what the merge keeps in memory for samples, whatever the size of the inputs.
inline constexpr std::size_t merge_buffer_bytes = std::size_t{4} << 20;

// Merges `first` and `second` into a new file named by the run counter. Lists what it reads
// through `listing`; throws chanlog::error on every failure, having written no data file.
void merge_recordings(const std::string& first, const std::string& second,
                      const listing_sink& listing, file_system& fs = system_file_system(),
                      std::size_t buffer_bytes = merge_buffer_bytes);

}  // namespace chanlog
