// The one failure type of the library's core. It carries the exact message line that the
// public operations print before they end the process, so the core itself never prints or exits
// and can be driven in-process by tests and the fuzzer.
#pragma once

#include <stdexcept>
#include <string>

namespace chanlog {

class error : public std::runtime_error {
 public:
  // `line` is the message without its final newline.
  explicit error(const std::string& line) : std::runtime_error(line) {}
};

}  // namespace chanlog
