// A progress bar on standard error, only when that is a terminal, not silenced by -q, and the
// work has taken longer than a second; it clears itself when done.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "program/program.h"

namespace chanlog::cli {

class progress {
 public:
  progress(const context& shared, std::string label, std::uint64_t total);
  ~progress();
  progress(const progress&) = delete;
  progress& operator=(const progress&) = delete;
  void advance(std::uint64_t done_now);

 private:
  void draw();

  bool enabled_;
  std::string label_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_, last_draw_;
};

}  // namespace chanlog::cli
