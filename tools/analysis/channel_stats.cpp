#include "analysis/channel_stats.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "chanlog/sample_bytes.h"

// On x86-64 the inner loops are also written for AVX2, and chosen where the host has it: the
// baseline has no vector byte swap, and what the compiler makes of the portable loops differs
// with the build type (at -O3 it unrolls them and leaves them scalar, with the sums on the
// stack: slower than reading the file). Written out, the loop is the same in every build.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define CHANLOG_STATS_AVX2 1
#define CHANLOG_STATS_AVX2_TARGET __attribute__((target("avx2")))
#define CHANLOG_STATS_AVX512_TARGET __attribute__((target("avx2,avx512f")))
#endif

namespace chanlog::cli {

struct lane_pointers {
  float *min, *max;
  const float* shift;
  const double* shift_wide;
  double *sum, *sum_of_squares;
  std::int32_t *non_finite, *nan;
};

namespace {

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

// Rows are read where they stand, at any address: a read buffer is placed like the file offset
// it is read from, whatever the length of the text part.
[[gnu::always_inline]] inline std::uint32_t word_at(const std::byte* words, std::size_t i) {
  std::uint32_t word;
  std::memcpy(&word, words + 4 * i, 4);
  return host_order(word);
}

// The first pass over a block takes every sample to be finite: it costs least. Whether that was
// so shows in the sums of squares, which no finite samples take past the range of a double (a
// block holds far fewer than 2^200 rows) and any NaN or infinity makes NaN or infinite. Where it
// was not, the block is summed again with `careful`: the finiteness tests work on the bits, and a
// sample that is not finite is replaced by the lane's shift, a finite sample of the same channel in
// the same block (or the lane counts no finite sample at all), which changes neither the minimum
// nor the maximum and adds nothing to the sums around it. Nothing branches, so that the loops stay
// vector loops. Every loop takes the same steps in each lane, in the same order, each rounded on
// its own (the file is built without contraction into FMA): the figures do not depend on the loop.

// Lane j alone, over `chunks` chunks of `stride` words.
template <bool careful>
[[gnu::always_inline]] inline void sum_lane(const std::byte* words, std::size_t chunks,
                                            std::size_t stride, std::size_t j,
                                            const lane_pointers& to) {
  float min = to.min[j], max = to.max[j];
  const float shift = to.shift[j];
  const double shift_wide = to.shift_wide[j];
  double sum = to.sum[j], sum_of_squares = to.sum_of_squares[j];
  std::int32_t non_finite = to.non_finite[j], nan = to.nan[j];
  for (std::size_t k = 0; k < chunks; ++k) {
    std::uint32_t bits = word_at(words, k * stride + j);
    std::uint32_t magnitude = bits & magnitude_bits;
    float value = std::bit_cast<float>(bits);
    if constexpr (careful) {
      bool bad = magnitude >= infinity_bits;
      non_finite += bad;
      nan += magnitude > infinity_bits;
      value = bad ? shift : value;
    }
    min = value < min ? value : min;
    max = value > max ? value : max;
    double deviation = double(value) - shift_wide;
    sum += deviation;
    sum_of_squares += deviation * deviation;
  }
  to.min[j] = min;
  to.max[j] = max;
  to.sum[j] = sum;
  to.sum_of_squares[j] = sum_of_squares;
  to.non_finite[j] = non_finite;
  to.nan[j] = nan;
}

// Lanes `at` to `at + V`, in registers.
template <std::size_t V, bool careful>
[[gnu::always_inline]] inline void sum_strip(const std::byte* words, std::size_t chunks,
                                             std::size_t stride, std::size_t at,
                                             const lane_pointers& to) {
  float min[V], max[V], shift[V];
  double shift_wide[V], sum[V], sum_of_squares[V];
  std::int32_t non_finite[V], nan[V];
  for (std::size_t j = 0; j < V; ++j) {
    min[j] = to.min[at + j];
    max[j] = to.max[at + j];
    shift[j] = to.shift[at + j];
    shift_wide[j] = to.shift_wide[at + j];
    sum[j] = to.sum[at + j];
    sum_of_squares[j] = to.sum_of_squares[at + j];
    non_finite[j] = to.non_finite[at + j];
    nan[j] = to.nan[at + j];
  }
  for (std::size_t k = 0; k < chunks; ++k) {
    for (std::size_t j = 0; j < V; ++j) {
      std::uint32_t bits = word_at(words, k * stride + at + j);
      std::uint32_t magnitude = bits & magnitude_bits;
      float value = std::bit_cast<float>(bits);
      if constexpr (careful) {
        std::int32_t bad = magnitude >= infinity_bits;
        non_finite[j] += bad;
        nan[j] += magnitude > infinity_bits;
        value = bad ? shift[j] : value;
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
    to.non_finite[at + j] = non_finite[j];
    to.nan[at + j] = nan[j];
  }
}

template <bool careful>
void sum_portable(const std::byte* words, std::size_t chunks, std::size_t stride,
                  const lane_pointers& to) {
  std::size_t j = 0;
  for (; j + vector_lanes <= stride; j += vector_lanes)
    sum_strip<vector_lanes, careful>(words, chunks, stride, j, to);
  for (; j < stride; ++j) sum_lane<careful>(words, chunks, stride, j, to);
}

#ifdef CHANLOG_STATS_AVX2
// The float half of a strip of eight lanes, taken alike by the AVX2 and the AVX-512 loops: the
// samples' bytes swapped, the non-finite ones counted and put in the shift's place, the least
// and the greatest kept. MIN/MAXPS give their first operand where it is less/greater, the second
// otherwise: the conditional choices of sum_strip. Always inlined, so that its registers stay
// registers in the loops.
struct float_strip {
  __m256 shift, min, max;
  __m256i non_finite, nan;
};

CHANLOG_STATS_AVX2_TARGET __attribute__((always_inline)) inline float_strip load_float_strip(
    const lane_pointers& to, std::size_t j) {
  return {_mm256_loadu_ps(to.shift + j), _mm256_loadu_ps(to.min + j), _mm256_loadu_ps(to.max + j),
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(to.non_finite + j)),
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(to.nan + j))};
}

CHANLOG_STATS_AVX2_TARGET __attribute__((always_inline)) inline void store_float_strip(
    const float_strip& f, const lane_pointers& to, std::size_t j) {
  _mm256_storeu_ps(to.min + j, f.min);
  _mm256_storeu_ps(to.max + j, f.max);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to.non_finite + j), f.non_finite);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to.nan + j), f.nan);
}

