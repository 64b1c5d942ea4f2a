#include "chanlog/byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "chanlog/error.h"

namespace chanlog {

std::size_t memory_source::read_some(std::span<std::byte> buffer) {
  std::size_t n = std::min(buffer.size(), bytes_.size());
  if (n) std::memcpy(buffer.data(), bytes_.data(), n);
  bytes_ = bytes_.subspan(n);
  return n;
}

file_source::file_source(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  struct stat status;
  // A directory opens on Linux but can never be a data file.
  if (fd_ < 0 || ::fstat(fd_, &status) != 0 || S_ISDIR(status.st_mode)) {
    if (fd_ >= 0) ::close(fd_);
    throw error("Couldn't open " + path + " file for read.");
  }
  regular_ = S_ISREG(status.st_mode);
  size_ = regular_ ? static_cast<std::uint64_t>(status.st_size) : 0;
  identity_ = {status.st_dev, status.st_ino};
  // Recordings are read once from start to end; let the kernel read ahead generously.
  if (regular_) (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

file_source::~file_source() {
  if (fd_ >= 0) ::close(fd_);  // Read-only: nothing can be lost here.
}

std::size_t file_source::read_some(std::span<std::byte> buffer) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) {
      consumed_ += static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) throw error("Couldn't read " + path_ + " file.");
  }
}

std::optional<std::uint64_t> file_source::bytes_left() const {
  if (!regular_) return std::nullopt;
  return size_ > consumed_ ? size_ - consumed_ : 0;
}

}  // namespace chanlog
