#include "chanlog/run_counter.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "chanlog/error.h"
#include "chanlog/number_text.h"

namespace chanlog {
namespace {

const std::string read_failure = std::string("Couldn't read ") + counter_file_name + " file.";
const std::string write_failure = std::string("Couldn't write ") + counter_file_name + " file.";
// Read and rewritten through one descriptor, so that the lock covers both: a file that cannot be
// both read and written is refused, since counting it as 0 would hand out old names again.
const std::string open_failure =
    std::string("Couldn't open ") + counter_file_name + " file for write.";

[[noreturn]] void fail(const std::string& line, int error_number) {
  throw error(line, error_kind::system, error_number);
}

// Byte-wise view of the counter file for the scanners.
class counter_stream {
 public:
  counter_stream(file_system& fs, int fd) : fs_(fs), fd_(fd) {}
  int peek() {
    if (position_ == end_) {
      if (at_end_) return -1;
      ssize_t n;
      do n = fs_.read(fd_, buffer_.data(), buffer_.size());
      while (n < 0 && errno == EINTR);
      if (n < 0) fail(read_failure, errno);
      position_ = 0;
      end_ = std::size_t(n);
      at_end_ = end_ == 0;
      if (at_end_) return -1;
    }
    return static_cast<unsigned char>(buffer_[position_]);
  }
  void advance() { ++position_; }

