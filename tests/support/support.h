// Helpers shared by the tests: scratch directories, whole-file I/O, hand-made data files and
// running programs with their standard streams and exit status captured separately.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chanlog/chanlog.h"
#include "chanlog/error.h"

namespace test_support {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it at the end.
class scratch_dir {
 public:
  scratch_dir();
  // Under `base` instead, e.g. /dev/shm for large files that should not wait for a disk.
  explicit scratch_dir(const std::string& base);
  ~scratch_dir();
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Names in the directory, sorted, without . and ..
  std::vector<std::string> entries() const { return entries_of(path_); }
  static std::vector<std::string> entries_of(const std::string& directory);

 private:
  std::string path_;
};

// Where tests put large files: $TMPDIR when it is set, as for every scratch directory, otherwise
// /dev/shm where it can be written (so that a test measures the program and not the disk), else
// /tmp.
std::string large_scratch_base();

// Makes the current directory `dir` for the lifetime of the object.
class working_dir {
 public:
  explicit working_dir(const std::string& dir);
  ~working_dir();
  working_dir(const working_dir&) = delete;
  working_dir& operator=(const working_dir&) = delete;

 private:
  std::string previous_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool exists(const std::string& path);

// The big-endian bytes of `values`, as they stand in a sample block.
std::string be_bytes(const std::vector<float>& values);

// A data file: `text` (header and channel lines, then the caller's separator) plus samples.
std::string data_file(const std::string& text, const std::vector<float>& values);

// The example recording of the format's documentation: pos (m) and vel (m/s), three points at
// 100 samples per second; 57 bytes in a file.
// Inline, so that they are set up before any test file's own constants made from them.
inline const std::string example_text = "6 2 3 100.000000\npos m\nvel m/s\n\n\n";
inline const std::vector<float> example_values = {1.0f, -2.0f, 0.5f, 0.25f, 3.0f, -0.0f};
std::string example_bytes();
std::unique_ptr<CHANLOG_DATA> example_record(const std::string& path);

struct run_result {
  int exit_status = -1;  // 0-255, or -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

struct run_options {
  std::string cwd;                     // empty: the current directory
  std::vector<std::string> extra_env;  // NAME=value entries added to the environment
  std::optional<std::string> input;    // standard input; /dev/null when absent
};

// Runs `argv` (argv[0] a path) and waits for it.
run_result run(const std::vector<std::string>& argv, const run_options& options = {});

// Starts `argv` with its standard input on /dev/null and returns its process id. Standard output
// and error go to `log`.out and `log`.err, or to /dev/null when `log` is empty.
pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd = "",
            const std::string& log = "");
// Waits for a started process: its exit status (0-255), or -1 when killed by a signal.
int wait_for(pid_t pid);

// Runs `body` in a forked child with its standard output and error captured; the child ends
// with status 0 when `body` returns. For the fail-fast operations, which end the process.
run_result run_in_child(const std::function<void()>& body);

// The bytes a running process has written so far, as the kernel counts them (0 once it is gone).
std::uint64_t bytes_written(pid_t pid);

// The chanlog::error that `operation` throws; a test failure, and an empty error, when it throws
// none.
chanlog::error failure_of(const std::function<void()>& operation);

// The argv prefix that runs a program as an unprivileged user (nobody) through setpriv, or
// nothing when setpriv or that user is missing. Root passes every permission check, so
// permission tests run their program this way.
std::optional<std::vector<std::string>> unprivileged_prefix();
// Whether this process is root, where permission checks do not apply.
bool running_as_root();
// Hands `path` (and, for a directory, nothing below it) to the unprivileged user.
void give_to_unprivileged(const std::string& path);

// Switches `category` (LC_NUMERIC, LC_ALL, ...) to de_DE.UTF-8, which writes 0.5 as "0,5": the
// build makes that locale with localedef and the tests find it through LOCPATH. Returns why that
// failed, or an empty string.
std::string enter_comma_locale(int category);

}  // namespace test_support
