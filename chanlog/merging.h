// Joining two recordings of equal length and rate channel-wise into the next run file. The
// inputs are streamed: both text parts are read and checked first, then blocks of rows are read
// raw from both, interleaved and written, on several threads at once where there are processors
// for them, so memory stays bounded whatever their size and the sample bytes are copied
// unchanged.
#pragma once

#include <cstddef>
#include <string>

#include "chanlog/file_system.h"
#include "chanlog/merge.h"

namespace chanlog {

// What a thread of the merge sets aside for samples, whatever the size of the inputs: room for a
// block of rows as read and the same rows interleaved; a helper thread also fills two slots of
// interleaved rows for the writer, half the budget each. (How the size was chosen:
// bench/README.md.)
inline constexpr std::size_t merge_buffer_bytes = std::size_t{2} << 20;
// Threads copying samples at once, at most, the caller's included: one for each processor the
// process may run on, up to this many. Writes into one file are taken one at a time, and more
// threads than this do not shorten the merge (bench/README.md).
inline constexpr unsigned merge_max_workers = 4;

// merge_into_next_run through `fs`, with `buffer_bytes` for samples in each of up to `workers`
// threads (0: as many as the processors allow); returns the run name.
std::string merge_recordings(const std::string& first, const std::string& second,
                             const merge_options& options, file_system& fs = system_file_system(),
                             std::size_t buffer_bytes = merge_buffer_bytes, unsigned workers = 0);

}  // namespace chanlog
