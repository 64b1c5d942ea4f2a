#include "zelkit/ziggurat_tables.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using zelkit::kZigguratLayerArea;
using zelkit::kZigguratLayerCount;
using zelkit::kZigguratTables;
using zelkit::kZigguratTailStart;

constexpr int kTop = kZigguratLayerCount - 1;

// The curve, evaluated with the library functions rather than the compile-time ones.
long double density(long double x) {
  return std::exp(-x * x / 2);
}

TEST(ZigguratTables, LayerAreaIsTheBaseRectangleAndTheTail) {
  const long double r = kZigguratTailStart;
  const long double tail = std::sqrt(std::acos(-1.0L) / 2) * std::erfc(r / std::sqrt(2.0L));
  EXPECT_NEAR(kZigguratLayerArea, r * density(r) + tail, 1e-15 * kZigguratLayerArea);
}

TEST(ZigguratTables, DensitiesLieOnTheCurve) {
  EXPECT_EQ(kZigguratTables.density[0], 0.0);
  for (int i = 1; i <= kZigguratLayerCount; ++i) {
    const double expected = static_cast<double>(density(kZigguratTables.edge[i]));
    EXPECT_DOUBLE_EQ(kZigguratTables.density[i], expected) << "layer " << i;
  }
}

TEST(ZigguratTables, EdgesDecreaseFromTheTailStartToThePeak) {
  EXPECT_EQ(kZigguratTables.edge[1], kZigguratTailStart);
  EXPECT_EQ(kZigguratTables.edge[kZigguratLayerCount], 0.0);
  for (int i = 0; i < kZigguratLayerCount; ++i) {
    EXPECT_GT(kZigguratTables.edge[i], kZigguratTables.edge[i + 1]) << "layer " << i;
  }
}

// Each layer's area is recomputed from its edges alone, so this also checks the edges that the
// compile-time logarithm and square root produced. The top layer ending at height exactly 1 is
// where a wrong tail start would show: the recurrence would overshoot or fall short of the peak.
TEST(ZigguratTables, EveryLayerHasTheSameAreaUpToThePeak) {
  const long double base = kZigguratTables.edge[0] * density(kZigguratTables.edge[1]);
  EXPECT_NEAR(base, kZigguratLayerArea, 1e-15 * kZigguratLayerArea) << "base layer";
  for (int i = 1; i < kTop; ++i) {
    const long double width = kZigguratTables.edge[i];
    const long double area = width * (density(kZigguratTables.edge[i + 1]) - density(width));
    EXPECT_NEAR(area, kZigguratLayerArea, 1e-12 * kZigguratLayerArea) << "layer " << i;
  }
  const long double top = kZigguratTables.edge[kTop] * (1 - density(kZigguratTables.edge[kTop]));
  EXPECT_NEAR(top, kZigguratLayerArea, 1e-12 * kZigguratLayerArea) << "top layer";
}

}  // namespace
