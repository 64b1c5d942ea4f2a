// The draws are seeded, so each of these statistical tests either always passes or always fails;
// their thresholds are those a sound generator fails in about one seed in a thousand or fewer.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "zelkit/gaussian.h"
#include "zelkit/xoshiro256pp.h"
#include "zelkit/ziggurat.h"
#include "zelkit/ziggurat_tables.h"

namespace {

constexpr double significance = 0.001;

double normal_upper_tail(double x) {
  return 0.5 * std::erfc(x / std::sqrt(2.0));
}
double normal_cdf(double x) {
  return normal_upper_tail(-x);
}

// The Kolmogorov-Smirnov distance between the empirical distribution of values and cdf.
template <typename Cdf>
double ks_distance(std::vector<double> values, Cdf cdf) {
  std::sort(values.begin(), values.end());
  const double n = static_cast<double>(values.size());
  double distance = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    const double expected = cdf(values[i]);
    distance = std::max({distance, (i + 1) / n - expected, expected - i / n});
  }
  return distance;
}

// From the limiting distribution, P(sqrt(n) D > t) ~ 2 exp(-2 t^2), with Stephens' correction
// of sqrt(n) for moderate n.
double ks_critical_distance(size_t count, double alpha) {
  const double root_n = std::sqrt(static_cast<double>(count));
  return std::sqrt(-0.5 * std::log(alpha / 2)) / (root_n + 0.12 + 0.11 / root_n);
}

// One million standard normal draws shared by the tests of the distribution as a whole.
class StandardNormalSample : public testing::Test {
 protected:
  static constexpr int sample_size = 1000000;

  static void SetUpTestSuite() {
    gaussian_seed(20000101);
    sample_.resize(sample_size);
    for (double& value : sample_) value = gaussian_double(0.0, 1.0);
  }

  static std::vector<double> sample_;
};

std::vector<double> StandardNormalSample::sample_;

TEST_F(StandardNormalSample, MomentsMatchWithinFiveStandardErrors) {
  long double sum = 0;
  for (const double value : sample_) sum += value;
  const long double mean = sum / sample_size;
  long double m2 = 0, m3 = 0, m4 = 0;
  for (const double value : sample_) {
    const long double d = value - mean;
    m2 += d * d;
    m3 += d * d * d;
    m4 += d * d * d * d;
  }
  m2 /= sample_size;
  m3 /= sample_size;
  m4 /= sample_size;
  const double n = sample_size;
  EXPECT_NEAR(static_cast<double>(mean), 0.0, 5 * std::sqrt(1 / n));
  EXPECT_NEAR(static_cast<double>(m2), 1.0, 5 * std::sqrt(2 / n));
  EXPECT_NEAR(static_cast<double>(m3 / std::pow(m2, 1.5L)), 0.0, 5 * std::sqrt(6 / n));
  EXPECT_NEAR(static_cast<double>(m4 / (m2 * m2) - 3), 0.0, 5 * std::sqrt(24 / n));
}

TEST_F(StandardNormalSample, KolmogorovSmirnovAgainstTheNormalCdfPasses) {
  EXPECT_LT(ks_distance(sample_, normal_cdf), ks_critical_distance(sample_.size(), significance));
}

TEST_F(StandardNormalSample, ChiSquareOverOneHundredEquiprobableBinsPasses) {
  constexpr int bin_count = 100;
  // The upper 0.1% point of chi-square with 99 degrees of freedom.
  constexpr double critical = 148.2304;
  std::array<int, bin_count> observed{};
  for (const double value : sample_) {
    ++observed[std::min(bin_count - 1, static_cast<int>(bin_count * normal_cdf(value)))];
  }
  const double expected = static_cast<double>(sample_size) / bin_count;
  double chi_square = 0;
  for (const int count : observed) chi_square += (count - expected) * (count - expected) / expected;
  EXPECT_LT(chi_square, critical);
}

