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
  // The round step nearest above span / count can hold fewer ticks than asked for (0.5 in
  // 1.2 to 1.8) or none at all (1 there); a strip must keep its scale, so the step comes down
  // the 1, 2, 5 ladder until at least one tick (two, where two were asked for) stands inside.
  const double multiples[] = {1, 2, 5};
  double raw = span / std::max(count, 1);
  int exponent = int(std::floor(std::log10(raw)));
  int rung = 0;
  while (rung < 3 && multiples[rung] * std::pow(10.0, exponent) < raw) ++rung;
  if (rung == 3) {
    rung = 0;
    ++exponent;
  }
  auto step_at = [&] { return multiples[rung] * std::pow(10.0, exponent); };
  auto first_of = [&](double step) { return std::ceil(low / step - 1e-9); };
  auto last_of = [&](double step) { return std::floor(high / step + 1e-9); };
  const double wanted = std::clamp(count, 1, 2);
  // The first step is under 2.5 spans; two rungs down it is at most half a span, which holds two.
  for (int down = 0; down < 4 && last_of(step_at()) - first_of(step_at()) + 1 < wanted; ++down) {
    if (rung == 0) {
      rung = 3;
      --exponent;
    }
    --rung;
  }
  double step = step_at();
  int decimals = std::max(0, -int(std::floor(std::log10(step) + 1e-9)));
  for (double k = first_of(step), last = last_of(step); k <= last; ++k) {
    double value = k == 0 ? 0.0 : k * step;  // never "-0"
    ticks.push_back({value, label_of(value, decimals)});
  }
  return ticks;
}

}  // namespace chanlog::cli
