/*
 * Builds throwaway directories and byte-exact files for tests, and starts child processes whose
 * output and ending can be checked. Both run and run_in_child make pipes, start a child, close
 * their own copies of the write ends and hand the read ends to collect, which drains them and then
 * reaps the child. The other route is spawn, which sends output to files and leaves the reaping to
 * a later wait_for. The two helpers for permission tests share one lookup of the user nobody.
 * Destructors swallow errors, since they must not throw.
 */
#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "chanlog/chanlog.h"

extern char** environ;

namespace test_support {
namespace fs = std::filesystem;

namespace {

// An empty TMPDIR counts as unset; otherwise the scratch directory would be made directly under
// the root.
std::string temporary_base() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

}  // namespace

scratch_dir::scratch_dir() : scratch_dir(temporary_base()) {}

std::string large_scratch_base() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp && *tmp) return tmp;
  return ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
}

scratch_dir::scratch_dir(const std::string& base) {
  // mkdtemp replaces the six X's in place, so it needs this writable string, which holds the real
  // path afterwards.
  std::string pattern = base + "/chanlog-test-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  // Unprivileged test programs must be able to reach the directory.
  ::chmod(path_.c_str(), 0755);
}

scratch_dir::~scratch_dir() {
  std::error_code ignored;
  // Restore write permission where a test took it away, so that everything can be removed.
  for (auto it = fs::recursive_directory_iterator(path_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // The iterator descends into a directory on the next increment, so its permissions must be
    // mended before that. is_directory follows symbolic links; without the second check, a link
    // could lead to permissions being changed outside the scratch directory.
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  // The walk yields only what lies below path_, so the directory itself needs its own call.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

std::vector<std::string> scratch_dir::entries_of(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order; sorting lets two listings be compared directly.
  std::sort(names.begin(), names.end());
  return names;
}

working_dir::working_dir(const std::string& dir) : previous_(fs::current_path().string()) {
  fs::current_path(dir);
}

working_dir::~working_dir() {
  std::error_code ignored;
  fs::current_path(previous_, ignored);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream bytes;
  // For an empty file this sets the failbit of bytes, not of in, and str() still returns an empty
  // string.
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  // Flushing here brings a failed write, such as on a full disk, to light; the stream's destructor
  // would hide it.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

bool exists(const std::string& path) {
  struct stat status;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return ::lstat(path.c_str(), &status) == 0;
}

// Worked out byte by byte, apart from the library's own conversion, so that a fault there shows.
std::string be_bytes(const std::vector<float>& values) {
  std::string bytes;
  bytes.reserve(values.size() * 4);
  for (float value : values) {
    // The bit pattern is kept exactly, so -0.0f keeps its sign: it gives 80 00 00 00, and 1.0f
    // (0x3f800000) gives 3f 80 00 00.
    auto bits = std::bit_cast<std::uint32_t>(value);
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(char((bits >> shift) & 0xff));
  }
  return bytes;
}

std::string data_file(const std::string& text, const std::vector<float>& values) {
  return text + be_bytes(values);
}

std::string example_bytes() {
  // The text takes 17 + 6 + 8 + 2 = 33 bytes and the six floats 24, which makes 57.
  return data_file(example_text, example_values);
}

std::unique_ptr<CHANLOG_DATA> example_record(const std::string& path) {
  auto record = malloc_chanlog_data(2, 3);
  record->filename = path;
  record->frequency = 100;
  record->names = {"pos", "vel"};
  record->units = {"m", "m/s"};
  // std::copy does not grow its target: data must already have room for the 2 x 3 samples.
  std::copy(example_values.begin(), example_values.end(), record->data.begin());
  return record;
}

namespace {

// Takes over both descriptors and closes each at its end of file. Both are watched together
// because a child blocked on one full pipe would never finish the other.
void drain(int out_fd, int err_fd, run_result& result) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buffer[65536];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up can arrive with bytes still in the pipe, so it leads to a read as well; only a
      // read of 0, or an error other than EINTR, ends a stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, std::size_t(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll ignores entries with a negative descriptor, so the finished stream no longer wakes
        // the loop.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

// Reads the child's standard output and error to their end, then waits for it.
run_result collect(pid_t pid, int out_fd, int err_fd) {
  run_result result;
  // Draining comes before waiting: a child with more output than a pipe holds cannot exit until
  // someone reads it. End of file needs every copy of the write ends closed, including those
  // inherited by the child's own children.
  drain(out_fd, err_fd, result);
  int status;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace

run_result run(const std::vector<std::string>& argv, const run_options& options) {
  int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
  // Close-on-exec leaves the child only the copies that dup2 puts on 0, 1 and 2. Otherwise it
  // would also hold the write end of its own input and never see that input end.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  if (options.input && ::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.input)
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  // A variable given here replaces the one inherited: getenv would find the first of two.
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=') + 1); };
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry = *e;
    // The compared name includes the equals sign, so A=1 replaces A=2 but leaves AB=2 alone.
    const bool replaced =
        std::any_of(options.extra_env.begin(), options.extra_env.end(),
                    [&](const std::string& extra) { return name_of(extra) == name_of(entry); });
    if (!replaced) env_strings.emplace_back(entry);
  }
  for (const auto& extra : options.extra_env) env_strings.push_back(extra);
  // Pointers are taken only once env_strings is complete, as a later push_back could move the
  // strings and leave them dangling.
  std::vector<char*> env;
  for (auto& e : env_strings) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> arg_pointers;
  for (auto& a : args) arg_pointers.push_back(a.data());
  arg_pointers.push_back(nullptr);

  pid_t pid;
  // posix_spawnp returns the error number itself, which is why strerror below gets spawned and not
  // errno.
  int spawned =
      ::posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, arg_pointers.data(), env.data());
  // The parent's copies of the write ends must go before collect runs, or its reads would never
  // reach end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // With the parent's read end closed, writing to a child that has already exited fails instead of
  // filling a pipe nobody reads.
  if (options.input) ::close(in_pipe[0]);
  if (spawned != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    if (options.input) ::close(in_pipe[1]);
    throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(spawned));
  }
  if (options.input) {
    // Inputs in tests are small enough for the pipe; a program that exits early is fine: the
    // write then fails, and the SIGPIPE it raises, which would end the test, is taken back.
    sigset_t pipe_signal, previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // While blocked, a SIGPIPE stays pending instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    (void)!::write(in_pipe[1], options.input->data(), options.input->size());
    const timespec no_wait{};
    // The zero timeout makes this return at once when nothing is pending. It must come before the
    // old mask is restored, which would deliver the signal.
    while (sigtimedwait(&pipe_signal, nullptr, &no_wait) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(in_pipe[1]);
  }
  // The input pipe is closed by now, so a child that reads to the end of its input can finish.
  return collect(pid, out_pipe[0], err_pipe[0]);
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = log.empty() ? "/dev/null" : log + ".out";
  const std::string err = log.empty() ? "/dev/null" : log + ".err";
  // File actions run in the order added, so a relative log path is resolved before the change to
  // cwd. The files are opened in the child.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  for (auto& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  pid_t pid;
  int spawned = ::posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

// Reaps the process, so it works once for each pid; a second call finds no such child and throws.
int wait_for(pid_t pid) {
  int status;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

run_result run_in_child(const std::function<void()>& body) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  // Text still buffered at the fork would be copied into the child and turn up in its captured
  // output.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    body();
    // exit flushes the child's stdio buffers into the pipes and keeps the child from returning
    // into the calling test.
    std::exit(0);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  return collect(pid, out_pipe[0], err_pipe[0]);
}

bool running_as_root() {
  return ::geteuid() == 0;
}

namespace {

std::optional<std::pair<uid_t, gid_t>> unprivileged_user() {
  passwd* user = ::getpwnam("nobody");
  if (!user) return std::nullopt;
  return std::pair{user->pw_uid, user->pw_gid};
}

}  // namespace

// An absent value means the test cannot be run unprivileged; an empty vector means that the
// program can be started as it is.
std::optional<std::vector<std::string>> unprivileged_prefix() {
  auto user = unprivileged_user();
  if (!user) return std::nullopt;
  if (!running_as_root()) return std::vector<std::string>{};  // already unprivileged
  if (::access("/usr/bin/setpriv", X_OK) != 0) return std::nullopt;
  // Clearing the supplementary groups drops access root's groups might still grant, and the final
  // -- keeps setpriv from reading the program's arguments as its own.
  return std::vector<std::string>{"/usr/bin/setpriv", "--reuid=" + std::to_string(user->first),
                                  "--regid=" + std::to_string(user->second), "--clear-groups",
                                  "--"};
}

void give_to_unprivileged(const std::string& path) {
  auto user = unprivileged_user();
  // Does nothing unless root; lchown changes a symbolic link itself, not its target.
  if (user && running_as_root()) (void)::lchown(path.c_str(), user->first, user->second);
}

std::uint64_t bytes_written(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  std::uint64_t value = 0;
  // Each line is a key and a number. If the file cannot be opened, the loop never runs and the
  // result is 0. wchar counts bytes passed to write calls, whether or not they have reached a
  // disk.
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

chanlog::error failure_of(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const chanlog::error& e) {
    return e;
  }
  // Records the failure without leaving the function, so a value still has to be returned.
  // Exceptions of other types pass through to the caller.
  ADD_FAILURE() << "no failure";
  return chanlog::error("", chanlog::error_kind::bad_file);
}

// The locale is process-wide and stays set on return, so a caller that needs the old one must
// restore it.
std::string enter_comma_locale(int category) {
  if (!std::setlocale(category, "de_DE.UTF-8")) {
    const char* locpath = std::getenv("LOCPATH");
    return std::string("the comma locale de_DE.UTF-8 is missing (LOCPATH=") +
           (locpath ? locpath : "unset") +
           "); the build makes it with localedef from Debian's locales package";
  }
  char probe[16];
  // Tests the effect and not just the name: a category that does not cover LC_NUMERIC would still
  // print 0.5 here and be reported.
  std::snprintf(probe, sizeof probe, "%.1f", 0.5);
  if (std::string(probe) != "0,5") return "de_DE.UTF-8 does not write a decimal comma";
  return "";
}

}  // namespace test_support