TEST_F(StandardNormalSample, TailFrequenciesMatchOnBothSides) {
  for (const double threshold : {2.0, 3.0, 3.5, 4.0}) {
    const auto above = std::count_if(sample_.begin(), sample_.end(),
                                     [&](double value) { return value > threshold; });
    const auto below = std::count_if(sample_.begin(), sample_.end(),
                                     [&](double value) { return value < -threshold; });
    const double p = normal_upper_tail(threshold);
    const double expected = sample_size * p;
    const double standard_error = std::sqrt(sample_size * p * (1 - p));
    EXPECT_NEAR(above, expected, 5 * standard_error) << "beyond +" << threshold;
    EXPECT_NEAR(below, expected, 5 * standard_error) << "beyond -" << threshold;
  }
}

// Values beyond the tail start r come from the tail sampler alone, and only about one draw in 8500
// lands there: too few in the shared sample to show a wrong shape, so this test keeps those of
// fifty million draws. Both how many there are and how they spread must match.
TEST(GaussianTail, ValuesBeyondTheTailStartFollowTheNormalTail) {
  constexpr double r = zelkit::ziggurat_tail_start;
  constexpr int draws = 50000000;
  gaussian_seed(31415);
  std::vector<double> beyond;
  for (int i = 0; i < draws; ++i) {
    const double value = std::abs(gaussian_double(0.0, 1.0));
    if (value > r) beyond.push_back(value);
  }
  const double tail = normal_upper_tail(r);
  const double p = 2 * tail;
  EXPECT_NEAR(static_cast<double>(beyond.size()), draws * p, 5 * std::sqrt(draws * p * (1 - p)));
  const auto conditional_cdf = [&](double x) { return 1 - normal_upper_tail(x) / tail; };
  EXPECT_LT(ks_distance(beyond, conditional_cdf),
            ks_critical_distance(beyond.size(), significance));
}

// A point of a layer above the base that falls outside the layer's core lies in the wedge
// between the layer's rectangle and the layer above, where the curve cuts through; only there is
// a point kept or turned away by its height. About one draw in 130 lands in a wedge, so a fault
// in that check moves the whole distribution too little for the tests above to see in a sample
// of any reasonable size. These tests hand the routine wedge points alone, as the generator makes
// them, and look at what it keeps.
class WedgePoints : public testing::Test {
 protected:
  struct outcome {
    unsigned layer;
    double x;
    bool kept;
  };
  static constexpr int point_count = 50000;

  static void SetUpTestSuite() {
    zelkit::xoshiro256pp_state state = zelkit::xoshiro256pp_seeded(161803);
    while (outcomes_.size() < point_count) {
      const zelkit::candidate point = zelkit::candidate_from(zelkit::xoshiro256pp_next(state));
      if (point.layer == 0 || zelkit::in_core(point)) continue;
      const double x = zelkit::x_of(point);
      // A kept point comes back as it went in; one turned away is replaced by a fresh value,
      // which equals it with a chance of about one in 2^60.
      const bool kept = zelkit::standard_normal_outside_core(point, state) == x;
      outcomes_.push_back({point.layer, x, kept});
    }
  }

  // The area between the layer's floor and the curve, from the edge of the layer above out to t.
  static long double area_under_curve(unsigned layer, long double t) {
    const long double inner = zelkit::ziggurat.edge[layer + 1];
    const long double floor = zelkit::ziggurat.density[layer];
    const long double scale = std::sqrt(std::acos(-1.0L) / 2);
    const long double root_half = std::sqrt(0.5L);
    return scale * (std::erf(t * root_half) - std::erf(inner * root_half)) - floor * (t - inner);
  }

  // The share of a layer's wedge that lies under the curve: the chance that a point is kept.
  static double share_under_curve(unsigned layer) {
    const long double outer = zelkit::ziggurat.edge[layer];
    const long double inner = zelkit::ziggurat.edge[layer + 1];
    const long double height =
        zelkit::ziggurat.density[layer + 1] - zelkit::ziggurat.density[layer];
    return static_cast<double>(area_under_curve(layer, outer) / ((outer - inner) * height));
  }

  static std::vector<outcome> outcomes_;
};

std::vector<WedgePoints::outcome> WedgePoints::outcomes_;

