/*
 * Sends text to standard output, throwing when a write fails, and ends the process with a message
 * once a failure is final.
 */
#include "chanlog/boundary.h"

#include <cstdio>
#include <cstdlib>

namespace chanlog {

void exit_with_message(std::string_view line) {
  std::fflush(stdout);
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  // A waiting parent sees 255, the low eight bits of -1.
  std::exit(-1);
}

void flush_stdout() {
  // The error flag outlasts an earlier failed write, which this flush alone could miss.
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    throw error("Couldn't write standard output.");
}

void finish_stdout() {
  fail_fast("finish_stdout", flush_stdout);
}

void write_stdout(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
    throw error("Couldn't write standard output.");
}

}  // namespace chanlog
