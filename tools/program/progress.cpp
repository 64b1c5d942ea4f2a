/*
 * Counts finished work and redraws one terminal line from inside advance(), with no timer or
 * thread, so the bar moves only when the caller reports progress; the destructor wipes the line.
 */
#include "program/progress.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "program/number_text.h"

namespace chanlog::cli {
namespace {

constexpr auto progress_delay = std::chrono::seconds(1);
constexpr auto progress_interval = std::chrono::milliseconds(200);
constexpr int progress_width = 40;

}  // namespace

// A total of 0 turns the bar off, which keeps draw() from dividing by zero.
progress::progress(const context& shared, std::string label, std::uint64_t total,
                   progress_display display)
    : display_(std::move(display)),
      enabled_(!shared.quiet && total > 0 && ::isatty(::fileno(display_.stream)) == 1),
      label_(std::move(label)),
      total_(total),
      start_(display_.now()),
      last_draw_(start_) {}

progress::~progress() {
  if (!shown_) return;
  std::fputs("\r\033[K", display_.stream);
  std::fflush(display_.stream);
}

void progress::advance(std::uint64_t done_now) {
  done_ += done_now;
  if (!enabled_) return;
  auto now = display_.now();
  if (now - start_ < progress_delay || now - last_draw_ < progress_interval) return;
  last_draw_ = now;
  draw();
}

void progress::draw() {
  // Capped at 1 so that the padding below can't go negative when more is reported than the total.
  // With 3 of 8 done the share is 0.375: 15 marks of 40, and 37.5 cut to "37%".
  double share = std::min(1.0, double(done_) / double(total_));
  int filled = int(share * progress_width);
  std::string bar = "\r" + label_ + " [" + std::string(std::size_t(filled), '#') +
                    std::string(std::size_t(progress_width - filled), ' ') + "] " +
                    number_text(std::int64_t(share * 100)) + "%";
  std::fputs(bar.c_str(), display_.stream);
  std::fflush(display_.stream);
  shown_ = true;
}

}  // namespace chanlog::cli
