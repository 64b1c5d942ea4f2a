#include "program/outputs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "chanlog/error.h"
#include "chanlog/run_names.h"
#include "program/output.h"

namespace chanlog::cli {
namespace {

CLI::Validator names_something() {
  return CLI::Validator(
      [](std::string& text) { return text.empty() ? "an empty name names no file" : ""; }, "");
}

// A run whose name cannot be printed is a run nobody knows of: a caller that tries again makes a
// second one. Refused before its number is taken.
void check_standard_output() {
  int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY)
    throw error("Couldn't write standard output.", error_kind::system, flags < 0 ? errno : EBADF);
  flush_output();
}

}  // namespace

void data_output::add_to(CLI::App& command, bool round_rate_option) {
  command
      .add_option("-o,--output", path_,
                  "Where to write the data file (- for standard output); without it, the next "
                  "run name from the counter file last_data, which is then printed")
      ->type_name("OUT")
      ->check(names_something());
  if (!round_rate_option) return;
  round_rate_option_ = true;
  command.add_flag_callback(
      "--round-rate", [this] { rates_ = rate_check::rounded; },
      "Write a rate that the data file's header (six decimals) would not hold as it is as the "
      "header rounds it, instead of refusing it");
}

void data_output::check_rate(float rate) const {
  const std::string name = path_.empty() ? "a new run" : path_;
  try {
    (void)checked_rate(rate, rates_, name);
  } catch (const error& refused) {
    float held = header_rate(rate);
    if (!round_rate_option_ || !(held > 0) || !std::isfinite(rate)) throw;
    throw error(std::string(refused.what()) + " (--round-rate writes that)", refused.kind());
  }
}

data_writer data_output::start(const recording_header& header) {
  check_rate(header.frequency);
  const write_options options{.rate = rates_};
  if (!path_.empty()) {
    flush_output();  // anything reported so far goes before data written to standard output
    return data_writer::create(path_, header, options);
  }
  check_standard_output();
  run_ = next_run_name();
  return data_writer::create(run_, header, {.mode = write_mode::create_new, .rate = rates_});
}

void data_output::announce() const {
  if (run_.empty()) return;
  try {
    print(run_ + "\n");
    flush_output();
  } catch (const error&) {
    // Standard output that takes no bytes (a full disk, /dev/full) shows itself only now: the
    // run nobody will hear of goes again, so that a caller that tries again makes no duplicate.
    (void)::unlink(run_.c_str());
    throw;
  }
}

void file_output::add_to(CLI::App& command, std::string_view what, std::string_view beside_suffix) {
  suffix_ = beside_suffix;
  std::string otherwise = suffix_.empty() ? ", the default" : "; default FILE" + suffix_;
  command
      .add_option("-o,--output", path_,
                  "Where to write " + std::string(what) + " (- for standard output" + otherwise +
                      "), complete or not at all")
      ->type_name("OUT")
      ->check(names_something());
}

std::string file_output::path_for(const std::string& input) const {
  if (path_) return *path_;
  if (suffix_.empty()) return "-";
  if (input == "-")
    throw CLI::ValidationError("-o", "standard input has no name for " + suffix_ + ": give -o");
  return input + suffix_;
}

std::string file_output::name_for(const std::string& input) const {
  std::string path = path_for(input);
  return path == "-" ? "standard output" : path;
}

file_writer file_output::start(const std::string& input) const {
  // Also for a path that reaches standard output (/dev/stdout), written where it stands.
  flush_output();
  return file_writer::create(path_for(input));
}

}  // namespace chanlog::cli