// The eight samples at `chunk` as floats, the non-finite ones replaced by the shift.
template <bool careful>
CHANLOG_STATS_AVX2_TARGET __attribute__((always_inline)) inline __m256 take_floats(
    float_strip& f, const std::byte* chunk) {
  const __m256i swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2,
                                        1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  __m256i bits =
      _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(chunk)), swap);
  __m256 value = _mm256_castsi256_ps(bits);
  if constexpr (careful) {
    const __m256i magnitude =
        _mm256_and_si256(bits, _mm256_set1_epi32(std::int32_t(magnitude_bits)));
    const __m256i bad = _mm256_cmpgt_epi32(  // all ones: counts -1
        magnitude, _mm256_set1_epi32(std::int32_t(infinity_bits - 1)));
    f.non_finite = _mm256_sub_epi32(f.non_finite, bad);
    f.nan = _mm256_sub_epi32(
        f.nan, _mm256_cmpgt_epi32(magnitude, _mm256_set1_epi32(std::int32_t(infinity_bits))));
    value = _mm256_blendv_ps(value, f.shift, _mm256_castsi256_ps(bad));
  }
  f.min = _mm256_min_ps(value, f.min);
  f.max = _mm256_max_ps(value, f.max);
  return value;
}

// sum_strip for S strips of 8 lanes at once, in AVX2 registers (the loops over the strips
// unrolled, or the registers would live on the stack): each lane's sums are still one
// chain of additions, and S chains side by side keep the adder busy while each waits on the one
// before.
template <std::size_t S, bool careful>
CHANLOG_STATS_AVX2_TARGET void sum_strips_avx2(const std::byte* words, std::size_t chunks,
                                               std::size_t stride, std::size_t at,
                                               const lane_pointers& to) {
  float_strip floats[S];
  __m256d shift_low[S], shift_high[S], sum_low[S], sum_high[S], squares_low[S], squares_high[S];
#pragma GCC unroll 4
  for (std::size_t s = 0; s < S; ++s) {
    const std::size_t j = at + 8 * s;
    floats[s] = load_float_strip(to, j);
    shift_low[s] = _mm256_loadu_pd(to.shift_wide + j);
    shift_high[s] = _mm256_loadu_pd(to.shift_wide + j + 4);
    sum_low[s] = _mm256_loadu_pd(to.sum + j);
    sum_high[s] = _mm256_loadu_pd(to.sum + j + 4);
    squares_low[s] = _mm256_loadu_pd(to.sum_of_squares + j);
    squares_high[s] = _mm256_loadu_pd(to.sum_of_squares + j + 4);
  }
  const std::byte* chunk = words + 4 * at;
  for (std::size_t k = 0; k < chunks; ++k, chunk += 4 * stride) {
#pragma GCC unroll 4
    for (std::size_t s = 0; s < S; ++s) {
      const __m256 value = take_floats<careful>(floats[s], chunk + 32 * s);
      __m256d low = _mm256_sub_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(value)), shift_low[s]);
      __m256d high = _mm256_sub_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(value, 1)), shift_high[s]);
      sum_low[s] = _mm256_add_pd(sum_low[s], low);
      sum_high[s] = _mm256_add_pd(sum_high[s], high);
      squares_low[s] = _mm256_add_pd(squares_low[s], _mm256_mul_pd(low, low));
      squares_high[s] = _mm256_add_pd(squares_high[s], _mm256_mul_pd(high, high));
    }
  }
