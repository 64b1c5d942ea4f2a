// Tick marks of a picture's axes: round values, 1, 2 or 5 times a power of ten apart, labelled
// with as many decimals as their spacing needs and never through the locale.
#pragma once

#include <string>
#include <vector>

namespace chanlog::cli {

struct tick {
  double value;
  std::string label;
};

// The ticks within [low, high], about `count` of them: at least one, and at least two where
// `count` is two or more, so that a short axis still shows its scale.
std::vector<tick> axis_ticks(double low, double high, int count);

}  // namespace chanlog::cli
