// SPDX-License-Identifier: MIT
// The fail-fast boundary, public for programs written in the style of the classic operations
// (merge-chanlog is one): the library reports failures by throwing chanlog::error; the classic
// operations (chanlog.h) and such programs turn that into the one line on standard error and
// exit status -1 that their callers rely on. Whatever else escapes ends the same way, never as
// an abort. A failure that belongs to a classic operation (error::operation()) is told with that
// operation's name before its line, as the classic messages are.
#pragma once

#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "chanlog/error.h"
#include "chanlog/export.h"

namespace chanlog {

// Flushes standard output (so that what was listed stands before the message), writes `line`
// and a newline to standard error and ends the process with exit status -1.
[[noreturn]] CHANLOG_API void exit_with_message(std::string_view line);

// The line for a failure that is not a chanlog::error, or one that names no operation.
CHANLOG_API std::string failure_line(std::string_view operation_name,
                                     const std::exception_ptr& failure);

template <class Operation>
decltype(auto) fail_fast(std::string_view operation_name, Operation&& operation) {
  try {
    return std::forward<Operation>(operation)();
  } catch (...) {
    exit_with_message(failure_line(operation_name, std::current_exception()));
  }
}

// Flushes standard output; throws chanlog::error "Couldn't write standard output." when what was
// written to it could not be delivered (a full disk, a closed pipe).
CHANLOG_API void flush_stdout();

// Flushes standard output at the end of a successful run; a failed write ends the process like
// any other failure instead of passing for success.
CHANLOG_API void finish_stdout();

// Writes `text` to standard output; throws chanlog::error when that fails.
CHANLOG_API void write_stdout(std::string_view text);

}  // namespace chanlog