#pragma GCC unroll 4
  for (std::size_t s = 0; s < S; ++s) {
    const std::size_t j = at + 8 * s;
    store_float_strip(floats[s], to, j);
    _mm256_storeu_pd(to.sum + j, sum_low[s]);
    _mm256_storeu_pd(to.sum + j + 4, sum_high[s]);
    _mm256_storeu_pd(to.sum_of_squares + j, squares_low[s]);
    _mm256_storeu_pd(to.sum_of_squares + j + 4, squares_high[s]);
  }
}

template <bool careful>
CHANLOG_STATS_AVX2_TARGET void sum_avx2(const std::byte* words, std::size_t chunks,
                                        std::size_t stride, const lane_pointers& to) {
  std::size_t j = 0;
  for (; j + 2 * vector_lanes <= stride; j += 2 * vector_lanes)
    sum_strips_avx2<2, careful>(words, chunks, stride, j, to);
  for (; j + vector_lanes <= stride; j += vector_lanes)
    sum_strips_avx2<1, careful>(words, chunks, stride, j, to);
  for (; j < stride; ++j) sum_lane<careful>(words, chunks, stride, j, to);
}

// The same with the doubles of each strip in one AVX-512 register (the floats as before): half
// the conversions and arithmetic of AVX2 for the same steps in each lane.
template <std::size_t S, bool careful>
CHANLOG_STATS_AVX512_TARGET void sum_strips_avx512(const std::byte* words, std::size_t chunks,
                                                   std::size_t stride, std::size_t at,
                                                   const lane_pointers& to) {
  float_strip floats[S];
  // The masked form, as the plain one leaves GCC 12 warning of its own undefined register.
  const __mmask8 all_lanes = 0xff;
  __m512d shift_wide[S], sum[S], squares[S];
#pragma GCC unroll 4
  for (std::size_t s = 0; s < S; ++s) {
    const std::size_t j = at + 8 * s;
    floats[s] = load_float_strip(to, j);
    shift_wide[s] = _mm512_loadu_pd(to.shift_wide + j);
    sum[s] = _mm512_loadu_pd(to.sum + j);
    squares[s] = _mm512_loadu_pd(to.sum_of_squares + j);
  }
  const std::byte* chunk = words + 4 * at;
  for (std::size_t k = 0; k < chunks; ++k, chunk += 4 * stride) {
#pragma GCC unroll 4
    for (std::size_t s = 0; s < S; ++s) {
      const __m256 value = take_floats<careful>(floats[s], chunk + 32 * s);
      __m512d deviation = _mm512_sub_pd(_mm512_maskz_cvtps_pd(all_lanes, value), shift_wide[s]);
      sum[s] = _mm512_add_pd(sum[s], deviation);
      squares[s] = _mm512_add_pd(squares[s], _mm512_mul_pd(deviation, deviation));
    }
  }
#pragma GCC unroll 4
  for (std::size_t s = 0; s < S; ++s) {
    const std::size_t j = at + 8 * s;
    store_float_strip(floats[s], to, j);
    _mm512_storeu_pd(to.sum + j, sum[s]);
    _mm512_storeu_pd(to.sum_of_squares + j, squares[s]);
  }
}

