/*
 * Carries text through stdio to the two standard streams and turns floating-point values into
 * JSON. A write that print accepts may still sit in the buffer, so only flush_output shows whether
 * it could be delivered.
 */
#include "program/output.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "chanlog/error.h"
#include "program/number_text.h"

namespace chanlog::cli {

void print(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
    throw error("Couldn't write standard output.", error_kind::system, errno);
}

void print_json(const nlohmann::json& document) {
  print(document.dump(2) + "\n");
}

void flush_output() {
  // ferror also catches a failure that an earlier write left on the stream, even when this flush
  // has nothing to do.
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    throw error("Couldn't write standard output.", error_kind::system, errno);
}

void print_error(std::string_view line) {
  std::fflush(stdout);  // what was reported stands before the message
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
}

nlohmann::json json_number(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

nlohmann::json json_float(float value) {
  if (!std::isfinite(value)) return nullptr;
  std::string text = number_text(value);
  double widened = 0;
  // 0.1f gives the text "0.1", read back here as the double nearest 0.1.
  std::from_chars(text.data(), text.data() + text.size(), widened);
  return widened;
}

}  // namespace chanlog::cli
