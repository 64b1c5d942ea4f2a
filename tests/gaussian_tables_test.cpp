#include "zelkit/ziggurat_tables.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using zelkit::ziggurat;
using zelkit::ziggurat_layer_area;
using zelkit::ziggurat_layer_count;
using zelkit::ziggurat_tail_start;

constexpr int top_layer = ziggurat_layer_count - 1;

// The curve, evaluated with the library functions rather than the compile-time ones.
long double density(long double x) {
  return std::exp(-x * x / 2);
}

TEST(ZigguratTables, LayerAreaIsTheBaseRectangleAndTheTail) {
  const long double r = ziggurat_tail_start;
  const long double tail = std::sqrt(std::acos(-1.0L) / 2) * std::erfc(r / std::sqrt(2.0L));
  EXPECT_NEAR(ziggurat_layer_area, r * density(r) + tail, 1e-15 * ziggurat_layer_area);
}

TEST(ZigguratTables, DensitiesLieOnTheCurve) {
  EXPECT_EQ(ziggurat.density[0], 0.0);
  for (int i = 1; i <= ziggurat_layer_count; ++i) {
    const double expected = static_cast<double>(density(ziggurat.edge[i]));
    EXPECT_DOUBLE_EQ(ziggurat.density[i], expected) << "layer " << i;
  }
}

TEST(ZigguratTables, EdgesDecreaseFromTheTailStartToThePeak) {
  EXPECT_EQ(ziggurat.edge[1], ziggurat_tail_start);
  EXPECT_EQ(ziggurat.edge[ziggurat_layer_count], 0.0);
  for (int i = 0; i < ziggurat_layer_count; ++i) {
    EXPECT_GT(ziggurat.edge[i], ziggurat.edge[i + 1]) << "layer " << i;
  }
}

// Each layer's area is recomputed from its edges alone, so this also checks the edges that the
// compile-time logarithm and square root produced. The top layer ending at height exactly 1 is
// where a wrong tail start would show: the recurrence would overshoot or fall short of the peak.
TEST(ZigguratTables, EveryLayerHasTheSameAreaUpToThePeak) {
  const long double base = ziggurat.edge[0] * density(ziggurat.edge[1]);
  EXPECT_NEAR(base, ziggurat_layer_area, 1e-15 * ziggurat_layer_area) << "base layer";
  for (int i = 1; i < top_layer; ++i) {
    const long double width = ziggurat.edge[i];
    const long double area = width * (density(ziggurat.edge[i + 1]) - density(width));
    EXPECT_NEAR(area, ziggurat_layer_area, 1e-12 * ziggurat_layer_area) << "layer " << i;
  }
  const long double top = ziggurat.edge[top_layer] * (1 - density(ziggurat.edge[top_layer]));
  EXPECT_NEAR(top, ziggurat_layer_area, 1e-12 * ziggurat_layer_area) << "top layer";
}

}  // namespace
