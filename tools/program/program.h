// The chanlog program's shell: its exit statuses, what its subcommands share while it runs, and
// the one place where a failure becomes a line on standard error. Subcommands are thin: each
// reads and writes through the library's public API and reports a failure by throwing
// chanlog::error (or CLI::ValidationError for a bad command line); run_program turns that into
// "chanlog SUBCOMMAND: message" with the system's reason where a system call failed, and a status.
#pragma once

#include <CLI/CLI.hpp>

#include <span>
#include <string>
#include <string_view>

#include "chanlog/error.h"

namespace chanlog::cli {

// The exit statuses of the chanlog program, as its --help and manual page give them.
enum exit_status : int {
  exit_success = 0,
  exit_different = 1,  // cmp: the recordings differ; ls: some file could not be read
  exit_usage = 2,      // a bad command line
  exit_failure = 255,  // anything else, with one line on standard error
};

// Shared by the subcommands of one run of the program.
class context {
 public:
  bool quiet = false;  // -q: no progress bar
  int status = exit_success;
  std::string command;  // the subcommand being run, for messages

  // "chanlog cut", or "chanlog" before a subcommand is known.
  std::string program_name() const;
  // A remark on standard error that is no failure ("chanlog import: FILE holds ...").
  void note(std::string_view line) const;
  // Reports `failure` on standard error as run_program would, and makes the exit status tell
  // of it, for subcommands that go on with other files after one fails.
  void report(const error& failure);
};

// The line for a failure: its message and, where a system call failed, the system's reason in
// place of the message's final full stop ("Couldn't open d7 file for read: Is a directory").
std::string failure_text(const error& failure);

// A subcommand adds itself to the program, its options bound to state it keeps, and runs from
// its callback.
using subcommand_adder = void (*)(CLI::App& program, context& shared);

// Runs the program with the given subcommands; returns its exit status.
int run_program(int argc, char** argv, std::span<const subcommand_adder> subcommands);

}  // namespace chanlog::cli
