// SPDX-License-Identifier: MIT
// What the text part of a data file says: points, rate and the channels with their units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace chanlog {

struct channel {
  std::string name;
  std::string unit;
  bool operator==(const channel&) const = default;
};

// What the text part of a data file says.
struct recording_header {
  std::int32_t n_points = 0;
  float frequency = 0;            // samples per second
  std::vector<channel> channels;  // in column order

  std::int32_t n_channels() const { return static_cast<std::int32_t>(channels.size()); }
  // n_points x n_channels: what the header line's first field holds in a file written here.
  std::int64_t n_values() const { return std::int64_t{n_points} * n_channels(); }
  std::size_t row_bytes() const { return channels.size() * 4; }
  // n_points / frequency, in seconds.
  double duration() const { return double(n_points) / double(frequency); }
  // Member by member; the rates as floats, so that a NaN rate matches nothing.
  bool operator==(const recording_header&) const = default;
};

// Receives each line of the listing the fail-fast reader prints ("100 points, 3 channels in
// sample, ...", then "0: x m", ...), newline included, as soon as it is read, so that the lines
// before a failure show how far it got.
using listing_callback = std::function<void(std::string_view line)>;

}  // namespace chanlog
