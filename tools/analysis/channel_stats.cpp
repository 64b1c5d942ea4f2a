#include "analysis/channel_stats.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

#include "chanlog/sample_bytes.h"

namespace chanlog::cli {

struct lane_pointers {
  float *min, *max;
  const float* shift;
  const double* shift_wide;
  double *sum, *sum_of_squares;
  std::uint32_t* top;  // the largest magnitude, as bits: NaN and infinities lie above all else
  std::int32_t *non_finite, *nan;
};

namespace {

// Where the host can do more than the x86-64 baseline, the inner loops are also compiled for AVX2
// and FMA, and chosen when the host has them: without them the byte swap and the float-to-double
// steps have no vector instructions, and the loop runs several times slower than reading the file.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CHANLOG_STATS_WIDE 1
#define CHANLOG_STATS_WIDE_TARGET __attribute__((target("avx2,fma")))
#endif

constexpr std::size_t vector_lanes = 8;
// Up to this many channels, the lanes are widened to a multiple of the vector width, so that
// narrow rows are summed in whole vectors too; beyond it the remainder is summed one lane at a
// time.
constexpr std::size_t widened_channels = 64;
// Rows summed a strip of lanes at a time, this many words at once: what stays in the first-level
// cache while each strip passes over it.
constexpr std::size_t words_per_pass = 8192;

constexpr std::uint32_t magnitude_bits = 0x7fffffff;
constexpr std::uint32_t infinity_bits = 0x7f800000;

bool is_finite_bits(std::uint32_t bits) {
  return (bits & magnitude_bits) < infinity_bits;
}

// The first pass over a block takes every sample to be finite and only keeps the largest
// magnitude, which tells whether that was so: it costs least. Where it was not, the block is
// summed again with `careful`: the finiteness tests work on the bits, and a sample that is not
// finite is replaced by the lane's shift, a finite sample of the same channel in the same block
// (or the lane counts no finite sample at all), which changes neither the minimum nor the maximum
// and adds nothing to the sums around it. Nothing branches, so that the loops stay vector loops.

// Lane j alone, over `chunks` chunks of `stride` words.
template <bool careful>
[[gnu::always_inline]] inline void sum_lane(const std::uint32_t* words, std::size_t chunks,
                                            std::size_t stride, std::size_t j,
                                            const lane_pointers& to) {
  float min = to.min[j], max = to.max[j];
  const float shift = to.shift[j];
  const double shift_wide = to.shift_wide[j];
  double sum = to.sum[j], sum_of_squares = to.sum_of_squares[j];
  std::uint32_t top = to.top[j];
  std::int32_t non_finite = to.non_finite[j], nan = to.nan[j];
  for (std::size_t k = 0; k < chunks; ++k) {
    std::uint32_t bits = host_order(words[k * stride + j]);
    std::uint32_t magnitude = bits & magnitude_bits;
    float value = std::bit_cast<float>(bits);
    if constexpr (careful) {
      bool bad = magnitude >= infinity_bits;
      non_finite += bad;
      nan += magnitude > infinity_bits;
      value = bad ? shift : value;
    } else {
      top = std::max(top, magnitude);
    }
    min = std::min(min, value);
    max = std::max(max, value);
    double deviation = double(value) - shift_wide;
    sum += deviation;
    sum_of_squares += deviation * deviation;
  }
  to.min[j] = min;
  to.max[j] = max;
  to.sum[j] = sum;
  to.sum_of_squares[j] = sum_of_squares;
  to.top[j] = top;
  to.non_finite[j] = non_finite;
  to.nan[j] = nan;
}

// Lanes `at` to `at + V`, in registers.
template <std::size_t V, bool careful>
[[gnu::always_inline]] inline void sum_strip(const std::uint32_t* words, std::size_t chunks,
                                             std::size_t stride, std::size_t at,
                                             const lane_pointers& to) {
  float min[V], max[V], shift[V];
  double shift_wide[V], sum[V], sum_of_squares[V];
  std::uint32_t top[V];
  std::int32_t non_finite[V], nan[V];
  for (std::size_t j = 0; j < V; ++j) {
    min[j] = to.min[at + j];
    max[j] = to.max[at + j];
    shift[j] = to.shift[at + j];
    shift_wide[j] = to.shift_wide[at + j];
    sum[j] = to.sum[at + j];
    sum_of_squares[j] = to.sum_of_squares[at + j];
    top[j] = to.top[at + j];
    non_finite[j] = to.non_finite[at + j];
    nan[j] = to.nan[at + j];
  }
  for (std::size_t k = 0; k < chunks; ++k) {
    const std::uint32_t* chunk = words + k * stride + at;
    for (std::size_t j = 0; j < V; ++j) {
      std::uint32_t bits = host_order(chunk[j]);
      std::uint32_t magnitude = bits & magnitude_bits;
      float value = std::bit_cast<float>(bits);
      if constexpr (careful) {
        std::int32_t bad = magnitude >= infinity_bits;
        non_finite[j] += bad;
        nan[j] += magnitude > infinity_bits;
        value = bad ? shift[j] : value;
      } else {
        top[j] = magnitude > top[j] ? magnitude : top[j];
      }
      min[j] = value < min[j] ? value : min[j];
      max[j] = value > max[j] ? value : max[j];
      double deviation = double(value) - shift_wide[j];
      sum[j] += deviation;
      sum_of_squares[j] += deviation * deviation;
    }
  }
  for (std::size_t j = 0; j < V; ++j) {
    to.min[at + j] = min[j];
    to.max[at + j] = max[j];
    to.sum[at + j] = sum[j];
    to.sum_of_squares[at + j] = sum_of_squares[j];
    to.top[at + j] = top[j];
    to.non_finite[at + j] = non_finite[j];
    to.nan[at + j] = nan[j];
  }
}

// Word k * stride + j of the chunks goes to lane j, for j < stride.
template <bool careful>
[[gnu::always_inline]] inline void sum_lanes(const std::uint32_t* words, std::size_t chunks,
                                             std::size_t stride, const lane_pointers& to) {
  std::size_t j = 0;
  for (; j + vector_lanes <= stride; j += vector_lanes)
    sum_strip<vector_lanes, careful>(words, chunks, stride, j, to);
  for (; j < stride; ++j) sum_lane<careful>(words, chunks, stride, j, to);
}

void sum_finite(const std::uint32_t* words, std::size_t chunks, std::size_t stride,
                const lane_pointers& to) {
  sum_lanes<false>(words, chunks, stride, to);
}

void sum_carefully(const std::uint32_t* words, std::size_t chunks, std::size_t stride,
                   const lane_pointers& to) {
  sum_lanes<true>(words, chunks, stride, to);
}

#ifdef CHANLOG_STATS_WIDE
CHANLOG_STATS_WIDE_TARGET
void sum_finite_wide(const std::uint32_t* words, std::size_t chunks, std::size_t stride,
                     const lane_pointers& to) {
  sum_lanes<false>(words, chunks, stride, to);
}

CHANLOG_STATS_WIDE_TARGET
void sum_carefully_wide(const std::uint32_t* words, std::size_t chunks, std::size_t stride,
                        const lane_pointers& to) {
  sum_lanes<true>(words, chunks, stride, to);
}
#endif

std::size_t lanes_for(std::size_t n_channels) {
  if (n_channels == 0 || n_channels > widened_channels) return n_channels;
  return n_channels * vector_lanes / std::gcd(n_channels, vector_lanes);
}

}  // namespace

channel_stats::channel_stats(std::size_t n_channels)
    : n_channels_(n_channels),
      lanes_(lanes_for(n_channels)),
      sum_finite_(sum_finite),
      sum_carefully_(sum_carefully) {
#ifdef CHANLOG_STATS_WIDE
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    sum_finite_ = sum_finite_wide;
    sum_carefully_ = sum_carefully_wide;
  }
#endif
  block_.min.resize(lanes_);
  block_.max.resize(lanes_);
  block_.shift.resize(lanes_);
  block_.shift_wide.resize(lanes_);
  block_.sum.resize(lanes_);
  block_.sum_of_squares.resize(lanes_);
  block_.top.resize(lanes_);
  block_.non_finite.resize(lanes_);
  block_.nan.resize(lanes_);
  constexpr float infinity = std::numeric_limits<float>::infinity();
  totals_.assign(n_channels, totals{.min = infinity, .max = -infinity});
}

