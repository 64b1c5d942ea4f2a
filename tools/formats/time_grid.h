// Where the rows of a recording stand in time, as chanlog export writes them and chanlog import
// reads them back: row i at i / rate seconds, computed in double. Import takes the rate from a
// time column only when every row stands where that rate puts it.
#pragma once

#include <cstdint>
#include <optional>

namespace chanlog::csv {

// How far a time may be from index / rate: this share of the larger of that time and one row's
// spacing. Two steps of a float's precision, so that times computed in float pass as well as
// ones computed in double, while a time column printed with fewer digits, or with a gap or a
// jitter, does not.
inline constexpr double time_tolerance = 0x1p-22;

// Whether `time` is where row `index` of a recording at `rate` stands. Where index / rate is not
// finite (a rate of 0 or NaN) the time must be that very value, NaN matching NaN. With `start`,
// the recording's first row stands there rather than at 0: the time must be start + index / rate
// as computed in double, to within the tolerance above and the few steps of a double's precision
// at that magnitude that taking the start off costs.
bool on_grid(double time, std::uint64_t index, double rate, double start = 0);

// The rate that a time column of `rows` rows ending at `last_time` gives, (rows - 1) / last_time,
// when that is positive and finite; nothing for fewer than two rows or a last time of 0, below 0
// or not finite.
std::optional<double> rate_from_times(std::uint64_t rows, double last_time);

// `rate` as the float that a data file holds, or nothing when it is beyond a float's range or so
// small that it would become 0.
std::optional<float> float_rate(double rate);

}  // namespace chanlog::csv
