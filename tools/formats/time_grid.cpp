/*
 * Works out a table's rate from its times and judges whether times lie on the grid of a rate. An
 * import without a given rate calls rate_from_times first, puts every row through on_grid with the
 * double it returns, and narrows that with float_rate last. Nothing is kept between the calls.
 */
#include "formats/time_grid.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace chanlog::csv {

bool on_grid(double time, std::uint64_t index, double rate, double start) {
  double expected = double(index) / rate;
  if (start == 0) {
    if (!std::isfinite(expected))
      return time == expected || (std::isnan(time) && std::isnan(expected));
    // The scale is at least one sample period, as row 0 is expected at 0 and would otherwise have
    // no tolerance.
    double scale = std::max(std::abs(expected), std::abs(1 / rate));
    return std::abs(time - expected) <= time_tolerance * scale;
  }
  if (!std::isfinite(expected) || !std::isfinite(start) || !std::isfinite(time)) return false;
  double scale = std::max(std::abs(expected), std::abs(1 / rate));
  double magnitude = std::max(std::abs(time), std::abs(start));
  // The gap between neighbouring doubles at this size. Times far from 0 carry that rounding into
  // the difference: near 1e9 the gap is about 1.2e-7, so four allow some 4.8e-7 s.
  double step = std::nextafter(magnitude, INFINITY) - magnitude;
  return std::abs((time - start) - expected) <= time_tolerance * scale + 4 * step;
}

std::optional<double> rate_from_times(std::uint64_t rows, double last_time) {
  if (rows < 2 || !(last_time > 0) || !std::isfinite(last_time)) return std::nullopt;
  double rate = double(rows - 1) / last_time;
  if (!std::isfinite(rate)) return std::nullopt;
  return rate;
}

std::optional<float> float_rate(double rate) {
  if (std::isnan(rate) || std::isinf(rate)) return float(rate);
  // Beyond the largest float by more than half a step, the rate would round to an infinity.
  constexpr double largest = std::numeric_limits<float>::max();
  constexpr double limit = largest + 0x1p103;  // half a step above the largest float
  if (std::abs(rate) >= limit) return std::nullopt;
  // Rates just above the largest float are set to it explicitly, keeping their sign.
  float nearest =
      std::abs(rate) > largest ? std::copysign(float(largest), float(rate)) : float(rate);
  if (nearest == 0 && rate != 0) return std::nullopt;  // too small: it would become 0
  return nearest;
}

}  // namespace chanlog::csv
