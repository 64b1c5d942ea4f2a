#pragma once

#include <array>

#include "zelkit/constexpr_math.h"

// The ziggurat (Marsaglia and Tsang) covers f(x) = exp(-x^2 / 2), x >= 0, with a stack of
// horizontal layers of equal area: a base layer, made of the rectangle [0, r] x [0, f(r)] together
// with the tail beyond r, and above it rectangles up to the peak. Picking a layer uniformly and a
// point uniformly in it, the point lies under the curve unless it falls into the thin sliver
// between the curve and the rectangle, or into the tail.

namespace zelkit {

// 512 layers: the index takes 9 bits of a draw, and 99.2% of draws land where no density needs
// evaluating. Half as many layers would send twice as many draws down the slow path, which costs
// a mispredicted branch and an exp() each time and shows in the average cost of a call.
inline constexpr int ziggurat_layer_count = 512;

// The right edge r of the base rectangle: the one value for which 512 layers of equal area close
// exactly at the peak. Found by bisection in extended precision; the table test rechecks it.
inline constexpr double ziggurat_tail_start = 3.8520461503683912;

// The area of every layer: r f(r) + the integral of f from r to infinity.
inline constexpr double ziggurat_layer_area = 0.0024567663515413568;

struct ziggurat_tables {
  // edge[i] is the right edge of layer i, decreasing from edge[1] = r to edge[count] = 0 at the
  // peak; edge[0] is the width the base layer would have as a rectangle of height f(r), so that a
  // point beyond r in it stands for the tail.
  std::array<double, ziggurat_layer_count + 1> edge;
  // density[i] = f(edge[i]), and layer i spans the heights density[i] to density[i + 1];
  // density[0] = 0 is the bottom of the base layer.
  std::array<double, ziggurat_layer_count + 1> density;
};

constexpr ziggurat_tables make_ziggurat_tables() {
  namespace cm = constexpr_math;
  const long double area = ziggurat_layer_area;
  ziggurat_tables tables{};
  long double edge = ziggurat_tail_start;
  long double density = cm::exp(-edge * edge / 2);
  tables.edge[0] = static_cast<double>(area / density);
  tables.density[0] = 0;
  for (int layer = 1;; ++layer) {
    tables.edge[layer] = static_cast<double>(edge);
    // Of the edge as stored, so that the sampler's comparisons see the one curve.
    const long double stored = tables.edge[layer];
    tables.density[layer] = static_cast<double>(cm::exp(-stored * stored / 2));
    // The top layer ends at the peak, which r was chosen to meet.
    if (layer + 1 == ziggurat_layer_count) break;
    // The layer above starts at the height where this layer's rectangle has used up the area.
    density += area / edge;
    edge = cm::sqrt(-2 * cm::log(density));
  }
  tables.edge[ziggurat_layer_count] = 0;
  tables.density[ziggurat_layer_count] = 1;
  return tables;
}

inline constexpr ziggurat_tables ziggurat = make_ziggurat_tables();

}  // namespace zelkit
