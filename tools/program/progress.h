// A progress bar on standard error, only when that is a terminal, not silenced by -q, and the
// work has taken longer than a second; it clears itself when done.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "program/program.h"

namespace chanlog::cli {

// Where a bar is drawn and the clock it goes by: standard error and the steady clock, but for a
// test, which gives a terminal of its own and a clock it moves.
struct progress_display {
  std::FILE* stream = stderr;
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

class progress {
 public:
  // Drawn first a second after it starts, then again at most every 200 milliseconds.
  progress(const context& shared, std::string label, std::uint64_t total,
           progress_display display = {});
  ~progress();
  progress(const progress&) = delete;
  progress& operator=(const progress&) = delete;
  void advance(std::uint64_t done_now);

 private:
  void draw();

  progress_display display_;
  bool enabled_;
  std::string label_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_, last_draw_;
};

}  // namespace chanlog::cli
