// SPDX-License-Identifier: MIT
// The one failure type of the library. It carries the exact message line that the fail-fast
// operations print before they end the process (without its newline), what kind of failure it
// was, and, where a system call failed, its errno, so that a caller can add strerror if it wants.
// Nothing in the library prints or exits on its own: every other operation reports this way.
#pragma once

#include <stdexcept>
#include <string>

#include "chanlog/export.h"

namespace chanlog {

enum class error_kind {
  bad_file,          // a data file or counter file whose content is refused
  system,            // a system call failed; error_number() says why
  out_of_memory,     // memory ran out
  invalid_argument,  // the caller asked for what cannot be: counts, names or a call out of order
  mismatch,          // recordings that cannot be combined: rates, lengths or channels differ
  exists,            // a file that was to be created new is already there
};

// The kind as the bindings name it: "bad_file", "system", "out_of_memory", "invalid_argument",
// "mismatch", "exists".
CHANLOG_API const char* kind_name(error_kind kind) noexcept;

class CHANLOG_API error : public std::runtime_error {
 public:
  // `operation`, where given, is a string with static storage: see operation().
  error(const std::string& line, error_kind kind, int error_number = 0,
        const char* operation = nullptr)
      : std::runtime_error(line), kind_(kind), error_number_(error_number), operation_(operation) {}

  // Memory that ran out where nothing says which part of the work wanted it: "Out of memory.".
  static error out_of_memory() {
    error e("Out of memory.", error_kind::out_of_memory);
    e.unplaced_ = true;
    return e;
  }

  error_kind kind() const noexcept { return kind_; }
  // The errno of the system call that failed, or 0.
  int error_number() const noexcept { return error_number_; }
  // The classic operation that the fail-fast message of this failure begins with
  // ("malloc_chanlog_data: ..." for a record that could not be made, wherever that happened), or
  // nullptr. The line itself never carries it, so that the messages of the streaming API stand
  // alone.
  const char* operation() const noexcept { return operation_; }
  // Whether this came from out_of_memory(): the fail-fast boundary then names the operation that
  // was running, since the line names no part of the work.
  bool unplaced() const noexcept { return unplaced_; }

 private:
  error_kind kind_;
  int error_number_;
  const char* operation_;
  bool unplaced_ = false;
};

}  // namespace chanlog
