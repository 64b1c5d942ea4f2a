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

class CHANLOG_API error : public std::runtime_error {
 public:
  error(const std::string& line, error_kind kind, int error_number = 0)
      : std::runtime_error(line), kind_(kind), error_number_(error_number) {}

  error_kind kind() const noexcept { return kind_; }
  // The errno of the system call that failed, or 0.
  int error_number() const noexcept { return error_number_; }

 private:
  error_kind kind_;
  int error_number_;
};

}  // namespace chanlog
