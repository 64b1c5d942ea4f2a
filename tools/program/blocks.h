// How much of a recording the subcommands hold at a time, and the copy of rows that stand as
// they are. One block size for every pass over samples: memory stays bounded by it whatever the
// length of the recording.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chanlog/data_reader.h"
#include "chanlog/data_writer.h"
#include "program/progress.h"

namespace chanlog::cli {

// The size of the blocks of rows read, converted and written in one piece (bench/README.md).
inline constexpr std::size_t block_bytes = std::size_t{1} << 20;

// Whole rows of `header` in about `bytes` bytes: at least one, even when a row is larger.
std::size_t rows_per_block(const recording_header& header, std::size_t bytes = block_bytes);

// Copies `rows` rows from `input` to `output` unchanged (by the kernel where both ends are
// files), in pieces large enough for the kernel and small enough for `bar` to move.
void copy_rows(data_reader& input, data_writer& output, std::int64_t rows, progress& bar);

}  // namespace chanlog::cli
