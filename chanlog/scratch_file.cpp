/*
 * Keeps bytes in a temporary file under TMPDIR or /tmp, reached through its descriptor alone.
 * Appends go to the tracked size_ and reads to a given offset, so neither depends on a shared file
 * position.
 */
#include "chanlog/scratch_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "chanlog/error.h"

namespace chanlog {
namespace {

std::string temporary_directory() {
  const char* tmpdir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return tmpdir && *tmpdir ? tmpdir : "/tmp";
}

}  // namespace

scratch_file::scratch_file() : directory_(temporary_directory()) {
  fd_ = ::open(directory_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ < 0) {  // a file system without unnamed files: a named one, unnamed at once
    std::string pattern = directory_ + "/.chanlog-scratch-XXXXXX";
    // mkostemp fills in the X's in place, and the unlink below needs the resulting name.
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) fail("Couldn't create a temporary file in ", errno);
    (void)::unlink(pattern.c_str());
  }
}

// The source is left with -1, so only one destructor closes the descriptor.
scratch_file::scratch_file(scratch_file&& other) noexcept
    : directory_(std::move(other.directory_)),
      fd_(std::exchange(other.fd_, -1)),
      size_(other.size_) {}

scratch_file::~scratch_file() {
  if (fd_ >= 0) (void)::close(fd_);  // nothing in it outlives the process
}

void scratch_file::fail(const std::string& what, int error_number) const {
  throw error(what + directory_ + ".", error_kind::system, error_number);
}

void scratch_file::append(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), off_t(size_));
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno, so it is reported as ENOSPC.
    if (n <= 0) fail("Couldn't write a temporary file in ", n < 0 ? errno : ENOSPC);
    size_ += std::uint64_t(n);
    bytes = bytes.subspan(std::size_t(n));
  }
}

std::size_t scratch_file::read_at(std::uint64_t offset, std::span<std::byte> bytes) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pread(fd_, bytes.data() + done, bytes.size() - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("Couldn't read a temporary file in ", errno);
    // The file ends here: reading 8 bytes at offset 6 of a 10-byte file returns 4.
    if (n == 0) break;
    done += std::size_t(n);
  }
  return done;
}

}  // namespace chanlog
