/*
 * Turns the text A:B into a half-open range of point indices. add_seconds_option() runs
 * parse_seconds_range() while the command line is read, and points_of() parses the same text again
 * once the recording's header is known. points_of() dereferences that second result unchecked, so
 * any text that is not empty must have passed the validator first.
 */
#include "seconds_range.h"

#include <charconv>
#include <cmath>

#include "chanlog/error.h"
#include "cli.h"

namespace chanlog::cli {
namespace {

// A finite decimal number and nothing else; from_chars never looks at the locale.
std::optional<double> number_of(std::string_view text) {
  // from_chars takes a leading minus but no plus.
  if (text.starts_with('+')) text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Comparing end refuses trailing text such as "2.5s"; isfinite refuses "inf" and "nan", which
  // from_chars accepts.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

// The nearest point to `seconds`, held within a range that llround cannot leave.
std::int64_t nearest_point(double seconds, double rate) {
  double point = std::round(seconds * rate);
  if (!(point > -9e18)) return INT64_MIN;  // NaN too: outside whatever the recording
  // 9e18 is just below the largest int64, so the cast below stays in range.
  if (point > 9e18) return INT64_MAX;
  return std::int64_t(point);
}

}  // namespace

std::optional<seconds_range> parse_seconds_range(std::string_view text) {
  // Split at the first colon; in "1:2:3" the second part "2:3" then fails as a number.
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  seconds_range range;
  for (auto [part, end] : {std::pair{text.substr(0, colon), &range.from},
                           std::pair{text.substr(colon + 1), &range.to}}) {
    // An empty part leaves its end unset, so ":" alone is valid and means the whole recording.
    if (part.empty()) continue;
    *end = number_of(part);
    if (!*end) return std::nullopt;
  }
  return range;
}

void add_seconds_option(CLI::App& command, std::string& text) {
  command
      .add_option("--seconds", text,
                  "Only from A up to (not including) B seconds, each rounded to the nearest "
                  "point; A or B left out: the start or end of the recording")
      ->type_name("A:B")
      ->check(CLI::Validator(
          [](std::string& value) {
            // For CLI11 an empty string means the value is accepted, and other text is the error
            // shown.
            return parse_seconds_range(value) ? std::string()
                                              : "--seconds takes A:B in seconds, not " + value;
          },
          ""));
}

point_range points_of(const std::string& text, const recording_header& header,
                      const std::string& file) {
  point_range points{0, header.n_points};
  if (text.empty()) return points;
  seconds_range range = *parse_seconds_range(text);  // checked on the command line
  double rate = header.frequency;
  // At 100 samples per second "1:2.5" gives points 100 to 250, the last not included: 150 points.
  if (range.from) points.first = nearest_point(*range.from, rate);
  if (range.to) points.end = nearest_point(*range.to, rate);
  std::string whole = " (0 to " + number_text(header.duration()) + " seconds)";
  // The end may equal n_points because it is exclusive.
  if (points.first < 0 || points.end > header.n_points)
    throw error("--seconds " + text + " lies outside " + file + whole,
                error_kind::invalid_argument);
  // Also reached when both ends round to one point, as "1:1.001" does at 100 samples per second,
  // or when B comes before A.
  if (points.first >= points.end)
    throw error("--seconds " + text + " holds no point of " + file + whole,
                error_kind::invalid_argument);
  return points;
}

}  // namespace chanlog::cli
