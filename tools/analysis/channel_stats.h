// Per-channel figures of a recording's samples, gathered in one pass over blocks of raw rows:
// minimum, maximum, mean, RMS and standard deviation of the finite samples, and the counts of NaN
// and infinite ones, which are kept out of the other figures.
//
// Each block is summed in double per channel around a shift (the channel's first finite sample in
// the block), which keeps the sum of squares free of cancellation whatever the offset of the
// signal; the blocks' means and squared deviations are then combined pairwise (Chan, Golub and
// LeVeque) and their sums compensated (Neumaier), so that the error does not grow with the
// length of the recording.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace chanlog::cli {

struct lane_pointers;  // where the inner loops sum, defined with them

struct channel_figures {
  std::int64_t count = 0;  // finite samples, from which the figures below come
  std::int64_t nan = 0;
  std::int64_t infinite = 0;
  // Without finite samples: NaN, all five.
  double min = 0, max = 0, mean = 0;
  double rms = 0;  // sqrt of the mean of squares
  double std = 0;  // population standard deviation: divided by count, not count - 1
};

class channel_stats {
 public:
  explicit channel_stats(std::size_t n_channels);

  // Adds whole rows of sample words as they stand in a data file (big-endian binary32).
  void add(std::span<const std::uint32_t> rows);

  channel_figures figures(std::size_t channel) const;

 private:
  // What a block adds up to in one lane, a lane holding every `lanes`-th word of the rows.
  struct lane_sums {
    std::vector<float> min, max, shift;
    std::vector<double> shift_wide, sum, sum_of_squares;
    std::vector<std::uint32_t> top;
    std::vector<std::int32_t> non_finite, nan;
  };
  struct totals {
    std::int64_t count = 0, nan = 0, infinite = 0;
    float min, max;
    double sum = 0, compensation = 0;  // Neumaier's pair
    double squared_deviations = 0;     // from the mean, summed
  };

  // Sums `chunks` chunks of `stride` words into lanes 0 to stride - 1.
  using summing = void (*)(const std::uint32_t* words, std::size_t chunks, std::size_t stride,
                           const lane_pointers& to);

  void start_block(std::span<const std::uint32_t> rows, bool careful);
  void finish_block(std::size_t n_rows);

  std::size_t n_channels_;
  std::size_t lanes_;  // a multiple of n_channels_ that splits into vectors where that is cheap
  lane_sums block_;
  std::vector<totals> totals_;
  summing sum_finite_, sum_carefully_;  // the best this host has
};

}  // namespace chanlog::cli
