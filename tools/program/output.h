// The program's one way to standard output and standard error: reports and data go to standard
// output, checked, so that a full disk or a closed pipe is a failure rather than a short report;
// messages go to standard error after whatever was reported before them.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace chanlog::cli {

// Writes `text` to standard output; throws chanlog::error "Couldn't write standard output.".
void print(std::string_view text);
// One JSON document, with its final newline.
void print_json(const nlohmann::json& document);
// Delivers what was printed; throws as print does. Called before anything else writes to
// standard output's descriptor, and before a run number is taken, so that standard output that
// cannot be written fails before anything is left behind.
void flush_output();

// Flushes standard output, then writes `line` and a newline to standard error. Never throws.
void print_error(std::string_view line);

// A finite number as JSON, anything else as null (JSON has no NaN or infinity).
nlohmann::json json_number(double value);
// A float as the JSON number whose shortest text is number_text(value), so that a document gives
// the figure the text report gives (a float widened to double would show 0.10000000149011612 for
// 0.1); anything but a finite number as null.
nlohmann::json json_float(float value);

}  // namespace chanlog::cli
