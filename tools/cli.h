// What every subcommand of the chanlog program shares: its exit statuses, the choice of where a
// data file is written, progress on a terminal, reports on standard output. Subcommands are thin:
// each reads and writes through the library's public API and reports failures by throwing
// chanlog::error, which the program turns into one line on standard error and status 255.
#pragma once

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chanlog/data_reader.h"
#include "chanlog/data_writer.h"

namespace chanlog::cli {

// The exit statuses of the chanlog program, as its --help and manual page give them.
enum exit_status : int {
  exit_success = 0,
  exit_different = 1,  // cmp: the recordings differ
  exit_usage = 2,      // a bad command line
  exit_failure = 255,  // anything else, with one line on standard error
};

// Shared by the subcommands of one run of the program.
struct context {
  bool quiet = false;  // -q: no progress bar
  int status = exit_success;
};

// A subcommand adds itself to the program, its options bound to state it keeps, and runs from
// its callback.
using subcommand_adder = void (*)(CLI::App& program, context& shared);

// Runs the program with the given subcommands; returns its exit status.
int run_program(int argc, char** argv, std::span<const subcommand_adder> subcommands);

// Where a data-writing subcommand writes: `-o PATH`, `-o -` (standard output), or without -o the
// next run name from the counter file, created new (never over an existing file) and printed on
// standard output once written, so that `run=$(chanlog cut ...)` works.
class output_choice {
 public:
  void add_to(CLI::App& command);
  // Starts the file. A run number is taken only here, once the inputs have been read and
  // checked, as the merge does.
  data_writer start(const recording_header& header);
  // After the commit: names the run that was written, if one was.
  void announce() const;

 private:
  std::string path_;
  std::string run_;
};

// A progress bar on standard error, only when that is a terminal, not silenced by -q, and the
// work has taken longer than a second; it clears itself when done.
class progress {
 public:
  progress(const context& shared, std::string label, std::uint64_t total);
  ~progress();
  progress(const progress&) = delete;
  progress& operator=(const progress&) = delete;
  void advance(std::uint64_t done_now);

 private:
  void draw();

  bool enabled_;
  std::string label_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_, last_draw_;
};

// Reports, whatever the locale: the shortest text that reads back to the same value.
std::string number_text(double value);
std::string number_text(float value);
std::string number_text(std::int64_t value);

// Writes text or one JSON document (with its final newline) to standard output; throws
// chanlog::error when that fails.
void print(std::string_view text);
void print_json(const nlohmann::json& document);

// Standard input can be read only once: naming it twice among `paths` is refused before any is
// read, rather than failing on the second as an empty input.
void refuse_standard_input_twice(const std::vector<std::string>& paths);

// Reports on each of `files` in turn through `report` (standard input at most once): a file that fails gets its message on
// standard error and, when `json` is given, an object with its path and the error there; the
// others are still reported, and the exit status tells that one failed.
void report_each_file(const std::vector<std::string>& files, context& shared, nlohmann::json* json,
                      const std::function<void(const std::string& path)>& report);

// A finite number as JSON, anything else as null (JSON has no NaN or infinity).
nlohmann::json json_number(double value);
// A float as the JSON number whose shortest text is number_text(value), so that a document gives
// the figure the text report gives (a float widened to double would show 0.10000000149011612 for
// 0.1); anything but a finite number as null.
nlohmann::json json_float(float value);

// The channels of `header` named in `names` (by exact name, in the order given), or all of them
// when `names` is empty: their column indices. Throws "No channel NAME in FILE".
std::vector<std::size_t> select_channels(const recording_header& header,
                                         const std::vector<std::string>& names,
                                         const std::string& file);

}  // namespace chanlog::cli
