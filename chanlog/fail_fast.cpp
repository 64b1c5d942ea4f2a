/*
 * Turns failures into the one line printed before the process ends, and reports failed writes to
 * standard output as errors.
 */
#include "chanlog/fail_fast.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace chanlog {

void exit_with_message(std::string_view line) {
  // Flushed first, so that earlier output comes before the message where both go to the same
  // place.
  std::fflush(stdout);
  std::string text(line);
  text += '\n';
  // Text and newline go out in one call, which keeps the line together.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::exit(-1);
}

// The catch order matters: bad_alloc and length_error are also std::exception and would otherwise
// be caught there.
std::string failure_line(std::string_view operation_name, const std::exception_ptr& failure) {
  const std::string out_of_memory = std::string(operation_name) + ": Out of memory.";
  try {
    std::rethrow_exception(failure);
  } catch (const error& e) {
    // Memory that ran out deep inside is reported without saying where; the operation does.
    if (e.unplaced()) return out_of_memory;
    if (e.operation()) return std::string(e.operation()) + ": " + e.what();
    return e.what();
  } catch (const std::bad_alloc&) {
    return out_of_memory;
  } catch (const std::length_error&) {  // a size beyond what a container can hold
    return out_of_memory;
  } catch (const std::exception& e) {
    return std::string(operation_name) + ": " + e.what();
  } catch (...) {
    return std::string(operation_name) + ": Unexpected failure.";
  }
}

void flush_stdout() {
  // ferror also catches a write that failed earlier, which this flush alone may not report.
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    throw error("Couldn't write standard output.", error_kind::system, errno);
}

void finish_stdout() {
  fail_fast("finish_stdout", flush_stdout);
}

void write_stdout(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
    throw error("Couldn't write standard output.", error_kind::system, errno);
}

}  // namespace chanlog
