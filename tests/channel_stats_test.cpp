// The figures of stats below the program: every inner loop the host can run gives the same
// figures to the last bit, whether a block comes whole or in pieces, at any address; and a mean
// that lies a hair from the midpoint of two floats comes out on the right side of it.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "analysis/channel_stats.h"

namespace {

using chanlog::cli::block_sums;
using chanlog::cli::channel_figures;
using chanlog::cli::channel_stats;
using chanlog::cli::stats_loops;

std::vector<std::byte> big_endian(const std::vector<float>& values, std::size_t offset = 0) {
  std::vector<std::byte> bytes(offset + values.size() * 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto bits = std::bit_cast<std::uint32_t>(values[i]);
    for (int b = 0; b < 4; ++b)
      bytes[offset + i * 4 + std::size_t(b)] = std::byte(bits >> (24 - 8 * b));
  }
  return bytes;
}

// Rows of `n` channels around large offsets (where a sum of squares about zero would cancel),
// with NaN, infinities and signed zeros here and there, and channel 1 (where there is one) NaN
// throughout.
std::vector<float> awkward_rows(std::size_t n, std::size_t rows, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> noise(-1, 1);
  std::uniform_int_distribution<int> pick(0, 999), exponent(-30, 10);
  std::vector<float> values(n * rows);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < n; ++c) {
      // Samples of many magnitudes make deviations and squares that are not exact in double:
      // each step's rounding shows.
      float v = float(c) * 1e5f + std::ldexp(noise(random), exponent(random));
      switch (pick(random)) {
        case 0:
          v = std::numeric_limits<float>::quiet_NaN();
          break;
        case 1:
          v = std::numeric_limits<float>::infinity();
          break;
        case 2:
          v = -std::numeric_limits<float>::infinity();
          break;
        case 3:
          v = -0.0f;
          break;
        default:
          break;
      }
      if (c == 1 && n > 2) v = std::numeric_limits<float>::quiet_NaN();
      values[r * n + c] = v;
    }
  }
  return values;
}

// Figures alike to the last bit (NaN alike where there are none).
void expect_same(const channel_figures& a, const channel_figures& b, const std::string& what) {
  EXPECT_EQ(a.count, b.count) << what;
  EXPECT_EQ(a.nan, b.nan) << what;
  EXPECT_EQ(a.infinite, b.infinite) << what;
  for (auto [x, y, name] : {std::tuple{a.min, b.min, "min"},
                            {a.max, b.max, "max"},
                            {a.mean, b.mean, "mean"},
                            {a.rms, b.rms, "rms"},
                            {a.std, b.std, "std"}})
    EXPECT_EQ(std::bit_cast<std::uint64_t>(x), std::bit_cast<std::uint64_t>(y))
        << what << " " << name << ": " << x << " against " << y;
}

TEST(ChannelStats, EveryLoopAndEveryWayOfFeedingGiveTheSameFigures) {
  const auto loops = chanlog::cli::host_stats_loops();
  ASSERT_EQ(loops.front(), stats_loops::portable);
  // Channel counts: widened to two strips, odd ones in whole chunks, exactly one and two strips,
  // and more than are widened (with lanes left over past the strips).
  for (std::size_t n : {1u, 3u, 8u, 13u, 16u, 67u}) {
    // Blocks of a few chunks and a tail; one block with no non-finite sample at all.
    const std::size_t rows_per_block = 1000 + n;
    const auto values = awkward_rows(n, 3 * rows_per_block + 17, unsigned(n));
    auto clean = values;
    for (std::size_t i = 0; i < rows_per_block * n; ++i)
      if (!std::isfinite(clean[i])) clean[i] = 0.5f;
    for (const auto& data : {values, clean}) {
      // The portable loop, one whole block at a time at an aligned address, is the reference.
      channel_stats reference(n, stats_loops::portable);
      const auto words = big_endian(data);
      const std::size_t block = rows_per_block * n * 4;
      for (std::size_t at = 0; at < words.size(); at += block)
        reference.add(std::span(words).subspan(at, std::min(block, words.size() - at)));
      for (stats_loops loop : loops) {
        // The same blocks in pieces, 3 bytes past an aligned address.
        const auto shifted = big_endian(data, 3);
        const auto rows = std::span(shifted).subspan(3);
        channel_stats stats(n, loop);
        block_sums sums(stats);
        const std::size_t piece = 5 * stats.piece_rows() * n * 4;
        for (std::size_t at = 0; at < rows.size(); at += block) {
          auto whole = rows.subspan(at, std::min(block, rows.size() - at));
          for (std::size_t p = 0; p < whole.size(); p += piece)
            sums.add(whole.subspan(p, std::min(piece, whole.size() - p)), p == 0);
          sums.finish(whole);
          stats.add(sums);
        }
        for (std::size_t c = 0; c < n; ++c)
          expect_same(stats.figures(c), reference.figures(c),
                      "loop " + std::to_string(int(loop)) + ", " + std::to_string(n) +
                          " channels, channel " + std::to_string(c));
      }
    }
  }
}

TEST(ChannelStats, MeansNextToAMidpointBetweenFloatsRoundToTheRightSide) {
  // Four blocks: 2^100 throughout, half 1 and half the next float up, -2^100, the same halves
  // again. The mean is then the midpoint of 0.5 and the next float up, which rounds to even
  // (0.5), as long as the two halves are not lost beside 2^100 on the way (the compensated sum
  // of the blocks). One sample moved a step up or down puts the mean 2^-45 (2^-46) off it, which
  // only a sum good to the last bit of a double tells apart.
  const float one = 1.0f, next = std::nextafter(1.0f, 2.0f), below = std::nextafter(1.0f, 0.0f);
  const float half = 0.5f, next_half = std::nextafter(0.5f, 1.0f), huge = std::ldexp(1.0f, 100);
  const struct {
    const char* name;
    float moved;  // in place of a 1 in the last block
    float expected;
  } cases[] = {{"on the midpoint", one, half},
               {"a hair above", next, next_half},
               {"a hair below", below, half}};
  constexpr std::size_t rows_per_block = std::size_t{1} << 18;  // what stats reads at a time
  for (const auto& c : cases) {
    std::vector<float> values;
    for (float block : {huge, 0.0f, -huge, 0.0f})
      for (std::size_t i = 0; i < rows_per_block; ++i)
        values.push_back(block != 0 ? block : i % 2 ? next : one);
    values[3 * rows_per_block + 6] = c.moved;
    const auto words = big_endian(values);
    for (stats_loops loop : chanlog::cli::host_stats_loops()) {
      channel_stats stats(1, loop);
      for (std::size_t at = 0; at < words.size(); at += rows_per_block * 4)
        stats.add(std::span(words).subspan(at, rows_per_block * 4));
      const channel_figures f = stats.figures(0);
      EXPECT_EQ(float(f.mean), c.expected) << c.name;
      EXPECT_EQ(f.min, -huge) << c.name;
      EXPECT_EQ(f.max, huge) << c.name;
    }
  }
}

}  // namespace
