// Where the reader takes its bytes from: a file opened by path, or bytes already in memory (for
// tests and the fuzzer).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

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
};

class memory_source final : public byte_source {
 public:
  explicit memory_source(std::span<const std::byte> bytes) : bytes_(bytes) {}
  std::size_t read_some(std::span<std::byte> buffer) override;
  std::optional<std::uint64_t> bytes_left() const override { return bytes_.size(); }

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
  explicit file_source(const std::string& path);
  ~file_source() override;
  file_source(const file_source&) = delete;
  file_source& operator=(const file_source&) = delete;

  std::size_t read_some(std::span<std::byte> buffer) override;
  std::optional<std::uint64_t> bytes_left() const override;
  const file_identity& identity() const { return identity_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool regular_ = false;
  std::uint64_t size_ = 0;
  std::uint64_t consumed_ = 0;
  file_identity identity_;
};

}  // namespace chanlog
