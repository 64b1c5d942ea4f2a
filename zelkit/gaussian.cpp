#include "zelkit/gaussian.h"

#include <cmath>
#include <cstdint>

#include "zelkit/xoshiro256pp.h"
#include "zelkit/ziggurat.h"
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
template <typename Draw>
double normal_tail_magnitude(Draw draw) {
  constexpr double r = ziggurat_tail_start;
  for (;;) {
    const double beyond = -std::log(uniform_open_unit(draw())) / r;
    const double exponential = -std::log(uniform_open_unit(draw()));
    if (exponential + exponential >= beyond * beyond) return r + beyond;
  }
}

// A point of layer i outside the core lies beyond edge[i + 1], where the curve cuts through the
// layer; it is kept if a uniform height in the layer falls under the curve there.
template <typename Draw>
bool under_curve(unsigned layer, double x, Draw draw) {
  const double low = ziggurat.density[layer];
  const double high = ziggurat.density[layer + 1];
  const double height = low + uniform_unit(draw()) * (high - low);
  return height < std::exp(-0.5 * x * x);
}

// Takes its draws from draw(), so that the tests can run it on a generator of their own. Handed
// a lambda that reaches the thread's state afresh at each draw, it compiles to the same code as
// when it did so itself; handed a reference to the state, it would cost a few instructions more.
template <typename Draw>
double outside_core(candidate point, Draw draw) {
  for (;;) {
    const double x = x_of(point);
    // The integer core test is a hair stricter than the edges, so a point it turned away may
    // still lie inside the base rectangle.
    if (point.layer == 0) {
      return std::abs(x) < ziggurat_tail_start ? x : std::copysign(normal_tail_magnitude(draw), x);
    }
    if (under_curve(point.layer, x, draw)) return x;
    // Rejected: start over with a fresh draw, layer and all.
    point = candidate_from(draw());
    if (in_core(point)) return x_of(point);
  }
}

// Out of line and reached by a tail call, so that the common path needs no stack frame.
[[gnu::noinline]] double gaussian_outside_core(double mean, double sigma, candidate point) {
  return sigma * outside_core(point, [] { return xoshiro256pp_next(generator()); }) + mean;
}

inline double gaussian(double mean, double sigma) {
  const candidate point = candidate_from(xoshiro256pp_next(generator()));
  if (in_core(point)) [[likely]]
    return sigma * x_of(point) + mean;
  return gaussian_outside_core(mean, sigma, point);
}

}  // namespace

double standard_normal_outside_core(candidate point, xoshiro256pp_state& state) {
  return outside_core(point, [&state] { return xoshiro256pp_next(state); });
}

}  // namespace zelkit

extern "C" double gaussian_double(double mean, double sigma) {
  return zelkit::gaussian(mean, sigma);
}

extern "C" void gaussian_seed(uint64_t seed) {
  zelkit::generator() = zelkit::xoshiro256pp_seeded(seed);
}
