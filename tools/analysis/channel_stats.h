// Per-channel figures of a recording's samples, gathered in one pass over blocks of raw rows:
// minimum, maximum, mean, RMS and standard deviation of the finite samples, and the counts of NaN
// and infinite ones, which are kept out of the other figures.
//
// Each block is summed in double per channel around a shift (the channel's first finite sample in
// the block), which keeps the sum of squares free of cancellation whatever the offset of the
// signal; the blocks' means and squared deviations are then combined pairwise (Chan, Golub and
// LeVeque) and their sums compensated (Neumaier), so that the error does not grow with the
// length of the recording. Blocks may be summed on several threads at once (block_sums), as long
// as they are combined in their order: the figures then do not depend on the threads.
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

// The inner loops a host may sum with, each giving the same figures to the last bit (no step is
// fused into another's rounding): the portable one, and for x86-64 processors with AVX2, and
// with AVX-512 as well.
enum class stats_loops { portable, avx2, avx512 };

// The loops this host can run, the fastest last.
std::vector<stats_loops> host_stats_loops();

class channel_stats;

// One block of rows being summed, on one thread. The block may arrive in pieces, each summed as
// soon as it is there (while it is still in the cache); every piece but the last holds a
// multiple of piece_rows() rows.
class block_sums {
 public:
  explicit block_sums(const channel_stats& owner);

  // Whole rows of sample words as they stand in a data file (big-endian binary32), at any
  // address. `first` is the block's first piece.
  void add(std::span<const std::byte> rows, bool first);
  // Ends the block, which is all of `block` (its pieces, in one place).
  void finish(std::span<const std::byte> block);

 private:
  friend class channel_stats;
  // What a block adds up to in one lane, a lane holding every `lanes`-th word of the rows.
  struct lane_sums {
    std::vector<float> min, max, shift;
    std::vector<double> shift_wide, sum, sum_of_squares;
    std::vector<std::int32_t> non_finite, nan;
  };
  // The block's figures for one channel.
  struct channel_sums {
    std::int64_t count = 0, non_finite = 0, nan = 0;
    float min = 0, max = 0;
    double shift = 0, sum = 0, sum_of_squares = 0;
  };

  void start(std::span<const std::byte> block, bool careful);
  void sum_chunks(std::span<const std::byte> rows, bool careful);

  const channel_stats& owner_;
  lane_sums lanes_;
  std::size_t rows_summed_ = 0;  // in whole chunks, by add()
  std::vector<channel_sums> channels_;
};

class channel_stats {
 public:
  explicit channel_stats(std::size_t n_channels);
  // With the given loops rather than the host's fastest: for the tests, which run each of them.
  channel_stats(std::size_t n_channels, stats_loops loops);

  // Adds whole rows of sample words as they stand in a data file (big-endian binary32), at any
  // address, as one block.
  void add(std::span<const std::byte> rows);
  void add(std::span<const std::uint32_t> rows) { add(std::as_bytes(rows)); }
  // Adds a block summed apart; blocks are added in the order of the rows.
  void add(const block_sums& block);

  // The pieces of a block summed as they come hold a multiple of this many rows.
  std::size_t piece_rows() const { return lanes_ / (n_channels_ ? n_channels_ : 1); }

  channel_figures figures(std::size_t channel) const;

 private:
  friend class block_sums;
  struct totals {
    std::int64_t count = 0, nan = 0, infinite = 0;
    float min, max;
    double sum = 0, compensation = 0;  // Neumaier's pair
    double squared_deviations = 0;     // from the mean, summed
  };

  // Sums `chunks` chunks of `stride` words into lanes 0 to stride - 1.
  using summing = void (*)(const std::byte* words, std::size_t chunks, std::size_t stride,
                           const lane_pointers& to);

  std::size_t n_channels_;
  std::size_t lanes_;  // a multiple of n_channels_ that splits into vectors where that is cheap
  std::vector<totals> totals_;
  summing sum_finite_, sum_carefully_;
  block_sums own_;  // for add(rows)
};

}  // namespace chanlog::cli
