#include "pictures/axis_ticks.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace chanlog::cli {
namespace {

// Fixed notation with `decimals` digits after the point, or, for numbers that would take more
// than a dozen characters that way, the shortest scientific form of the tick.
std::string label_of(double value, int decimals) {
  char text[64];
  auto [end, ec] =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
  if (ec == std::errc() && end - text <= 12) return std::string(text, end);
  return std::string(text, std::to_chars(text, text + sizeof text, float(value)).ptr);
}

}  // namespace

std::vector<tick> axis_ticks(double low, double high, int count) {
  std::vector<tick> ticks;
  double span = high - low;
  if (!std::isfinite(span) || span <= 0) {
    if (std::isfinite(low)) ticks.push_back({low, label_of(low, 6)});
    return ticks;
  }
  double raw = span / std::max(count, 1);
  double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  double step = magnitude;
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    step = m * magnitude;
    if (step >= raw) break;
  }
  int decimals = std::max(0, -int(std::floor(std::log10(step) + 1e-9)));
  double first = std::ceil(low / step - 1e-9), last = std::floor(high / step + 1e-9);
  for (double k = first; k <= last; ++k) {
    double value = k == 0 ? 0.0 : k * step;  // never "-0"
    ticks.push_back({value, label_of(value, decimals)});
  }
  return ticks;
}

}  // namespace chanlog::cli
