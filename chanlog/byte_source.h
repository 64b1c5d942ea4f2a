// Where the reader takes its bytes from: a file opened by path, a descriptor the caller opened,
// bytes already in memory, or an unnamed temporary file holding what came through a pipe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "chanlog/file_system.h"

namespace chanlog {

class byte_source {
 public:
  virtual ~byte_source() = default;
  // Reads up to `buffer.size()` bytes and returns how many; 0 only at the end of the input.
  // Throws chanlog::error when reading fails.
  virtual std::size_t read_some(std::span<std::byte> buffer) = 0;
  // The number of bytes still to come, when it is known in advance (regular files, memory), so
  // that a short sample block is found before memory is set aside for it.
  virtual std::optional<std::uint64_t> bytes_left() const = 0;
  // Passes over up to `n` bytes; returns how many, fewer only at the end of the input.
  virtual std::uint64_t skip(std::uint64_t n);
  // A regular file's descriptor at the position of the next byte, for the kernel to copy from
  // (then moved_on tells how far it got), or -1.
  virtual int copyable_descriptor() const { return -1; }
  virtual void moved_on(std::uint64_t) {}
};

class memory_source final : public byte_source {
 public:
  explicit memory_source(std::span<const std::byte> bytes) : bytes_(bytes) {}
  std::size_t read_some(std::span<std::byte> buffer) override;
  std::optional<std::uint64_t> bytes_left() const override { return bytes_.size(); }
  std::uint64_t skip(std::uint64_t n) override;

 private:
  std::span<const std::byte> bytes_;
};

// Identifies a file independently of the path it was reached by.
struct file_identity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const file_identity&) const = default;
};

class file_source final : public byte_source {
 public:
  // Opens `path` for reading; throws chanlog::error "Couldn't open <path> file for read.".
  explicit file_source(const std::string& path, file_system& fs = system_file_system());
  // Reads from `fd` as it stands, which stays open: it is the caller's. `name` is for messages.
  file_source(int fd, const std::string& name, file_system& fs = system_file_system());
  ~file_source() override;
  file_source(const file_source&) = delete;
  file_source& operator=(const file_source&) = delete;

  std::size_t read_some(std::span<std::byte> buffer) override;
  std::optional<std::uint64_t> bytes_left() const override;
  std::uint64_t skip(std::uint64_t n) override;
  int copyable_descriptor() const override { return regular_ ? fd_ : -1; }
  void moved_on(std::uint64_t n) override { consumed_ += n; }
  const file_identity& identity() const { return identity_; }
  int descriptor() const { return fd_; }
  // After the caller has put the descriptor back where reading started.
  void restart() { consumed_ = 0; }

 private:
  void take_status(bool owned);

  file_system& fs_;
  std::string name_;
  int fd_ = -1;
  bool owned_ = false;
  bool regular_ = false;
  std::uint64_t size_ = 0;      // of a regular file, from where reading started
  std::uint64_t consumed_ = 0;  // since then
  file_identity identity_;
};

// Throws "Couldn't read <name> file.".
[[noreturn]] void read_failure(const std::string& name, int error_number);

// Copies up to `bytes` bytes, the first of them `buffered` and the rest from `from`, into an
// unnamed temporary file (in $TMPDIR, or /tmp), and reads them back from there: an input of
// unknown size is then checked as a regular file is, in memory that stays bounded. Fewer bytes
// than asked for are there when `from` ended first. `name` is the input's, for messages.
std::unique_ptr<byte_source> spool(byte_source& from, std::span<const std::byte> buffered,
                                   std::uint64_t bytes, const std::string& name);

}  // namespace chanlog
