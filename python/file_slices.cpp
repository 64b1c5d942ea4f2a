#include "file_slices.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "chanlog/data_reader.h"
#include "chanlog/error.h"
#include "chanlog/sample_bytes.h"

namespace chanlog::python {
namespace {

class descriptor {
 public:
  explicit descriptor(int fd) : fd_(fd) {}
  ~descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// O_NONBLOCK so that a FIFO named by mistake is refused at once instead of waiting for a writer;
// it changes nothing for a regular file.
descriptor open_for_read(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw error("Couldn't open " + path + " file for read.", error_kind::system, errno);
  return descriptor(fd);
}

struct stat status_of(const descriptor& file, const std::string& path) {
  struct stat status {};
  if (::fstat(file.get(), &status) != 0)
    throw error("Couldn't read " + path + " file.", error_kind::system, errno);
  return status;
}

file_identity identity_of(const struct stat& status) {
  return {.inode = std::uint64_t(status.st_ino),
          .size = std::int64_t(status.st_size),
          .modified_ns = std::int64_t(status.st_mtim.tv_sec) * 1'000'000'000 +
                         std::int64_t(status.st_mtim.tv_nsec)};
}

void check_identity(const descriptor& file, const std::string& path,
                    const file_identity& expected) {
  if (identity_of(status_of(file, path)) != expected)
    throw error(path + " changed after it was opened", error_kind::bad_file);
}

}  // namespace

described_file describe_file(const std::string& path) {
  descriptor file = open_for_read(path);
  // Taken before the text part is read, so that a change while it is read shows in the tasks.
  const struct stat status = status_of(file, path);
  if (!S_ISREG(status.st_mode))
    throw error("Not a regular file: " + path, error_kind::invalid_argument);
  auto input = data_reader::from_descriptor(file.get(), path);
  return {.header = input.header(),
          .block_offset = input.block_offset(),
          .identity = identity_of(status)};
}

void read_values_at(const std::string& path, const file_identity& expected, std::uint64_t offset,
                    std::span<float> values) {
  descriptor file = open_for_read(path);
  check_identity(file, path, expected);
  auto* bytes = reinterpret_cast<std::byte*>(values.data());
  const std::size_t size = values.size_bytes();
  for (std::size_t done = 0; done < size;) {
    ssize_t n = ::pread(file.get(), bytes + done, size - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw error("Couldn't read " + path + " file.", error_kind::system, errno);
    if (n == 0) throw error("Sample block too short reading " + path, error_kind::bad_file);
    done += std::size_t(n);
  }
  // A rewrite in place during the read would leave rows of both versions.
  check_identity(file, path, expected);
  decode_samples(std::span<const std::byte>(bytes, size), values);
}

}  // namespace chanlog::python
