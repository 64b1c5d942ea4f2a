// --points A:B and --seconds A:B: the stretch of a recording a subcommand works on, from A up to
// but not including B, either end left out for the start or the end of the recording ("2.5:",
// ":10"). One parser, one check against the recording and one set of messages for every
// subcommand that takes a range.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chanlog/recording_header.h"

namespace chanlog::cli {

// Points [first, end) of a recording.
struct point_range {
  std::int64_t first = 0;
  std::int64_t end = 0;
  std::int64_t size() const { return end - first; }
};

// The ends that A:B gives, as written: whole points, or seconds.
struct range_ends {
  std::optional<double> from, to;
};

// Nothing when `text` is not A:B with integers (points) or finite decimal numbers (seconds),
// read without the locale.
std::optional<range_ends> parse_range(std::string_view text, bool seconds);

class range_choice {
 public:
  // Adds --points and --seconds, which exclude each other, refusing malformed text as a bad
  // command line.
  void add_to(CLI::App& command);

  bool given() const { return !points_.empty() || !seconds_.empty(); }
  // The points chosen: the whole recording when no range was given. A point stands for seconds x
  // rate rounded to the nearest (halves away from zero). A range that is empty, reversed or not
  // wholly inside the recording is refused, never shortened: throws chanlog::error.
  point_range points_of(const recording_header& header, const std::string& file) const;

 private:
  std::string points_, seconds_;
};

// What --help says of ranges, for the footers of the subcommands that take one.
inline constexpr std::string_view range_help =
    "Ranges are half-open: A:B is points A to B - 1, counted from 0, or seconds A up to B; an "
    "end left out is the start or the end of the recording. --seconds A:B stands for the points "
    "round(A x rate) to round(B x rate), halves rounded away from zero. A range that is empty, "
    "reversed or not wholly inside the recording is refused, never shortened.";

}  // namespace chanlog::cli
