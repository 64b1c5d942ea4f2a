/*
 * Checks how gaussian_double and gaussian_seed handle their stream of draws, not the shape of the
 * distribution. Each thread has a stream of its own, so the helpers act on the calling thread's
 * stream, and a test that needs a known starting point must seed first. Streams are compared
 * exactly, draw by draw.
 */
#include "zelkit/gaussian.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace {

std::vector<double> draw(int count, double mean = 0.0, double sigma = 1.0) {
  std::vector<double> values(count);
  for (double& value : values) value = gaussian_double(mean, sigma);
  return values;
}

std::vector<double> draw_seeded(uint64_t seed, int count) {
  gaussian_seed(seed);
  return draw(count);
}

// The new thread never seeds, so it shows the default stream. Joining before the return makes the
// values complete.
std::vector<double> draw_in_fresh_thread(int count) {
  std::vector<double> values;
  std::thread([&] { values = draw(count); }).join();
  return values;
}

struct location_scale {
  double mean;
  double sigma;
};

class GaussianLocationScale : public testing::TestWithParam<location_scale> {};

TEST_P(GaussianLocationScale, ShiftsAndScalesTheStandardStream) {
  const auto [mean, sigma] = GetParam();
  const std::vector<double> standard = draw_seeded(11, 10000);
  gaussian_seed(11);
  const std::vector<double> shifted = draw(10000, mean, sigma);
  for (size_t i = 0; i < standard.size(); ++i) {
    // Exact equality requires one standard draw per call, whatever the mean and sigma.
    ASSERT_EQ(shifted[i], mean + sigma * standard[i]) << "draw " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, GaussianLocationScale,
                         testing::Values(location_scale{5.0, 2.0}, location_scale{-3.0, 0.25},
                                         location_scale{1e6, 1e-3}, location_scale{0.0, 1e300}));

TEST(GaussianDouble, ZeroSigmaReturnsTheMeanExactly) {
  gaussian_seed(12);
  // Includes 1e-310, a subnormal that must survive unrounded.
  for (const double mean : {0.0, 1.0, -2.5, 1e-310, -1e300, 0.1}) {
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(gaussian_double(mean, 0.0), mean) << mean;
  }
}

TEST(GaussianSeed, SameSeedGivesTheSameStreamEvenMidStream) {
  const std::vector<double> first = draw_seeded(2024, 1000);
  // Moves the stream off its start, so the reseeding below has something to undo.
  draw(77);
  EXPECT_EQ(draw_seeded(2024, 1000), first);
}

TEST(GaussianSeed, DifferentSeedsGiveUnrelatedStreams) {
  // Neighbouring seeds, seeds differing in a high bit only, and zero, which a generator seeded
  // without mixing would be stuck at.
  const uint64_t seeds[] = {0, 1, 2, uint64_t{1} << 32, uint64_t{1} << 63, ~uint64_t{0}};
  std::vector<std::vector<double>> streams;
  for (const uint64_t seed : seeds) streams.push_back(draw_seeded(seed, 100));
  for (size_t a = 0; a < streams.size(); ++a) {
    for (size_t b = a + 1; b < streams.size(); ++b) {
      for (size_t i = 0; i < streams[a].size(); ++i) {
        EXPECT_NE(streams[a][i], streams[b][i]) << "seeds " << seeds[a] << " and " << seeds[b];
      }
    }
  }
}

TEST(GaussianThreads, FreshThreadStartsFromTheDefaultSeedWhateverOthersDid) {
  const std::vector<double> before = draw_in_fresh_thread(1000);
  gaussian_seed(99);
  draw(5000);
  EXPECT_EQ(draw_in_fresh_thread(1000), before);
  // Shows that seed 99 differs from the default; otherwise the check above could pass even with
  // shared state.
  EXPECT_NE(draw_seeded(99, 1000), before);
}

TEST(GaussianThreads, DrawsInAnotherThreadLeaveThisThreadsStreamAlone) {
  const std::vector<double> expected = draw_seeded(7, 2000);
  gaussian_seed(7);
  std::vector<double> seen = draw(1000);
  // Reseeds and draws between the two halves of this thread's 2000 values; a shared generator
  // would make the second half differ.
  std::thread([] {
    gaussian_seed(7);
    draw(100000);
  }).join();
  const std::vector<double> rest = draw(1000);
  seen.insert(seen.end(), rest.begin(), rest.end());
  EXPECT_EQ(seen, expected);
}

}  // namespace