template <bool careful>
CHANLOG_STATS_AVX512_TARGET void sum_avx512(const std::byte* words, std::size_t chunks,
                                            std::size_t stride, const lane_pointers& to) {
  std::size_t j = 0;
  for (; j + 2 * vector_lanes <= stride; j += 2 * vector_lanes)
    sum_strips_avx512<2, careful>(words, chunks, stride, j, to);
  for (; j + vector_lanes <= stride; j += vector_lanes)
    sum_strips_avx512<1, careful>(words, chunks, stride, j, to);
  for (; j < stride; ++j) sum_lane<careful>(words, chunks, stride, j, to);
}
#endif

std::size_t lanes_for(std::size_t n_channels) {
  if (n_channels == 0 || n_channels > widened_channels) return n_channels;
  const std::size_t lanes = n_channels * vector_lanes / std::gcd(n_channels, vector_lanes);
  // Two strips at least, whose chains of additions run side by side (sum_avx2).
  return std::max(lanes, 2 * vector_lanes);
}

bool host_has(stats_loops loops) {
#ifdef CHANLOG_STATS_AVX2
  __builtin_cpu_init();
  if (loops == stats_loops::avx512)
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f");
  return __builtin_cpu_supports("avx2");
#else
  (void)loops;
  return false;
#endif
}

}  // namespace

std::vector<stats_loops> host_stats_loops() {
  std::vector<stats_loops> loops{stats_loops::portable};
  for (stats_loops wider : {stats_loops::avx2, stats_loops::avx512})
    if (host_has(wider)) loops.push_back(wider);
  return loops;
}

channel_stats::channel_stats(std::size_t n_channels)
    : channel_stats(n_channels, host_stats_loops().back()) {}

channel_stats::channel_stats(std::size_t n_channels, stats_loops loops)
    : n_channels_(n_channels),
      lanes_(lanes_for(n_channels)),
      sum_finite_(sum_portable<false>),
      sum_carefully_(sum_portable<true>),
      own_(*this) {
#ifdef CHANLOG_STATS_AVX2
  if (loops == stats_loops::avx2) {
    sum_finite_ = sum_avx2<false>;
    sum_carefully_ = sum_avx2<true>;
  } else if (loops == stats_loops::avx512) {
    sum_finite_ = sum_avx512<false>;
    sum_carefully_ = sum_avx512<true>;
  }
#else
  (void)loops;
#endif
  constexpr float infinity = std::numeric_limits<float>::infinity();
  totals_.assign(n_channels, totals{.min = infinity, .max = -infinity});
}

block_sums::block_sums(const channel_stats& owner) : owner_(owner) {
  const std::size_t lanes = owner.lanes_;
  lanes_.min.resize(lanes);
  lanes_.max.resize(lanes);
  lanes_.shift.resize(lanes);
  lanes_.shift_wide.resize(lanes);
  lanes_.sum.resize(lanes);
  lanes_.sum_of_squares.resize(lanes);
  lanes_.non_finite.resize(lanes);
  lanes_.nan.resize(lanes);
  channels_.resize(owner.n_channels_);
}

void block_sums::sum_chunks(std::span<const std::byte> rows, bool careful) {
  const std::size_t n = owner_.n_channels_, lanes = owner_.lanes_;
  const std::size_t chunks = rows.size() / 4 / lanes;
  const std::size_t chunks_per_pass = std::max<std::size_t>(words_per_pass / lanes, 1);
  lane_pointers to{lanes_.min.data(),        lanes_.max.data(), lanes_.shift.data(),
                   lanes_.shift_wide.data(), lanes_.sum.data(), lanes_.sum_of_squares.data(),
                   lanes_.non_finite.data(), lanes_.nan.data()};
  auto sum = careful ? owner_.sum_carefully_ : owner_.sum_finite_;
  for (std::size_t k = 0; k < chunks; k += chunks_per_pass)
    sum(rows.data() + 4 * k * lanes, std::min(chunks_per_pass, chunks - k), lanes, to);
  rows_summed_ += chunks * (lanes / n);
}

void block_sums::add(std::span<const std::byte> rows, bool first) {
  if (owner_.n_channels_ == 0) return;
  if (first) start(rows, false);
  sum_chunks(rows, false);
}

