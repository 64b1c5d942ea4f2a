// The public boundary: the core reports failures by throwing chanlog::error; the public
// operations and the tools' main functions turn that into the one line on standard error and
// exit status -1 that callers rely on.
#pragma once

#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "chanlog/error.h"

namespace chanlog {

// Flushes standard output (so that what was listed stands before the message), writes `line`
// and a newline to standard error and ends the process with exit status -1.
[[noreturn]] void exit_with_message(std::string_view line);

template <class Operation>
decltype(auto) fail_fast(std::string_view operation_name, Operation&& operation) {
  try {
    return std::forward<Operation>(operation)();
  } catch (const error& failure) {
    exit_with_message(failure.what());
  } catch (const std::bad_alloc&) {
    exit_with_message(std::string(operation_name) + ": Out of memory.");
  }
}

// Flushes standard output; throws chanlog::error "Couldn't write standard output." when what was
// written to it could not be delivered (a full disk, a closed pipe).
void flush_stdout();

// Flushes standard output at the end of a successful run; a failed write ends the process like
// any other failure instead of passing for success.
void finish_stdout();

// Writes `text` to standard output; throws chanlog::error when that fails.
void write_stdout(std::string_view text);

}  // namespace chanlog
