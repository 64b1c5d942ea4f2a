/*
 * Sizes blocks in whole rows and copies a run of rows in pieces, moving the bar after each.
 */
#include "program/blocks.h"

#include <algorithm>

namespace chanlog::cli {
namespace {

// What the kernel copies at a time, for the progress bar.
constexpr std::uint64_t copy_piece_bytes = std::uint64_t{64} << 20;

}  // namespace

std::size_t rows_per_block(const recording_header& header, std::size_t bytes) {
  return std::max<std::size_t>(1, bytes / std::max<std::size_t>(header.row_bytes(), 1));
}

void copy_rows(data_reader& input, data_writer& output, std::int64_t rows, progress& bar) {
  const std::uint64_t row_bytes = input.header().row_bytes();
  // Rows of no bytes go in a single piece, which avoids a division by zero; rows of 48 bytes go
  // 1398101 at a time.
  const std::int64_t rows_per_piece =
      row_bytes == 0 ? rows : std::max<std::int64_t>(std::int64_t(copy_piece_bytes / row_bytes), 1);
  for (std::int64_t done = 0, n; done < rows; done += n) {
    n = std::min(rows_per_piece, rows - done);
    output.copy_rows(input, n);
    bar.advance(std::uint64_t(n) * row_bytes);
  }
}

}  // namespace chanlog::cli
