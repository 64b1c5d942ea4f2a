// The pass that sorts every sample into its pixel column, against a plain double-precision
// reckoning of the same columns: for any number of channels and any choice of them, whole
// rows in pieces of any size, with NaN and infinities among the samples.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "pictures/column_bins.h"

namespace {

using chanlog::cli::column_bins;

std::vector<std::byte> big_endian(const std::vector<float>& values) {
  std::vector<std::byte> bytes(values.size() * 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto bits = std::bit_cast<std::uint32_t>(values[i]);
    // The shift brings the wanted byte to the bottom and the cast keeps only those eight bits, so
    // the result is the same on a host of either byte order: 1.0f, 0x3F800000, becomes 3F 80 00
    // 00.
    for (int b = 0; b < 4; ++b) bytes[i * 4 + std::size_t(b)] = std::byte(bits >> (24 - 8 * b));
  }
  return bytes;
}

struct expected_column {
  // Starting at the opposite infinities lets the first finite sample set both bounds.
  double min = INFINITY, max = -INFINITY, sum = 0, squares = 0;
  std::int64_t finite = 0, missing = 0;
};

TEST(ColumnBins, MatchAPlainReckoningForEveryWidthAndChoice) {
  struct layout {
    std::size_t width;
    std::vector<std::size_t> chosen;
  };
  const layout cases[] = {
      {1, {0}},       {2, {0, 1}},    {3, {0, 1, 2}},  {8, {0, 1, 2, 3, 4, 5, 6, 7}},
      {12, {}},       {64, {}},       {70, {}},        {5, {3}},
      {9, {8, 0, 4}}, {100, {99, 1}}, {70, {5, 6, 7}},
  };
  std::mt19937 random(7);
  std::uniform_real_distribution<float> value(-3, 3);
  std::uniform_int_distribution<int> odds(0, 999);
  // Taken by value, because an empty choice, meaning all channels in order, is filled in below.
  for (auto c : cases) {
    if (c.chosen.empty())
      for (std::size_t i = 0; i < c.width; ++i) c.chosen.push_back(i);
    SCOPED_TRACE(testing::Message() << c.width << " channels, " << c.chosen.size() << " chosen");
    const std::int64_t rows = 5003;
    const std::int32_t columns = 97;
    std::vector<float> samples(std::size_t(rows) * c.width);
    for (float& v : samples) {
      int o = odds(random);
      v = o == 0   ? std::numeric_limits<float>::quiet_NaN()
          : o == 1 ? std::numeric_limits<float>::infinity()
          : o == 2 ? -std::numeric_limits<float>::infinity()
                   : 100 + value(random);  // an offset, as most signals have
    }
    std::vector<expected_column> expected(c.chosen.size() * columns);
    for (std::int64_t r = 0; r < rows; ++r) {
      // Multiplying before the division spreads the remainder over the columns: row 51 gives 4947
      // / 5003 = 0 and row 52 gives 5044 / 5003 = 1, so columns hold 52 or 51 rows and the last
      // row, 5002, falls in column 96.
      auto column = std::size_t(r * columns / rows);
      for (std::size_t j = 0; j < c.chosen.size(); ++j) {
        float v = samples[std::size_t(r) * c.width + c.chosen[j]];
        expected_column& e = expected[j * columns + column];
        // Infinities count as missing just as NaN does, and stay out of the bounds and sums, which
        // they would spoil.
        if (!std::isfinite(v)) {
          ++e.missing;
          continue;
        }
        e.min = std::min(e.min, double(v));
        e.max = std::max(e.max, double(v));
        e.sum += v;
        e.squares += double(v) * v;
        ++e.finite;
      }
    }
    auto bytes = big_endian(samples);
    column_bins bins(c.chosen, c.width, rows, columns);
    // Pieces of 1, 2, 3, ... rows, so that they end anywhere in a column.
    std::size_t at = 0;
    // The hundredth piece would pass the end: 99 pieces cover 4950 rows, so it is cut to the 53
    // left.
    for (std::size_t piece = 1; at < bytes.size(); ++piece) {
      std::size_t n = std::min(piece * c.width * 4, bytes.size() - at);
      bins.add(std::span(bytes).subspan(at, n));
      at += n;
    }
    for (std::size_t j = 0; j < c.chosen.size(); ++j) {
      // Results go by position in the choice, not by channel number: with {8, 0, 4}, position 0 is
      // channel 8.
      auto got = bins.channel(j);
      for (std::int32_t k = 0; k < columns; ++k) {
        const expected_column& e = expected[j * columns + std::size_t(k)];
        SCOPED_TRACE(testing::Message() << "channel " << j << ", column " << k);
        EXPECT_EQ(got[k].finite, e.finite);
        EXPECT_EQ(got[k].missing, e.missing);
        // Bounds are compared exactly, since widening a float to double loses nothing; the mean
        // and deviation depend on rounding in the sums and get a tolerance.
        EXPECT_EQ(got[k].min, e.min);
        EXPECT_EQ(got[k].max, e.max);
        double mean = e.sum / double(e.finite);
        EXPECT_NEAR(got[k].mean(), mean, 1e-5);
        // Mean square less squared mean: with the offset of 100 both are near 10000 and differ by
        // only about 3, so sums kept in too little precision would show here.
        EXPECT_NEAR(got[k].deviation(), std::sqrt(e.squares / double(e.finite) - mean * mean),
                    1e-4);
      }
    }
  }
}

}  // namespace
