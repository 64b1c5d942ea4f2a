/*
 * Parses A:B ranges and turns them into point indices checked against a recording. The same parser
 * runs twice: in the option validators, where malformed text ends the command line, and again in
 * points_of, which relies on that first pass. Seconds become points through the header's rate, and
 * the bounds are compared as doubles before they are cast to integers.
 */
#include "program/point_range.h"

#include <charconv>
#include <cmath>

#include "chanlog/error.h"
#include "program/number_text.h"

namespace chanlog::cli {
namespace {

// A finite decimal number (seconds) or an integer (points) and nothing else; from_chars never
// looks at the locale.
std::optional<double> end_of(std::string_view text, bool seconds) {
  if (seconds) {
    // from_chars takes a minus sign but no plus, so one plus is removed here; whole points get no
    // such help, and "+5" is refused there.
    if (text.starts_with('+')) text.remove_prefix(1);
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end test refuses trailing text such as "2.5s"; isfinite refuses "inf" and "nan", which
    // from_chars reads as numbers.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
      return std::nullopt;
    return value;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return double(value);
}

CLI::Validator range_validator(bool seconds) {
  return CLI::Validator(
      [seconds](std::string& text) -> std::string {
        if (parse_range(text, seconds)) return "";
        return std::string(seconds ? "not A:B in seconds: " : "not A:B in whole points: ") + text;
      },
      "");
}

}  // namespace

std::optional<range_ends> parse_range(std::string_view text, bool seconds) {
  // The split is at the first colon, so "1:2:3" leaves "2:3" as its second part, which end_of
  // refuses.
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  range_ends ends;
  for (auto [part, end] : {std::pair{text.substr(0, colon), &ends.from},
                           std::pair{text.substr(colon + 1), &ends.to}}) {
    // An empty part leaves its end unset rather than failing, so ":" alone is valid and means the
    // whole recording.
    if (part.empty()) continue;
    *end = end_of(part, seconds);
    if (!*end) return std::nullopt;
  }
  return ends;
}

void range_choice::add_to(CLI::App& command) {
  auto* points = command.add_option("--points", points_, "Only points A up to (not including) B")
                     ->type_name("A:B")
                     ->check(range_validator(false));
  command
      .add_option("--seconds", seconds_,
                  "Only from A up to (not including) B seconds, each rounded to the nearest point")
      ->type_name("A:B")
      ->check(range_validator(true))
      ->excludes(points);
}

point_range range_choice::points_of(const recording_header& header, const std::string& file) const {
  const std::int64_t n = header.n_points;
  if (!given()) return {0, n};
  // At most one of the two strings is filled, since the options exclude each other.
  const bool by_seconds = !seconds_.empty();
  const std::string& text = by_seconds ? seconds_ : points_;
  const range_ends ends = *parse_range(text, by_seconds);  // checked on the command line
  const double rate = header.frequency;
  const bool has_time = rate > 0 && std::isfinite(rate);
  if (by_seconds && !has_time)
    throw error("--seconds needs a positive rate; " + file + " has " + rate_text(header.frequency),
                error_kind::invalid_argument);
  // Checked on doubles, never clamped, so that a point too far off for an integer (or even for a
  // double: infinity) is simply outside.
  auto point_of = [&](std::optional<double> end, double otherwise) {
    if (!end) return otherwise;
    // At 500 samples/second, 0.0213 seconds is 10.65 and becomes point 11.
    return by_seconds ? std::round(*end * rate) : *end;
  };
  const double from = point_of(ends.from, 0), to = point_of(ends.to, double(n));
  std::string what = (by_seconds ? "--seconds " : "--points ") + text;
  if (by_seconds) what += " (points " + number_text(from) + ":" + number_text(to) + ")";
  const bool finite = std::isfinite(from) && std::isfinite(to);
  // A start equal to n passes this test: "10:" on a recording of 10 points is refused below as
  // empty, not here as outside.
  if (!finite || from < 0 || to > double(n) || from > double(n))
    throw error(what + " lies outside " + file + ", which has " + number_text(n) + " points" +
                    (has_time ? " (0 to " + duration_text(header.duration()) + ")" : ""),
                error_kind::invalid_argument);
  if (from >= to)
    throw error(what + " holds no point of " + file + ": the end must come after the start",
                error_kind::invalid_argument);
  // Both ends are finite whole numbers by now, so the casts drop no fraction.
  return {std::int64_t(from), std::int64_t(to)};
}

}  // namespace chanlog::cli
