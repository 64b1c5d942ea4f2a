#include "pictures/column_bins.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>

#include "chanlog/sample_bytes.h"

namespace chanlog::cli {
namespace {

constexpr std::size_t value_bytes = 4;
constexpr float infinity = std::numeric_limits<float>::infinity();
// Lanes are summed eight at a time, which the compiler turns into vector instructions; with the
// lanes in registers for a whole pass, no sum waits for the one before.
constexpr std::size_t group = 8;
// Up to this many channels, a row of lanes holds whole rows and whole groups of eight.
constexpr std::size_t max_lcm_channels = 64;

struct lane_pointers {
  float* min;
  float* max;
  float* sum;
  float* squares;
  const float* reference;
  std::int32_t* missing;
};

// A group of eight lanes is one vector: two registers where vectors are 128 bits wide (the
// x86-64 baseline, NEON), one with AVX2, which x86-64 processors since about 2013 have and which
// is chosen at run time.
using floats = float __attribute__((vector_size(4 * group)));
using words = std::int32_t __attribute__((vector_size(4 * group)));

#if defined(__x86_64__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define CHANLOG_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
#endif
#ifndef CHANLOG_VECTOR_CLONES
#define CHANLOG_VECTOR_CLONES
#endif

// `count` steps of a group of lanes, the big-endian values of step c at x + c * stride bytes.
// Unchecked, every value is taken as finite: a NaN or infinity then shows as a sum that is not
// finite, and the segment is summed again checked, which counts those values apart. Inlined
// into each clone below, so that each has all of it in its own instructions; the casts are
// builtins for the same reason (a function returning a wide vector would need AVX).
struct group_sums {
  floats lo, hi, sum, squares;
  words missing;
};

// One step: eight big-endian values at x. Unchecked, every value is taken as finite: a NaN or
// infinity then shows as a sum that is not finite, and the segment is summed again checked,
// which counts those values apart. Inlined into each clone below, so that each has all of it in
// its own instructions; the casts are builtins for the same reason (a function returning a wide
// vector would need AVX).
template <bool checked>
[[gnu::always_inline]] inline void add_step(group_sums& s, const std::byte* x,
                                            const floats& reference) {
  words b;
  std::memcpy(&b, x, sizeof b);
  if constexpr (std::endian::native == std::endian::little) {
    using bytes = unsigned char __attribute__((vector_size(4 * group)));
    b = __builtin_bit_cast(
        words, __builtin_shufflevector(__builtin_bit_cast(bytes, b), __builtin_bit_cast(bytes, b),
                                       3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 19, 18,
                                       17, 16, 23, 22, 21, 20, 27, 26, 25, 24, 31, 30, 29, 28));
  }
  floats v = __builtin_bit_cast(floats, b);
  floats d = v - reference;
  if constexpr (checked) {
    // All ones where the exponent is: NaN or an infinity. Those become a NaN with every bit
    // set, which no comparison picks, add nothing to the sums and count as missing.
    words not_finite = (b & 0x7fffffff) > 0x7f7fffff;
    v = __builtin_bit_cast(floats, b | not_finite);
    d = __builtin_bit_cast(floats, __builtin_bit_cast(words, d) & ~not_finite);
    s.missing -= not_finite;
  }
  s.lo = v < s.lo ? v : s.lo;
  s.hi = v > s.hi ? v : s.hi;
  s.sum += d;
  s.squares += d * d;
}

// `count` steps of a group of lanes, the values of step c at x + c * stride bytes.
template <bool checked>
[[gnu::always_inline]] inline void accumulate_group(const lane_pointers& at, const std::byte* x,
                                                    std::size_t stride, std::size_t count) {
  // Two sets of sums, taking turns: an addition waits only for the one before it in its own
  // set, which halves the time the additions spend waiting for each other.
  group_sums a, b;
  floats reference;
  std::memcpy(&a.lo, at.min, sizeof a.lo);
  std::memcpy(&a.hi, at.max, sizeof a.hi);
  std::memcpy(&a.sum, at.sum, sizeof a.sum);
  std::memcpy(&a.squares, at.squares, sizeof a.squares);
  std::memcpy(&a.missing, at.missing, sizeof a.missing);
  std::memcpy(&reference, at.reference, sizeof reference);
  b = {a.lo, a.hi, floats{}, floats{}, words{}};
  std::size_t c = 0;
  for (; c + 2 <= count; c += 2, x += 2 * stride) {
    add_step<checked>(a, x, reference);
    add_step<checked>(b, x + stride, reference);
  }
  if (c < count) add_step<checked>(a, x, reference);
  a.lo = b.lo < a.lo ? b.lo : a.lo;
  a.hi = b.hi > a.hi ? b.hi : a.hi;
  a.sum += b.sum;
  a.squares += b.squares;
  a.missing += b.missing;
  std::memcpy(at.min, &a.lo, sizeof a.lo);
  std::memcpy(at.max, &a.hi, sizeof a.hi);
  std::memcpy(at.sum, &a.sum, sizeof a.sum);
  std::memcpy(at.squares, &a.squares, sizeof a.squares);
  std::memcpy(at.missing, &a.missing, sizeof a.missing);
}

CHANLOG_VECTOR_CLONES
void accumulate_unchecked(const lane_pointers& at, const std::byte* x, std::size_t stride,
                          std::size_t count) {
  accumulate_group<false>(at, x, stride, count);
}

CHANLOG_VECTOR_CLONES
void accumulate_checked(const lane_pointers& at, const std::byte* x, std::size_t stride,
                        std::size_t count) {
  accumulate_group<true>(at, x, stride, count);
}

// Lanes for k channels: whole rows of them, and whole groups where that takes few.
std::size_t lane_count(std::size_t k) {
  return k <= max_lcm_channels ? std::lcm(k, group) : k;
}

float host_value(const std::byte* big_endian) {
  std::uint32_t bits;
  std::memcpy(&bits, big_endian, value_bytes);
  return sample_value(bits);
}

// One lane at a time, for what is left over.
void accumulate_one(const lane_pointers& at, const std::byte* x, std::size_t stride,
                    std::size_t count) {
  for (std::size_t c = 0; c < count; ++c, x += stride) {
    float v = host_value(x);
    if (!std::isfinite(v)) {
      ++*at.missing;
      continue;
    }
    *at.min = std::min(*at.min, v);
    *at.max = std::max(*at.max, v);
    float d = v - *at.reference;
    *at.sum += d;
    *at.squares += d * d;
  }
}

// Lanes for a new segment: nothing summed yet, each measured from its channel's reference.
lane_pointers reset_lanes(std::vector<float>& values, std::vector<std::int32_t>& missing,
                          std::size_t count, const std::vector<double>& references) {
  const std::size_t stored = missing.size();
  float* base = values.data();
  lane_pointers lane{
      base, base + stored, base + 2 * stored, base + 3 * stored, base + 4 * stored, missing.data()};
  std::fill(lane.min, lane.min + stored, infinity);
  std::fill(lane.max, lane.max + stored, -infinity);
  std::fill(lane.sum, lane.sum + 2 * stored, 0.0f);  // sums and squares
  std::fill(lane.missing, lane.missing + stored, 0);
  float* reference = base + 4 * stored;
  for (std::size_t i = 0; i < count; ++i) reference[i] = float(references[i % references.size()]);
  return lane;
}

}  // namespace

double column_summary::deviation() const {
  if (finite == 0) return 0;
  double m = sum / double(finite);
  return std::sqrt(std::max(0.0, squares / double(finite) - m * m));
}

column_bins::column_bins(std::span<const std::size_t> channels, std::size_t row_width,
                         std::int64_t rows, std::int32_t columns)
    : channels_(channels.begin(), channels.end()),
      row_width_(row_width),
      rows_(rows),
      columns_(columns) {
  all_in_order_ = channels_.size() == row_width_;
  for (std::size_t j = 0; all_in_order_ && j < channels_.size(); ++j)
    all_in_order_ = channels_[j] == j;
  if (all_in_order_ || row_width_ > max_lcm_channels) {
    for (std::size_t j = 0; j < channels_.size(); ++j) shown_.push_back(j);
  } else {
    // A narrow row is summarised whole: that costs less than picking the chosen values out of
    // every row first.
    shown_ = channels_;
    channels_.clear();
    for (std::size_t c = 0; c < row_width_; ++c) channels_.push_back(c);
    all_in_order_ = true;
  }
  summaries_.resize(channels_.size() * std::size_t(columns));
  references_.resize(channels_.size());
  std::size_t count = lane_count(std::max<std::size_t>(channels_.size(), 1));
  std::size_t stored = (count + group - 1) / group * group;
  lane_values_.resize(5 * stored);
  lane_missing_.resize(stored);
}

std::span<const column_summary> column_bins::channel(std::size_t j) const {
  return std::span(summaries_).subspan(shown_[j] * std::size_t(columns_), std::size_t(columns_));
}

void column_bins::add(std::span<const std::byte> rows) {
  const std::byte* at = rows.data();
  const std::size_t row_bytes = row_width_ * value_bytes;
  std::size_t left = row_bytes ? rows.size() / row_bytes : 0;
  while (left > 0) {
    if (row_ >= column_end_) {
      while (row_ >= column_end_) {
        ++column_;
        column_end_ = ((std::int64_t(column_) + 1) * rows_ + columns_ - 1) / columns_;
      }
      start_column(at);
    }
    std::size_t n = std::size_t(std::min<std::int64_t>(std::int64_t(left), column_end_ - row_));
    add_segment(at, n);
    at += n * row_bytes;
    left -= n;
    row_ += std::int64_t(n);
  }
}

void column_bins::start_column(const std::byte* row) {
  for (std::size_t j = 0; j < channels_.size(); ++j) {
    float v = host_value(row + channels_[j] * value_bytes);
    if (std::isfinite(v)) references_[j] = v;
    summaries_[j * std::size_t(columns_) + std::size_t(column_)].reference = references_[j];
  }
}

void column_bins::add_segment(const std::byte* values, std::size_t rows) {
  const std::size_t k = channels_.size();
  if (k == 0) return;
  const std::byte* flat = values;
  if (!all_in_order_) {
    gathered_.resize(rows * k * value_bytes);
    std::byte* out = gathered_.data();
    for (std::size_t r = 0; r < rows; ++r, values += row_width_ * value_bytes)
      for (std::size_t j = 0; j < k; ++j, out += value_bytes)
        std::memcpy(out, values + channels_[j] * value_bytes, value_bytes);
    flat = gathered_.data();
  }
  const std::size_t count = lane_count(k);
  const std::size_t total = rows * k;
  const std::size_t steps = total / count;
  const std::size_t tail = total - steps * count;  // the rows left over, fewer than a step holds
  lane_pointers lane = reset_lanes(lane_values_, lane_missing_, count, references_);
  auto lanes_from = [&](std::size_t i) {
    return lane_pointers{lane.min + i,     lane.max + i,       lane.sum + i,
                         lane.squares + i, lane.reference + i, lane.missing + i};
  };
  auto sum_lanes = [&](bool checked) {
    const std::size_t stride = count * value_bytes;
    std::size_t i = 0;
    for (; i + group <= count; i += group)
      (checked ? accumulate_checked : accumulate_unchecked)(lanes_from(i), flat + i * value_bytes,
                                                            stride, steps);
    for (; i < count; ++i) accumulate_one(lanes_from(i), flat + i * value_bytes, stride, steps);
    for (std::size_t t = 0; t < tail; ++t)
      accumulate_one(lanes_from(t), flat + (steps * count + t) * value_bytes, 0, 1);
  };
  sum_lanes(false);
  bool all_finite = true;
  for (std::size_t l = 0; l < count; ++l)
    all_finite = all_finite && std::isfinite(lane.sum[l]) && std::isfinite(lane.squares[l]);
  if (!all_finite) {
    lane = reset_lanes(lane_values_, lane_missing_, count, references_);
    sum_lanes(true);
  }

  for (std::size_t l = 0; l < count; ++l) {
    column_summary& s = summaries_[(l % k) * std::size_t(columns_) + std::size_t(column_)];
    auto seen = std::int64_t(steps + (l < tail ? 1 : 0));
    s.min = std::min(s.min, lane.min[l]);
    s.max = std::max(s.max, lane.max[l]);
    s.sum += double(lane.sum[l]);
    s.squares += double(lane.squares[l]);
    s.missing += lane.missing[l];
    s.finite += seen - lane.missing[l];
  }
}

}  // namespace chanlog::cli