void block_sums::start(std::span<const std::byte> block, bool careful) {
  const std::size_t n = owner_.n_channels_, lanes = owner_.lanes_;
  const std::size_t n_rows = block.size() / 4 / n;
  for (std::size_t c = 0; c < n; ++c) {
    // Where every sample is taken to be finite, the first row's will do.
    float shift = std::bit_cast<float>(word_at(block.data(), c));
    if (careful) {
      shift = 0;  // a channel with no finite sample in the block counts none
      for (std::size_t r = 0; r < n_rows; ++r) {
        std::uint32_t bits = word_at(block.data(), r * n + c);
        if (is_finite_bits(bits)) {
          shift = std::bit_cast<float>(bits);
          break;
        }
      }
    }
    for (std::size_t j = c; j < lanes; j += n) {
      lanes_.shift[j] = shift;
      lanes_.shift_wide[j] = shift;
      lanes_.min[j] = shift;
      lanes_.max[j] = shift;
    }
  }
  std::fill(lanes_.sum.begin(), lanes_.sum.end(), 0.0);
  std::fill(lanes_.sum_of_squares.begin(), lanes_.sum_of_squares.end(), 0.0);
  std::fill(lanes_.non_finite.begin(), lanes_.non_finite.end(), 0);
  std::fill(lanes_.nan.begin(), lanes_.nan.end(), 0);
  rows_summed_ = 0;
}

void block_sums::finish(std::span<const std::byte> block) {
  const std::size_t n = owner_.n_channels_, lanes = owner_.lanes_;
  if (n == 0) return;
  const std::size_t n_rows = block.size() / 4 / n;
  lane_pointers to{lanes_.min.data(),        lanes_.max.data(), lanes_.shift.data(),
                   lanes_.shift_wide.data(), lanes_.sum.data(), lanes_.sum_of_squares.data(),
                   lanes_.non_finite.data(), lanes_.nan.data()};
  // The rows that fill no whole chunk, one row a chunk: lane c is channel c in both.
  auto tail = [&](bool careful) {
    const std::size_t done = n_rows / (lanes / n) * (lanes / n);
    (careful ? owner_.sum_carefully_ : owner_.sum_finite_)(block.data() + 4 * done * n,
                                                           n_rows - done, n, to);
  };
  tail(false);
  if (!std::all_of(lanes_.sum_of_squares.begin(), lanes_.sum_of_squares.end(),
                   [](double squares) { return std::isfinite(squares); })) {
    start(block, true);
    sum_chunks(block, true);
    tail(true);
  }
  for (std::size_t c = 0; c < n; ++c) {
    channel_sums& s = channels_[c];
    s = {.min = lanes_.min[c], .max = lanes_.max[c], .shift = lanes_.shift_wide[c]};
    for (std::size_t j = c; j < lanes; j += n) {
      s.non_finite += lanes_.non_finite[j];
      s.nan += lanes_.nan[j];
      s.min = std::min(s.min, lanes_.min[j]);
      s.max = std::max(s.max, lanes_.max[j]);
      s.sum += lanes_.sum[j];
      s.sum_of_squares += lanes_.sum_of_squares[j];
    }
    s.count = std::int64_t(n_rows) - s.non_finite;
  }
}

void channel_stats::add(std::span<const std::byte> rows) {
  if (n_channels_ == 0 || rows.empty()) return;
  own_.add(rows, true);
  own_.finish(rows);
  add(own_);
}

void channel_stats::add(const block_sums& block) {
  for (std::size_t c = 0; c < n_channels_; ++c) {
    const block_sums::channel_sums& b = block.channels_[c];
    totals& t = totals_[c];
    t.nan += b.nan;
    t.infinite += b.non_finite - b.nan;
    if (b.count == 0) continue;
    t.min = std::min(t.min, b.min);
    t.max = std::max(t.max, b.max);
    const double shift = b.shift;
    const double n_block = double(b.count);
    const double block_mean = shift + b.sum / n_block;
    const double block_deviations = std::max(0.0, b.sum_of_squares - b.sum * b.sum / n_block);
    if (t.count == 0) {
      t.squared_deviations = block_deviations;
    } else {
      const double n_before = double(t.count);
      const double delta = block_mean - (t.sum + t.compensation) / n_before;
      t.squared_deviations +=
          block_deviations + delta * delta * (n_before * n_block / (n_before + n_block));
    }
    // Neumaier's compensated sum of the blocks' sums (count x shift is exact in double).
    const double block_sum = n_block * shift + b.sum;
    const double total = t.sum + block_sum;
    t.compensation += std::abs(t.sum) >= std::abs(block_sum) ? (t.sum - total) + block_sum
                                                             : (block_sum - total) + t.sum;
    t.sum = total;
    t.count += b.count;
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
