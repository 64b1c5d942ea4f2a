// The data file format: a text part (header line, one line per channel, two newlines), then the
// samples row by row as big-endian binary32. The reader and the writer stream: the text part
// first, then the sample block in pieces of the caller's choosing, raw or as host floats, so that
// tools can copy recordings of any size in bounded memory. This is the one place that parses and
// checks the format; failures are thrown as chanlog::error with the message line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chanlog/byte_order.h"
#include "chanlog/byte_source.h"

namespace chanlog {

// Longest channel name or unit the reader accepts, in bytes.
inline constexpr std::size_t max_token_bytes = 999;

// The number of values of a record with these counts, or nothing when a count is negative or the
// product leaves the signed 32-bit range.
std::optional<std::int32_t> value_count(std::int64_t n_channels, std::int64_t n_points);

// A name or unit that the reader can give back: not empty and free of whitespace.
bool is_writable_token(std::string_view token);

struct header_line {
  std::int32_t n_channels = 0;
  std::int32_t n_points = 0;
  std::int32_t total_n_numbers = 0;  // the product of the counts, whatever the file said
  float frequency = 0;
};

class reader {
 public:
  // `name` is the path, for messages.
  reader(byte_source& source, std::string name);

  // The text part, in file order: the header line, then `n_channels` channels, then its end.
  header_line read_header_line();
  void read_channel(std::string& name, std::string& unit);
  // Consumes the three newlines that end the text part and, when the size of the input is known,
  // checks that the whole sample block is there.
  void end_text();

  // The sample block, in pieces of whole values or raw bytes, in file order; a piece beyond the
  // block is a caller error. Throws "Sample block too short reading <name>" when the input ends.
  void read_raw(std::span<std::byte> bytes);
  void read_values(std::span<float> values);
  std::uint64_t block_bytes_left() const { return block_left_; }
  // Whether end_text could check the block against the size of the input.
  bool block_size_checked() const { return block_size_checked_; }

  const std::string& name() const { return name_; }

 private:
  enum class stage { header_line, channels, text_end, samples };
  struct stream;  // the scanner's view of the buffer
  friend struct stream;

  int peek();
  void advance() { ++position_; }
  [[noreturn]] void header_error() const;
  [[noreturn]] void short_block() const;

  byte_source& source_;
  std::string name_;
  std::vector<std::byte> buffer_;
  std::size_t position_ = 0, end_ = 0;
  stage stage_ = stage::header_line;
  std::int32_t channels_left_ = 0;
  std::uint64_t block_left_ = 0;
  bool block_size_checked_ = false;
};

class byte_sink {
 public:
  virtual ~byte_sink() = default;
  // Writes all of `bytes` or throws chanlog::error.
  virtual void write(std::span<const std::byte> bytes) = 0;
};

class writer {
 public:
  explicit writer(byte_sink& sink) : sink_(sink) {}

  // The whole text part. `total_n_numbers` is written as given; the sample block that follows
  // holds n_channels x n_points values. Names and units must be writable tokens.
  void write_text(std::int32_t total_n_numbers, std::int32_t n_channels, std::int32_t n_points,
                  float frequency, std::span<const std::string> names,
                  std::span<const std::string> units);
  // The sample block in pieces, in file order: bytes already big-endian, or host floats.
  void write_raw(std::span<const std::byte> bytes);
  void write_values(std::span<const float> values);
  // Checks that the whole sample block has been written.
  void finish() const;

 private:
  byte_sink& sink_;
  std::uint64_t block_left_ = 0;
  std::vector<std::byte> swap_buffer_;
};

// A sink that keeps the bytes, for tests and the fuzzer.
class memory_sink final : public byte_sink {
 public:
  void write(std::span<const std::byte> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }
  const std::vector<std::byte>& bytes() const { return bytes_; }

 private:
  std::vector<std::byte> bytes_;
};

}  // namespace chanlog