void channel_stats::add(std::span<const std::uint32_t> rows) {
  if (n_channels_ == 0 || rows.empty()) return;
  const std::size_t n_rows = rows.size() / n_channels_;
  lane_pointers to{block_.min.data(),        block_.max.data(),        block_.shift.data(),
                   block_.shift_wide.data(), block_.sum.data(),        block_.sum_of_squares.data(),
                   block_.top.data(),        block_.non_finite.data(), block_.nan.data()};
  const std::size_t rows_per_chunk = lanes_ / n_channels_;
  const std::size_t chunks = n_rows / rows_per_chunk;
  const std::size_t chunks_per_pass = std::max<std::size_t>(words_per_pass / lanes_, 1);
  const std::size_t tail_rows = n_rows - chunks * rows_per_chunk;
  auto pass = [&](auto sum) {
    for (std::size_t k = 0; k < chunks; k += chunks_per_pass)
      sum(rows.data() + k * lanes_, std::min(chunks_per_pass, chunks - k), lanes_, to);
    // The rows that fill no whole chunk, one row a chunk: lane c is channel c in both.
    sum(rows.data() + chunks * lanes_, tail_rows, n_channels_, to);
  };
  start_block(rows, false);
  pass(sum_finite_);
  if (std::any_of(block_.top.begin(), block_.top.end(),
                  [](std::uint32_t top) { return top >= infinity_bits; })) {
    start_block(rows, true);
    pass(sum_carefully_);
  }
  finish_block(n_rows);
}

