#include "zelkit/gaussian.h"

#include <array>
#include <cmath>
#include <cstdint>

#include "zelkit/xoshiro256pp.h"
#include "zelkit/ziggurat_tables.h"

namespace zelkit {
namespace {

constexpr uint64_t kDefaultSeed = 0x5eed'2000'9a55'1a4e;

// Constant-initialised, so that reaching a thread's state takes no guard or wrapper call.
constinit thread_local xoshiro256pp_state generator = xoshiro256pp_seeded(kDefaultSeed);

// What the common path needs of a layer, side by side in one cache line: the factor turning a
// signed 53-bit integer into a position across the layer, and the edge of the layer above, inside
// which every point of the layer lies under the curve.
struct layer_bounds {
  double scale;
  double inner_edge;
};

constexpr std::array<layer_bounds, kZigguratLayerCount> make_layer_bounds() {
  std::array<layer_bounds, kZigguratLayerCount> bounds{};
  for (int layer = 0; layer < kZigguratLayerCount; ++layer) {
    bounds[layer] = {kZigguratTables.edge[layer] * 0x1p-52, kZigguratTables.edge[layer + 1]};
  }
  return bounds;
}

constexpr std::array<layer_bounds, kZigguratLayerCount> kLayerBounds = make_layer_bounds();

// A uniform point across a layer, x in (-edge, edge): both signs at once, since the density is
// symmetric.
struct candidate {
  unsigned layer;
  double x;
};

// The layer comes from the low 8 bits and the position from the top 53, so the two never share a
// bit and cannot be correlated. Adding 1/2 to the signed integer makes the positions symmetric
// about 0.
inline candidate candidate_from(uint64_t bits) {
  const unsigned layer = static_cast<unsigned>(bits) % kZigguratLayerCount;
  const double position = static_cast<double>(static_cast<int64_t>(bits) >> 11) + 0.5;
  return {layer, position * kLayerBounds[layer].scale};
}

inline bool in_core(const candidate& point) {
  return std::abs(point.x) < kLayerBounds[point.layer].inner_edge;
}

// Uniform in [0, 1) from the top 53 bits.
inline double uniform_unit(uint64_t bits) { return static_cast<double>(bits >> 11) * 0x1p-53; }

// Uniform in (0, 1): never 0, so its logarithm is finite.
inline double uniform_open_unit(uint64_t bits) {
  return (static_cast<double>(bits >> 11) + 0.5) * 0x1p-53;
}

// Marsaglia's exact tail method: with a and b exponential, r + a / r conditioned on
// 2 b > (a / r)^2 has the density of the normal beyond r. It accepts about 94% of pairs at this r.
double normal_tail_magnitude() {
  constexpr double r = kZigguratTailStart;
  for (;;) {
    const double beyond = -std::log(uniform_open_unit(xoshiro256pp_next(generator))) / r;
    const double exponential = -std::log(uniform_open_unit(xoshiro256pp_next(generator)));
    if (exponential + exponential >= beyond * beyond) return r + beyond;
  }
}

// A point of layer i outside the core lies beyond edge[i + 1], where the curve cuts through the
// layer; it is kept if a uniform height in the layer falls under the curve there.
bool under_curve(const candidate& point) {
  const double low = kZigguratTables.density[point.layer];
  const double high = kZigguratTables.density[point.layer + 1];
  const double height = low + uniform_unit(xoshiro256pp_next(generator)) * (high - low);
  return height < std::exp(-0.5 * point.x * point.x);
}

// Kept out of line so that the common path stays short and keeps its registers.
[[gnu::noinline]] double standard_normal_outside_core(candidate point) {
  for (;;) {
    if (point.layer == 0) return std::copysign(normal_tail_magnitude(), point.x);
    if (under_curve(point)) return point.x;
    // A rejected point says nothing about the next layer: start over with a fresh draw.
    point = candidate_from(xoshiro256pp_next(generator));
    if (in_core(point)) return point.x;
  }
}

inline double standard_normal() {
  const candidate point = candidate_from(xoshiro256pp_next(generator));
  if (in_core(point)) [[likely]]
    return point.x;
  return standard_normal_outside_core(point);
}

}  // namespace
}  // namespace zelkit

extern "C" double gaussian_double(double mean, double sigma) {
  return mean + sigma * zelkit::standard_normal();
}

extern "C" void gaussian_seed(uint64_t seed) {
  zelkit::generator = zelkit::xoshiro256pp_seeded(seed);
}
