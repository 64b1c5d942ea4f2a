// The progress bar of the program's subcommands, drawn on a pseudo-terminal of the test's and
// timed by a clock the test moves: when it is drawn and redrawn, what each frame says, and that
// it stays away from what is no terminal, from -q and from work of nothing.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "program/progress.h"

namespace {

using namespace std::chrono_literals;
using chanlog::cli::context;
using chanlog::cli::progress;
using chanlog::cli::progress_display;

// The bar writes to the terminal end, in raw mode so that its bytes arrive as written; the test
// reads them at the other end.
class pseudo_terminal {
 public:
  pseudo_terminal() {
    controller_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (controller_ < 0 || ::grantpt(controller_) != 0 || ::unlockpt(controller_) != 0)
      throw std::runtime_error("no pseudo-terminal");
    int fd = ::open(::ptsname(controller_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    if (fd < 0 || ::tcgetattr(fd, &raw) != 0) throw std::runtime_error("no pseudo-terminal");
    ::cfmakeraw(&raw);
    ::tcsetattr(fd, TCSANOW, &raw);
    terminal_ = ::fdopen(fd, "w");
  }
  ~pseudo_terminal() {
    std::fclose(terminal_);
    ::close(controller_);
  }
  pseudo_terminal(const pseudo_terminal&) = delete;
  pseudo_terminal& operator=(const pseudo_terminal&) = delete;

  std::FILE* terminal() const { return terminal_; }

  // What was written to the terminal so far. The kernel passes the bytes on a little later, so
  // an end mark is written after them and read up to.
  std::string written() {
    const std::string mark = "<end>";
    std::fputs(mark.c_str(), terminal_);
    std::fflush(terminal_);
    std::string text;
    pollfd wait{.fd = controller_, .events = POLLIN, .revents = 0};
    while (!text.ends_with(mark) && ::poll(&wait, 1, 10000) == 1) {
      char bytes[4096];
      ssize_t n = ::read(controller_, bytes, sizeof bytes);
      if (n <= 0) break;
      text.append(bytes, std::size_t(n));
    }
    EXPECT_TRUE(text.ends_with(mark)) << text;
    return text.substr(0, text.size() - std::min(text.size(), mark.size()));
  }

 private:
  int controller_ = -1;
  std::FILE* terminal_ = nullptr;
};

// A clock that stands still until the test moves it.
struct test_clock {
  std::chrono::steady_clock::time_point at{};
  progress_display on(std::FILE* stream) {
    return {stream, [this] { return at; }};
  }
};

// One frame of the bar: 40 columns, of which `percent` are filled.
std::string frame(const std::string& label, int percent) {
  return "\r" + label + " [" + std::string(std::size_t(percent * 40 / 100), '#') +
         std::string(std::size_t(40 - percent * 40 / 100), ' ') + "] " + std::to_string(percent) +
         "%";
}

// 2000 units of work, one a millisecond: nothing for the first second, then a frame every 200
// milliseconds (at 1000, 1200, ... 2000 units done), and the line cleared at the end.
void two_seconds_of_work(progress& bar, test_clock& clock) {
  for (int ms = 1; ms <= 2000; ++ms) {
    clock.at += 1ms;
    bar.advance(1);
  }
}

TEST(Progress, DrawnAfterASecondThenEvery200Milliseconds) {
  pseudo_terminal pty;
  test_clock clock;
  context shared;
  {
    progress bar(shared, "cut", 2000, clock.on(pty.terminal()));
    two_seconds_of_work(bar, clock);
  }
  std::string expected;
  for (int percent : {50, 60, 70, 80, 90, 100}) expected += frame("cut", percent);
  EXPECT_EQ(pty.written(), expected + "\r\033[K");

  // Work that comes in uneven pieces is drawn by the time since the last frame, not by a grid.
  {
    progress bar(shared, "cat", 100, clock.on(pty.terminal()));
    // At 999, 1000, 1150, 1350, 1500, 1549 and 1550 milliseconds: drawn at 1000, 1350, 1550.
    for (auto step : {999ms, 1ms, 150ms, 200ms, 150ms, 49ms, 1ms}) {
      clock.at += step;
      bar.advance(10);
    }
  }
  EXPECT_EQ(pty.written(), frame("cat", 20) + frame("cat", 40) + frame("cat", 70) + "\r\033[K");
}

TEST(Progress, NeverDrawnOnWhatIsNoTerminalNorUnderQuietNorForNoWork) {
  test_clock clock;
  context shared;
  {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    std::FILE* pipe_end = ::fdopen(ends[1], "w");
    {
      progress bar(shared, "cut", 2000, clock.on(pipe_end));
      two_seconds_of_work(bar, clock);
    }
    std::fclose(pipe_end);
    char byte;
    EXPECT_EQ(::read(ends[0], &byte, 1), 0);
    ::close(ends[0]);
  }
  pseudo_terminal pty;
  {
    context quiet;
    quiet.quiet = true;
    progress bar(quiet, "cut", 2000, clock.on(pty.terminal()));
    two_seconds_of_work(bar, clock);
  }
  {
    progress bar(shared, "cut", 0, clock.on(pty.terminal()));
    two_seconds_of_work(bar, clock);
  }
  EXPECT_EQ(pty.written(), "");
}

}  // namespace
