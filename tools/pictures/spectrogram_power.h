// The power of every window of a channel, summed into the cells of a spectrogram: a time column
// a pixel (or a window, when there are fewer windows than pixels) and a pixel row of frequency.
// The windows are transformed on several threads. Each batch of windows (a fixed number, never
// crossing a column) is summed on one thread, and the batches are added to their columns in the
// order of time, so that the sums, and so the picture, do not depend on the number of threads.
// Memory is bounded by the picture and a few MiB of samples, whatever the recording's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "program/progress.h"
#include "program/read_ahead.h"

namespace chanlog::cli {

// The bins [first, end) that a pixel row shows: where there are several, it shows the strongest.
struct bin_span {
  std::size_t first, end;
};

struct spectrogram_layout {
  std::size_t window;          // points a transform, even; each window half over the one before
  std::int64_t windows;        // whole windows in the stretch drawn, at least 1
  int width;                   // pixel columns
  double rate;                 // samples a second
  std::vector<bin_span> rows;  // pixel rows, the lowest frequency first
};

class spectrogram_power {
 public:
  // Reads the samples of the windows from `samples` (one channel, its words as they stand in
  // the file: they are turned into floats as they are copied), telling `bar` of each block. Windows
  // with a NaN or an infinity in them are left out of their column.
  spectrogram_power(const spectrogram_layout& layout, read_ahead& samples, progress& bar,
                    unsigned threads);

  int columns() const { return columns_; }
  int rows() const { return rows_; }
  int column_of_window(std::int64_t j) const { return int(j * columns_ / windows_); }
  // The mean power density of the windows of a cell, in unit^2 per Hz (one-sided); NaN where
  // none was summed.
  double mean(int column, int row) const;

 private:
  std::int64_t windows_;
  int columns_;
  int rows_;
  std::vector<double> sums_;  // column by column
  std::vector<std::int64_t> counts_;
};

}  // namespace chanlog::cli