 private:
  file_system& fs_;
  int fd_;
  std::array<char, 512> buffer_;
  std::size_t position_ = 0, end_ = 0;
  bool at_end_ = false;
};

[[noreturn]] void bad_counter() {
  throw error(std::string("Bad run counter in ") + counter_file_name, error_kind::bad_file);
}

// The number in the counter file, read like scanf "%d" with whatever follows ignored; nothing for
// an empty or all-whitespace file, which counts like a missing one.
std::optional<std::int32_t> read_counter(file_system& fs, int fd) {
  counter_stream in(fs, fd);
  skip_space(in);
  if (in.peek() < 0) return std::nullopt;
  auto number = scan_int32(in);
  if (!number) bad_counter();
  return number;
}

void lock(file_system& fs, int fd, int operation) {
  while (fs.flock(fd, operation) != 0)
    if (errno != EINTR) fail(std::string("Couldn't lock ") + counter_file_name + " file.", errno);
}

// A FIFO or a device under the counter's name would block or count nothing.
bool is_regular_file(file_system& fs, int fd) {
  struct stat status;
  return fs.fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

// Puts back what a write that stopped after `written` bytes overwrote of the first `old_bytes`
// bytes of the file; nothing more can be done if that fails too.
void put_back(file_system& fs, int fd, const std::string& old, ssize_t old_bytes, ssize_t written) {
  if (written <= 0) return;
  if (fs.pwrite(fd, old.data(), std::size_t(std::min(written, old_bytes)), 0) < 0) return;
  if (written > old_bytes) (void)fs.ftruncate(fd, old_bytes);
}

// Closes the counter file on every path; the lock goes with it.
class counter_file {
 public:
  counter_file(file_system& fs, int fd) : fs_(fs), fd_(fd) {}
  ~counter_file() {
    if (fd_ >= 0) (void)fs_.close(fd_);
  }
  counter_file(const counter_file&) = delete;
  counter_file& operator=(const counter_file&) = delete;
  int fd() const { return fd_; }
  int close() { return fs_.close(std::exchange(fd_, -1)); }

 private:
  file_system& fs_;
  int fd_;
};

// As many links as the kernel follows before it gives up with ELOOP.
constexpr int max_link_depth = 40;

// The file that `path`, a symbolic link to nothing (or to another such link), names: what
// open(2) with O_CREAT would create through it. Nothing when `path` is no link, or the link
// cannot be read.
std::optional<std::string> dangling_target(file_system& fs, std::string path) {
  bool followed = false;
  for (int depth = 0; depth < max_link_depth; ++depth) {
    struct stat status;
    if (fs.lstat(path.c_str(), &status) != 0) return followed ? std::optional(path) : std::nullopt;
    if (!S_ISLNK(status.st_mode)) return std::nullopt;  // there is a file after all
    char link[PATH_MAX];
    ssize_t n = fs.readlink(path.c_str(), link, sizeof link);
    if (n < 0 || std::size_t(n) == sizeof link) return std::nullopt;
    std::string destination(link, std::size_t(n));
    auto slash = path.find_last_of('/');
    path = destination.starts_with('/') || slash == std::string::npos
               ? destination
               : path.substr(0, slash + 1) + destination;
    followed = true;
  }
  return std::nullopt;
}

struct opened_counter {
  int fd = -1;
  std::string created_in;  // the directory that got a new counter file, if one was made
};

std::string directory_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Opens the counter for reading and rewriting, creating it where there is none, as open(2)
// would: through a symbolic link to nothing, the file it names.
opened_counter open_for_rewrite(file_system& fs) {
  constexpr int flags = O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = fs.open(counter_file_name, flags, 0);
    if (fd >= 0 || errno != ENOENT) return {fd, {}};
    std::string path = counter_file_name;
    fd = fs.open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
    if (fd < 0 && errno == EEXIST) {
      // O_EXCL never follows a link, so a link to nothing is there, and is followed by hand.
      if (auto target = dangling_target(fs, path)) {
        path = *target;
        fd = fs.open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
      } else {
        errno = EEXIST;
      }
    }
    if (fd >= 0 || errno != EEXIST) return {fd, fd >= 0 ? directory_of(path) : std::string()};
    // Another process made it between the two opens: open that one.
  }
  return {-1, {}};
}

}  // namespace

std::string run_name(std::int32_t number) {
  std::string digits;
  append_decimal(digits, number < 0 ? -std::int64_t{number} : std::int64_t{number});
  std::string name = "d";
  if (number < 0) name += '-';
  // %05d pads to five characters in all, the sign included.
  std::size_t width = number < 0 ? 4 : 5;
  if (digits.size() < width) name.append(width - digits.size(), '0');
  return name + digits;
}

std::int32_t take_run_number(file_system& fs) {
  auto [fd, created_in] = open_for_rewrite(fs);
  if (fd < 0) fail(open_failure, errno);
  counter_file counter(fs, fd);
  if (!is_regular_file(fs, fd)) fail(open_failure, EINVAL);
  lock(fs, fd, LOCK_EX);
  std::int32_t number = read_counter(fs, fd).value_or(0);
  if (number == INT32_MAX) bad_counter();  // it has no next run
  std::string next;
  append_decimal(next, std::int64_t{number} + 1);
  next += '\n';
  // Rewritten in place: the new text is written over the old, then anything beyond it is cut.
  // A write that stops part way would mix old and new digits into an older number, so the bytes
  // it overwrote are put back; they fitted where the new ones did.
  std::string old(next.size(), '\0');
  ssize_t old_bytes = fs.pread(fd, old.data(), old.size(), 0);
  if (old_bytes < 0) fail(read_failure, errno);
  ssize_t written = fs.pwrite(fd, next.data(), next.size(), 0);
  if (written != ssize_t(next.size())) {
    int e = written < 0 ? errno : ENOSPC;
    put_back(fs, fd, old, old_bytes, written);
    fail(write_failure, e);
  }
  if (fs.ftruncate(fd, off_t(next.size())) != 0 || fs.fsync(fd) != 0 || counter.close() != 0)
    fail(write_failure, errno);
  if (!created_in.empty()) {
    // A new counter's name must be as durable as its content.
    int directory = fs.open(created_in.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (directory < 0) fail(write_failure, errno);
    counter_file dir(fs, directory);
    if (fs.fsync(directory) != 0 && errno != EINVAL) fail(write_failure, errno);
  }
  return number;
}

std::optional<std::int32_t> latest_run_number(file_system& fs) {
  int fd = fs.open(counter_file_name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  counter_file counter(fs, fd);
  if (!is_regular_file(fs, fd)) return std::nullopt;  // no counter that can be opened
  lock(fs, fd, LOCK_SH);
  auto number = read_counter(fs, fd);
  if (!number) return std::nullopt;
  if (*number == INT32_MIN) bad_counter();  // it has no previous run
  return *number - 1;
}

}  // namespace chanlog
