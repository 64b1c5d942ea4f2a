#include "chanlog/run_counter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "chanlog/chanlog.h"
#include "chanlog/error.h"
#include "chanlog/number_text.h"

char generated_file_name[10000];

namespace chanlog {
namespace {

// Byte-wise view of the counter file for the scanners.
class counter_stream {
 public:
  explicit counter_stream(int fd) : fd_(fd) {}
  int peek() {
    if (position_ == end_) {
      ssize_t n;
      do n = ::read(fd_, buffer_.data(), buffer_.size());
      while (n < 0 && errno == EINTR);
      if (n < 0) throw error(std::string("Couldn't read ") + counter_file_name + " file.");
      position_ = 0;
      end_ = std::size_t(n);
      if (end_ == 0) return -1;
    }
    return static_cast<unsigned char>(buffer_[position_]);
  }
  void advance() { ++position_; }

 private:
  int fd_;
  std::array<char, 512> buffer_;
  std::size_t position_ = 0, end_ = 0;
};

[[noreturn]] void bad_counter() {
  throw error(std::string("Bad run counter in ") + counter_file_name);
}

// The number in the counter file, read like scanf "%d" with whatever follows ignored; nothing for
// an empty or all-whitespace file, which counts like a missing one.
std::optional<std::int32_t> read_counter(int fd) {
  counter_stream in(fd);
  skip_space(in);
  if (in.peek() < 0) return std::nullopt;
  auto number = scan_int32(in);
  if (!number) bad_counter();
  return number;
}

void lock(int fd, int operation) {
  while (::flock(fd, operation) != 0)
    if (errno != EINTR) throw error(std::string("Couldn't lock ") + counter_file_name + " file.");
}

// A FIFO or a device under the counter's name would block or count nothing.
bool is_regular_file(int fd) {
  struct stat status;
  return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

// Puts back what a write that stopped after `written` bytes overwrote of the first `old_bytes`
// bytes of the file; nothing more can be done if that fails too.
void put_back(int fd, const std::string& old, ssize_t old_bytes, ssize_t written) {
  if (written <= 0) return;
  if (::pwrite(fd, old.data(), std::size_t(std::min(written, old_bytes)), 0) < 0) return;
  if (written > old_bytes && ::ftruncate(fd, old_bytes) != 0) return;
}

std::string keep_in_buffer(const std::string& name) {
  std::memcpy(generated_file_name, name.c_str(), name.size() + 1);
  return name;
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

std::string take_run_name(file_system& fs) {
  std::string write_failure = std::string("Couldn't write ") + counter_file_name + " file.";
  // Read and rewritten through one descriptor, so that the lock covers both: a file that cannot be
  // both read and written is refused, since counting it as 0 would hand out old names again.
  std::string open_failure = std::string("Couldn't open ") + counter_file_name + " file for write.";
  int fd = fs.open(counter_file_name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd < 0) throw error(open_failure);
  counter_file counter(fs, fd);
  if (!is_regular_file(fd)) throw error(open_failure);
  lock(fd, LOCK_EX);
  std::int32_t number = read_counter(fd).value_or(0);
  if (number == INT32_MAX) bad_counter();  // it has no next run
  std::string name = keep_in_buffer(run_name(number));
  std::string next;
  append_decimal(next, std::int64_t{number} + 1);
  next += '\n';
  // Rewritten in place: the new text is written over the old, then anything beyond it is cut.
  // A write that stops part way would mix old and new digits into an older number, so the bytes
  // it overwrote are put back; they fitted where the new ones did.
  std::string old(next.size(), '\0');
  ssize_t old_bytes = std::max<ssize_t>(0, ::pread(fd, old.data(), old.size(), 0));
  ssize_t written = fs.pwrite(fd, next.data(), next.size(), 0);
  if (written != ssize_t(next.size())) {
    put_back(fd, old, old_bytes, written);
    throw error(write_failure);
  }
  if (fs.ftruncate(fd, off_t(next.size())) != 0 || counter.close() != 0) throw error(write_failure);
  return name;
}

std::string latest_run_name() {
  int fd = ::open(counter_file_name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return run_name(0);
  counter_file counter(system_file_system(), fd);
  if (!is_regular_file(fd)) return run_name(0);  // no counter that can be opened
  lock(fd, LOCK_SH);
  auto number = read_counter(fd);
  if (!number) return run_name(0);
  if (*number == INT32_MIN) bad_counter();  // it has no previous run
  return keep_in_buffer(run_name(*number - 1));
}

}  // namespace chanlog
