// --seconds A:B, the stretch of a recording a subcommand works on: from A seconds up to but not
// including B, either end left out for the start or the end of the recording ("2.5:", ":10").
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chanlog/recording_header.h"

namespace chanlog::cli {

struct seconds_range {
  std::optional<double> from, to;
};

// Nothing when `text` is not of the form A:B with decimal numbers (read without the locale).
std::optional<seconds_range> parse_seconds_range(std::string_view text);

// Adds --seconds to `command`, refusing malformed text as a bad command line.
void add_seconds_option(CLI::App& command, std::string& text);

// Points [first, end) of a recording.
struct point_range {
  std::int64_t first = 0;
  std::int64_t end = 0;
  std::int64_t size() const { return end - first; }
};

// The points `text` (empty: the whole recording) selects, each end rounded to the nearest point.
// Throws chanlog::error when the range lies outside the recording or selects no point.
point_range points_of(const std::string& text, const recording_header& header,
                      const std::string& file);

}  // namespace chanlog::cli
