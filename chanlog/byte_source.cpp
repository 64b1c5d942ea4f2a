#include "chanlog/byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "chanlog/error.h"
#include "chanlog/scratch_file.h"

namespace chanlog {
namespace {

// Passing over bytes that cannot be sought past means reading them; this much at a time.
constexpr std::size_t skip_buffer_bytes = 64 * 1024;
// What a spool copies through at a time.
constexpr std::size_t spool_buffer_bytes = 1 << 20;

std::uint64_t skip_by_reading(byte_source& source, std::uint64_t n) {
  std::vector<std::byte> discard(std::min<std::uint64_t>(n, skip_buffer_bytes));
  std::uint64_t done = 0;
  while (done < n) {
    std::size_t want = std::size_t(std::min<std::uint64_t>(n - done, discard.size()));
    std::size_t got = source.read_some(std::span(discard).first(want));
    if (got == 0) break;
    done += got;
  }
  return done;
}

ssize_t read_retrying(file_system& fs, int fd, void* bytes, std::size_t n) {
  ssize_t got;
  do got = fs.read(fd, bytes, n);
  while (got < 0 && errno == EINTR);
  return got;
}

// An unnamed temporary file, read back from its start once filled. Its descriptor's offset is
// where the next byte comes from, so that the kernel can copy from it as from any regular file.
class spool_file final : public byte_source {
 public:
  explicit spool_file(scratch_file file) : file_(std::move(file)), size_(file_.size()) {}

  std::size_t read_some(std::span<std::byte> buffer) override {
    ssize_t n =
        read_retrying(system_file_system(), file_.descriptor(), buffer.data(), buffer.size());
    if (n < 0) read_failure("temporary", errno);
    consumed_ += std::uint64_t(n);
    return std::size_t(n);
  }
  std::optional<std::uint64_t> bytes_left() const override { return size_ - consumed_; }
  std::uint64_t skip(std::uint64_t n) override {
    n = std::min(n, size_ - consumed_);
    if (::lseek(file_.descriptor(), off_t(n), SEEK_CUR) < 0) read_failure("temporary", errno);
    consumed_ += n;
    return n;
  }
  int copyable_descriptor() const override { return file_.descriptor(); }
  void moved_on(std::uint64_t n) override { consumed_ += n; }

 private:
  scratch_file file_;
  std::uint64_t size_;
  std::uint64_t consumed_ = 0;
};

}  // namespace

void read_failure(const std::string& name, int error_number) {
  throw error("Couldn't read " + name + " file.", error_kind::system, error_number);
}

std::uint64_t byte_source::skip(std::uint64_t n) {
  return skip_by_reading(*this, n);
}

std::size_t memory_source::read_some(std::span<std::byte> buffer) {
  std::size_t n = std::min(buffer.size(), bytes_.size());
  if (n) std::memcpy(buffer.data(), bytes_.data(), n);
  bytes_ = bytes_.subspan(n);
  return n;
}

std::uint64_t memory_source::skip(std::uint64_t n) {
  std::size_t k = std::size_t(std::min<std::uint64_t>(n, bytes_.size()));
  bytes_ = bytes_.subspan(k);
  return k;
}

file_source::file_source(const std::string& path, file_system& fs) : fs_(fs), name_(path) {
  fd_ = fs_.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY, 0);
  if (fd_ < 0) throw error("Couldn't open " + path + " file for read.", error_kind::system, errno);
  take_status(true);
}

file_source::file_source(int fd, const std::string& name, file_system& fs)
    : fs_(fs), name_(name), fd_(fd) {
  take_status(false);
}

void file_source::take_status(bool owned) {
  struct stat status;
  int failure = fs_.fstat(fd_, &status) != 0 ? errno : 0;
  // A directory opens on Linux but can never be a data file.
  if (failure == 0 && S_ISDIR(status.st_mode)) failure = EISDIR;
  if (failure != 0) {
    if (owned) fs_.close(fd_);
    throw error("Couldn't open " + name_ + " file for read.", error_kind::system, failure);
  }
  owned_ = owned;
  regular_ = S_ISREG(status.st_mode);
  identity_ = {status.st_dev, status.st_ino};
  if (!regular_) return;
  off_t start = owned ? 0 : fs_.lseek(fd_, 0, SEEK_CUR);
  if (start < 0) start = 0;
  size_ = status.st_size > start ? std::uint64_t(status.st_size - start) : 0;
  // Recordings are read once from start to end; let the kernel read ahead generously.
  (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

file_source::~file_source() {
  if (owned_) fs_.close(fd_);  // Read-only: nothing can be lost here.
}

std::size_t file_source::read_some(std::span<std::byte> buffer) {
  ssize_t n = read_retrying(fs_, fd_, buffer.data(), buffer.size());
  if (n < 0) read_failure(name_, errno);
  consumed_ += static_cast<std::uint64_t>(n);
  return static_cast<std::size_t>(n);
}

std::optional<std::uint64_t> file_source::bytes_left() const {
  if (!regular_) return std::nullopt;
  return size_ > consumed_ ? size_ - consumed_ : 0;
}

std::uint64_t file_source::skip(std::uint64_t n) {
  if (!regular_) return skip_by_reading(*this, n);
  n = std::min(n, *bytes_left());
  if (n > 0 && fs_.lseek(fd_, off_t(n), SEEK_CUR) < 0) read_failure(name_, errno);
  consumed_ += n;
  return n;
}

std::unique_ptr<byte_source> spool(byte_source& from, std::span<const std::byte> buffered,
                                   std::uint64_t bytes, const std::string& name) {
  // The temporary file's own failures are told as the copy's, which is what the caller asked for.
  auto copying = [&](auto&& step) {
    try {
      return step();
    } catch (const error& e) {
      if (e.kind() != error_kind::system) throw;
      throw error("Couldn't copy " + name + " to a temporary file.", error_kind::system,
                  e.error_number());
    }
  };
  scratch_file file = copying([] { return scratch_file(); });
  std::uint64_t copied = std::min<std::uint64_t>(buffered.size(), bytes);
  copying([&] { file.append(buffered.first(std::size_t(copied))); });
  std::vector<std::byte> buffer(std::min<std::uint64_t>(bytes - copied, spool_buffer_bytes));
  while (copied < bytes) {
    std::size_t want = std::size_t(std::min<std::uint64_t>(bytes - copied, buffer.size()));
    std::size_t got = from.read_some(std::span(buffer).first(want));
    if (got == 0) break;
    copying([&] { file.append(std::span(buffer).first(got)); });
    copied += got;
  }
  return std::make_unique<spool_file>(std::move(file));
}

}  // namespace chanlog
