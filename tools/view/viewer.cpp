#include "view/viewer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>

#include "chanlog/error.h"

extern char** environ;

namespace chanlog::view {
namespace {

constexpr long signal_poll_ns = 100'000'000;

// Blocks the stopping signals (and SIGPIPE, so that a client gone away is an error of a write,
// not the end of the process) in this thread and every thread started after it, for as long as
// it lives.
class blocked_signals {
 public:
  blocked_signals() {
    sigemptyset(&stopping_);
    sigaddset(&stopping_, SIGINT);
    sigaddset(&stopping_, SIGTERM);
    sigset_t all = stopping_;
    sigaddset(&all, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &all, &previous_);
  }
  ~blocked_signals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  blocked_signals(const blocked_signals&) = delete;
  blocked_signals& operator=(const blocked_signals&) = delete;
  const sigset_t& stopping() const { return stopping_; }

 private:
  sigset_t stopping_, previous_;
};

// The address opened by the desktop's opener, which returns at once; it is reaped by a thread
// of its own so that it leaves no zombie.
std::optional<std::thread> open_in_browser(const std::string& address) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(address.c_str()), nullptr};
  pid_t child = 0;
  int failed = posix_spawnp(&child, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    std::string line =
        "chanlog view: Couldn't start xdg-open: " + std::string(std::strerror(failed)) +
        "; open the address by hand\n";
    std::fputs(line.c_str(), stderr);
    return std::nullopt;
  }
  return std::thread([child] {
    int status;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  });
}

}  // namespace

void run_viewer(const server_options& options, bool open_browser,
                const std::function<void(const std::string& address)>& announce) {
  blocked_signals signals;
  server http(options);
  announce(http.address());
  std::optional<std::thread> opener;
  if (open_browser) opener = open_in_browser(http.address());

  std::atomic<bool> done{false};
  std::thread waiter([&] {
    const timespec poll{0, signal_poll_ns};
    while (!done) {
      int got = sigtimedwait(&signals.stopping(), nullptr, &poll);
      if (got == SIGINT || got == SIGTERM) {
        http.stop();
        return;
      }
    }
  });
  http.run();
  done = true;
  waiter.join();
  if (opener) opener->join();
}

}  // namespace chanlog::view
