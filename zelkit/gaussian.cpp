#include "zelkit/gaussian.h"

#include <array>
#include <cmath>
#include <cstdint>

#include "zelkit/xoshiro256pp.h"
#include "zelkit/ziggurat_tables.h"

namespace zelkit {
namespace {

constexpr uint64_t default_seed = 0x5eed'2000'9a55'1a4e;

// Constant-initialised, so that reaching a thread's state takes no guard or wrapper call.
constinit thread_local xoshiro256pp_state thread_state = xoshiro256pp_seeded(default_seed);

// Left to itself the compiler addresses each state word through the %fs segment, and on some
// cores every segment-relative load and store costs extra latency on the path that carries the
// state from one call to the next. Hiding the address in an empty asm makes it form the address
// once and use plain loads and stores, which takes about a tenth off each call.
inline xoshiro256pp_state& generator() {
  xoshiro256pp_state* state = &thread_state;
  asm("" : "+r"(state));
  return *state;
}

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
constexpr layer_cores ziggurat_cores = make_layer_cores();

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

// Uniform in [0, 1) from the top 53 bits.
inline double uniform_unit(uint64_t bits) {
  return static_cast<double>(bits >> 11) * 0x1p-53;
}

// Uniform in (0, 1): never 0, so its logarithm is finite.
inline double uniform_open_unit(uint64_t bits) {
  return (static_cast<double>(bits >> 11) + 0.5) * 0x1p-53;
}

// Marsaglia's exact tail method: with a and b exponential, r + a / r conditioned on
// 2 b > (a / r)^2 has the density of the normal beyond r. It accepts about 94% of pairs at this r.
double normal_tail_magnitude() {
  constexpr double r = ziggurat_tail_start;
  for (;;) {
    const double beyond = -std::log(uniform_open_unit(xoshiro256pp_next(generator()))) / r;
    const double exponential = -std::log(uniform_open_unit(xoshiro256pp_next(generator())));
    if (exponential + exponential >= beyond * beyond) return r + beyond;
  }
}

// A point of layer i outside the core lies beyond edge[i + 1], where the curve cuts through the
// layer; it is kept if a uniform height in the layer falls under the curve there.
bool under_curve(unsigned layer, double x) {
  const double low = ziggurat.density[layer];
  const double high = ziggurat.density[layer + 1];
  const double height = low + uniform_unit(xoshiro256pp_next(generator())) * (high - low);
  return height < std::exp(-0.5 * x * x);
}

double standard_normal_outside_core(candidate point) {
  for (;;) {
    const double x = x_of(point);
    // The integer core test is a hair stricter than the edges, so a point it turned away may
    // still lie inside the base rectangle.
    if (point.layer == 0) {
      return std::abs(x) < ziggurat_tail_start ? x : std::copysign(normal_tail_magnitude(), x);
    }
    if (under_curve(point.layer, x)) return x;
    // Rejected: start over with a fresh draw, layer and all.
    point = candidate_from(xoshiro256pp_next(generator()));
    if (in_core(point)) return x_of(point);
  }
}

// Out of line and reached by a tail call, so that the common path needs no stack frame.
[[gnu::noinline]] double gaussian_outside_core(double mean, double sigma, candidate point) {
  return sigma * standard_normal_outside_core(point) + mean;
}

inline double gaussian(double mean, double sigma) {
  const candidate point = candidate_from(xoshiro256pp_next(generator()));
  if (in_core(point)) [[likely]]
    return sigma * x_of(point) + mean;
  return gaussian_outside_core(mean, sigma, point);
}

}  // namespace
}  // namespace zelkit

extern "C" double gaussian_double(double mean, double sigma) {
  return zelkit::gaussian(mean, sigma);
}

extern "C" void gaussian_seed(uint64_t seed) {
  zelkit::generator() = zelkit::xoshiro256pp_seeded(seed);
}
