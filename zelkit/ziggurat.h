#pragma once

// The steps of gaussian_double on a generator passed in, for gaussian.cpp and for tests that
// feed them points of their own choosing; not part of the zelkit interface.

#include <array>
#include <cstdint>

#include "zelkit/xoshiro256pp.h"
#include "zelkit/ziggurat_tables.h"

namespace zelkit {

// A layer's core is the part of it inside the edge of the layer above, where every point lies
// under the curve. The common path tests a draw against it in integers, before any conversion.
struct layer_cores {
  // A position p (see candidate) lies in the core when -half_width < p < half_width, tested in
  // one unsigned comparison as p + half_width < width. Positions are odd and half widths even, so
  // the test treats both signs alike.
  std::array<int64_t, ziggurat_layer_count> half_width;
  std::array<uint64_t, ziggurat_layer_count> width;
  // Turns a position into x.
  std::array<double, ziggurat_layer_count> scale;
};

constexpr layer_cores make_layer_cores() {
  layer_cores cores{};
  for (int layer = 0; layer < ziggurat_layer_count; ++layer) {
    const double outer = ziggurat.edge[layer];
    const double inner = ziggurat.edge[layer + 1];
    const auto half_width = static_cast<int64_t>(inner / outer * 0x1p52) & ~int64_t{1};
    cores.half_width[layer] = half_width;
    cores.width[layer] = 2 * static_cast<uint64_t>(half_width);
    cores.scale[layer] = outer * 0x1p-52;
  }
  return cores;
}

// Side by side in one object, so that one base address reaches all three.
inline constexpr layer_cores ziggurat_cores = make_layer_cores();

// A uniform point across a layer, of both signs at once since the density is symmetric. The
// position is an odd integer in (-2^52, 2^52), so that its values lie symmetrically about 0.
struct candidate {
  unsigned layer;
  int64_t position;
};

// The layer comes from the low 9 bits and the position from the top 52, so the two never share
// a bit and cannot be correlated.
inline candidate candidate_from(uint64_t bits) {
  return {static_cast<unsigned>(bits) % ziggurat_layer_count,
          (static_cast<int64_t>(bits) >> 11) | 1};
}

inline bool in_core(const candidate& point) {
  const auto shifted =
      static_cast<uint64_t>(point.position + ziggurat_cores.half_width[point.layer]);
  return shifted < ziggurat_cores.width[point.layer];
}

inline double x_of(const candidate& point) {
  return static_cast<double>(point.position) * ziggurat_cores.scale[point.layer];
}

// The value for a point that in_core turned away: the point itself where it proves to lie under
// the curve, else a value from the tail or from fresh draws, all taken from `state`.
double standard_normal_outside_core(candidate point, xoshiro256pp_state& state);

}  // namespace zelkit
