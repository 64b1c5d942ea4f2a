// What a picture of a long recording is drawn from: every sample of the chosen channels sorted
// into its pixel column in one streaming pass, so that a single outlier still shows and memory is
// bounded by the picture. Samples that are NaN or infinite are counted apart as missing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace chanlog::cli {

// The samples of one channel in one pixel column.
struct column_summary {
  float min = std::numeric_limits<float>::infinity();  // of the finite samples
  float max = -std::numeric_limits<float>::infinity();
  std::int64_t finite = 0;
  std::int64_t missing = 0;  // NaN or infinite
  // Sums of the finite samples less `reference` (a sample of the column), so that a small
  // variation on a large offset keeps its digits.
  double reference = 0;
  double sum = 0;
  double squares = 0;

  double mean() const { return reference + sum / double(finite); }
  // The root mean square of the samples about their mean.
  double deviation() const;
};

class column_bins {
 public:
  // `channels`: the indices within a row of `row_width` values that are summarised; `rows`: how
  // many rows will be added in all, spread evenly over `columns` pixel columns (sample i of n
  // goes to column i * columns / n).
  column_bins(std::span<const std::size_t> channels, std::size_t row_width, std::int64_t rows,
              std::int32_t columns);

  // The next whole rows, in order, as they stand in a data file (big-endian binary32).
  void add(std::span<const std::byte> rows);

  std::int32_t columns() const { return columns_; }
  // Channel j (in the order given) across all columns.
  std::span<const column_summary> channel(std::size_t j) const;

 private:
  void add_segment(const std::byte* values, std::size_t rows);
  void start_column(const std::byte* row);

  std::vector<std::size_t> channels_;  // those summarised, by their index within a row
  std::vector<std::size_t> shown_;     // each channel asked for, by its place in channels_
  bool all_in_order_;
  std::size_t row_width_;
  std::int64_t rows_;
  std::int32_t columns_;
  std::vector<column_summary> summaries_;  // channel by channel, column after column
  std::vector<std::byte> gathered_;        // the chosen values of a segment, when not all are
  // Partial sums of a segment, one lane a value of a stretch of whole rows (lane i sees channel
  // i % channels): minima, maxima, sums, squares and references, then the missing counts.
  std::vector<float> lane_values_;
  std::vector<std::int32_t> lane_missing_;
  std::vector<double> references_;  // the current column's, channel by channel
  std::int64_t row_ = 0;            // rows added so far
  std::int32_t column_ = -1;        // the column being filled
  std::int64_t column_end_ = 0;     // the first row of the next column
};

}  // namespace chanlog::cli