TEST_F(WedgePoints, ShareKeptIsTheAreaUnderTheCurve) {
  double expected = 0;
  double variance = 0;
  int kept = 0;
  for (const outcome& point : outcomes_) {
    const double p = share_under_curve(point.layer);
    expected += p;
    variance += p * (1 - p);
    kept += point.kept;
  }
  EXPECT_NEAR(kept, expected, 5 * std::sqrt(variance));
}

// Within its wedge a kept point's density is the height of the curve above the layer's floor,
// so the area up to it, as a share of the wedge's, is uniform. A test that kept points at the
// wrong heights, or all of them, would pile them up towards one edge or the other.
TEST_F(WedgePoints, KeptPointsSpreadAsTheCurveAboveTheLayerFloor) {
  std::vector<double> shares;
  for (const outcome& point : outcomes_) {
    if (!point.kept) continue;
    const long double outer = zelkit::ziggurat.edge[point.layer];
    shares.push_back(static_cast<double>(area_under_curve(point.layer, std::abs(point.x)) /
                                         area_under_curve(point.layer, outer)));
  }
  const auto uniform_cdf = [](double u) { return std::clamp(u, 0.0, 1.0); };
  EXPECT_LT(ks_distance(shares, uniform_cdf), ks_critical_distance(shares.size(), significance));
}

// A wedge point is kept when the height drawn for it lies strictly under the curve; one exactly
// on the curve is turned away. Such a height comes about once in 2^46 draws, so here the
// generator is set up to give it: a state whose first word is 0 draws rotl(word 3, 23). The
// drawn fraction is a power of two, so that the height is the same with or without a fused
// multiply-add.
TEST(WedgeBoundary, HeightExactlyOnTheCurveIsTurnedAway) {
  struct boundary {
    zelkit::candidate point;
    int fraction_exponent;  // the fraction of the layer's height drawn is 2^-exponent
  };
  auto find_boundary = []() -> std::optional<boundary> {
    for (unsigned layer = zelkit::ziggurat_layer_count - 1; layer > 0; --layer) {
      const double low = zelkit::ziggurat.density[layer];
      const double high = zelkit::ziggurat.density[layer + 1];
      for (int exponent = 1; exponent <= 52; ++exponent) {
        const double height = low + std::ldexp(1.0, -exponent) * (high - low);
        const double scale = zelkit::ziggurat_cores.scale[layer];
        const auto near = static_cast<int64_t>(std::sqrt(-2 * std::log(height)) / scale) | 1;
        for (int64_t position = near - 4000; position <= near + 4000; position += 2) {
          const zelkit::candidate point{layer, position};
          if (position >= (int64_t{1} << 52) || zelkit::in_core(point)) continue;
          const double x = zelkit::x_of(point);
          if (std::exp(-0.5 * x * x) == height) return boundary{point, exponent};
        }
      }
    }
    return std::nullopt;
  };
  const auto found = find_boundary();
  ASSERT_TRUE(found) << "no wedge point has a height on the curve a fraction 2^-k up its layer";
  const double x = zelkit::x_of(found->point);
  auto outcome = [&](uint64_t fraction_bits) {
    const uint64_t draw = fraction_bits << 11;
    zelkit::xoshiro256pp_state state{
        {0, 0x243f6a8885a308d3, 0x13198a2e03707344, zelkit::rotate_left(draw, 64 - 23)}};
    return zelkit::standard_normal_outside_core(found->point, state);
  };
  const uint64_t on_curve = uint64_t{1} << (53 - found->fraction_exponent);
  // The heights nearest below round to the curve too; the first fraction that falls under it,
  // then as far again, out of reach of any rounding.
  const unsigned layer = found->point.layer;
  const double low = zelkit::ziggurat.density[layer];
  const double high = zelkit::ziggurat.density[layer + 1];
  uint64_t under = on_curve;
  while (low + static_cast<double>(under) * 0x1p-53 * (high - low) >= std::exp(-0.5 * x * x))
    --under;
  under -= on_curve - under;
  EXPECT_EQ(outcome(under), x) << "just under the curve";
  EXPECT_NE(outcome(on_curve), x) << "on the curve";
}

}  // namespace