void channel_stats::start_block(std::span<const std::uint32_t> rows, bool careful) {
  const std::size_t n_rows = rows.size() / n_channels_;
  for (std::size_t c = 0; c < n_channels_; ++c) {
    // Where every sample is taken to be finite, the first row's will do.
    float shift = std::bit_cast<float>(host_order(rows[c]));
    if (careful) {
      shift = 0;  // a channel with no finite sample in the block counts none
      for (std::size_t r = 0; r < n_rows; ++r) {
        std::uint32_t bits = host_order(rows[r * n_channels_ + c]);
        if (is_finite_bits(bits)) {
          shift = std::bit_cast<float>(bits);
          break;
        }
      }
    }
    for (std::size_t j = c; j < lanes_; j += n_channels_) {
      block_.shift[j] = shift;
      block_.shift_wide[j] = shift;
      block_.min[j] = shift;
      block_.max[j] = shift;
    }
  }
  std::fill(block_.sum.begin(), block_.sum.end(), 0.0);
  std::fill(block_.sum_of_squares.begin(), block_.sum_of_squares.end(), 0.0);
  std::fill(block_.top.begin(), block_.top.end(), 0);
  std::fill(block_.non_finite.begin(), block_.non_finite.end(), 0);
  std::fill(block_.nan.begin(), block_.nan.end(), 0);
}

void channel_stats::finish_block(std::size_t n_rows) {
  for (std::size_t c = 0; c < n_channels_; ++c) {
    std::int64_t non_finite = 0, nan = 0;
    float min = block_.min[c], max = block_.max[c];
    double sum = 0, sum_of_squares = 0;
    for (std::size_t j = c; j < lanes_; j += n_channels_) {
      non_finite += block_.non_finite[j];
      nan += block_.nan[j];
      min = std::min(min, block_.min[j]);
      max = std::max(max, block_.max[j]);
      sum += block_.sum[j];
      sum_of_squares += block_.sum_of_squares[j];
    }
    totals& t = totals_[c];
    t.nan += nan;
    t.infinite += non_finite - nan;
    const std::int64_t count = std::int64_t(n_rows) - non_finite;
    if (count == 0) continue;
    t.min = std::min(t.min, min);
    t.max = std::max(t.max, max);
    const double shift = block_.shift_wide[c];
    const double n_block = double(count);
    const double block_mean = shift + sum / n_block;
    const double block_deviations = std::max(0.0, sum_of_squares - sum * sum / n_block);
    if (t.count == 0) {
      t.squared_deviations = block_deviations;
    } else {
      const double n_before = double(t.count);
      const double delta = block_mean - (t.sum + t.compensation) / n_before;
      t.squared_deviations +=
          block_deviations + delta * delta * (n_before * n_block / (n_before + n_block));
    }
    // Neumaier's compensated sum of the blocks' sums (count x shift is exact in double).
    const double block_sum = n_block * shift + sum;
    const double total = t.sum + block_sum;
    t.compensation += std::abs(t.sum) >= std::abs(block_sum) ? (t.sum - total) + block_sum
                                                             : (block_sum - total) + t.sum;
    t.sum = total;
    t.count += count;
  }
}

channel_figures channel_stats::figures(std::size_t channel) const {
  const totals& t = totals_[channel];
  channel_figures f{.count = t.count, .nan = t.nan, .infinite = t.infinite};
  if (t.count == 0) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    f.min = f.max = f.mean = f.rms = f.std = nan;
    return f;
  }
  const double n = double(t.count);
  const double variance = t.squared_deviations / n;
  f.min = t.min;
  f.max = t.max;
  f.mean = (t.sum + t.compensation) / n;
  f.std = std::sqrt(variance);
  f.rms = std::sqrt(variance + f.mean * f.mean);
  return f;
}

}  // namespace chanlog::cli
