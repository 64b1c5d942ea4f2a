// -o/--output, the one option that says where a subcommand writes: a path, - for standard
// output, or what the subcommand does without it (the next run name for a data file; standard
// output or FILE.png for other files). An empty name names nothing and is a bad command line.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "chanlog/data_writer.h"
#include "chanlog/file_writer.h"
#include "chanlog/recording_header.h"

namespace chanlog::cli {

// Where a data-writing subcommand writes: -o PATH, -o - (standard output), or without -o the next
// run name from the counter file, created new (never over an existing file) and printed on
// standard output once written, so that `run=$(chanlog cut ...)` works.
class data_output {
 public:
  // `rates`: what the data file makes of a rate its header would not hold as it is; none for a
  // rate that comes from another data file.
  explicit data_output(rate_check rates = rate_check::exact) : rates_(rates) {}
  // With `round_rate_option`, the command takes --round-rate, which writes such a rate rounded.
  void add_to(CLI::App& command, bool round_rate_option = false);
  // Starts the file. A run number is taken only here, once the inputs have been read and
  // checked (the rate too), as the merge does, and only when standard output can take its name.
  data_writer start(const recording_header& header);
  // After the commit: names the run that was written, if one was, on standard output. Where that
  // cannot be written the run is removed again (its number stays taken) and the failure thrown.
  void announce() const;

 private:
  void check_rate(float rate) const;

  std::string path_;
  std::string run_;
  rate_check rates_;
  bool round_rate_option_ = false;
};

// Where a subcommand that writes another kind of file writes it.
class file_output {
 public:
  // `what` says what is written ("the PNG"). Without -o the file goes to standard output, or,
  // when `beside_suffix` is given, beside the input with that suffix (FILE.png).
  void add_to(CLI::App& command, std::string_view what, std::string_view beside_suffix = {});
  // The path written for `input` ("-": standard output). Throws CLI::ValidationError when only
  // -o could name it (standard input has no name to put a suffix to).
  std::string path_for(const std::string& input) const;
  // How messages name it: its path, or "standard output".
  std::string name_for(const std::string& input) const;
  // Starts the file, written complete or not at all; what was reported on standard output goes
  // before a file written there.
  file_writer start(const std::string& input) const;

 private:
  std::optional<std::string> path_;
  std::string suffix_;
};

}  // namespace chanlog::cli
