// The data file format: a text part (header line, one line per channel, two newlines), then the
// samples row by row as big-endian binary32. The reader and the writer stream: the text part
// first, then the sample block in pieces of the caller's choosing, raw or as host floats, so that
// tools can copy recordings of any size in bounded memory. This is the one place that parses and
// checks the format; failures are thrown as chanlog::error with the message line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chanlog/byte_order.h"
#include "chanlog/byte_source.h"
#include "chanlog/error.h"
#include "chanlog/recording_header.h"

namespace chanlog {

// Longest channel name or unit the reader accepts, in bytes.
inline constexpr std::size_t max_token_bytes = 999;

// The number of values of a record with these counts, or nothing when a count is negative or the
// product leaves the signed 32-bit range.
std::optional<std::int32_t> value_count(std::int64_t n_channels, std::int64_t n_points);

// A name or unit that the reader can give back: not empty, free of whitespace and not longer
// than the reader accepts.
bool is_writable_token(std::string_view token);

// A call that the reader's or writer's order does not allow: a fault of the caller.
[[noreturn]] void out_of_order(const char* what);

// A file whose sample block is not as long as its text part announces: "Sample block too short
// reading <name>", or "Sample block too long reading <name>" where bytes follow it.
error short_block_error(const std::string& name);
error long_block_error(const std::string& name);

struct header_line {
  std::int32_t n_channels = 0;
  std::int32_t n_points = 0;
  std::int32_t total_n_numbers = 0;  // the product of the counts, whatever the file said
  float frequency = 0;
};

// Where the rest of a sample block lies in a file that can be read at any offset.
struct file_range {
  int fd = -1;
  std::uint64_t offset = 0;
};

class reader {
 public:
  // The text part is scanned through a buffer of this many bytes, by default.
  static constexpr std::size_t default_buffer_bytes = 64 * 1024;

  // `name` is the path, for messages. A smaller buffer suits a caller that reads only the text
  // parts of many small files.
  reader(byte_source& source, std::string name, std::size_t buffer_bytes = default_buffer_bytes);

  // The text part, in file order: the header line, then `n_channels` channels, then its end.
  header_line read_header_line();
  // At least one and up to `most` channels, appended to `lines` as the writer writes them,
  // "name unit\n" each; returns how many.
  std::size_t read_channel_lines(std::string& lines, std::size_t most);
  // Once the header line is read: at most how many bytes of text are left before the sample
  // block, where the size of the input is known.
  std::optional<std::uint64_t> text_bytes_left() const;
  // Consumes the three newlines that end the text part and, when the size of the input is known,
  // checks that the whole sample block is there. When it is not known and `spool_unknown` is
  // set, the block is first copied to an unnamed temporary file and checked there.
  void end_text(bool spool_unknown = false);

  // The sample block, in pieces of whole values or raw bytes, in file order; a piece beyond the
  // block is a caller error. Throws "Sample block too short reading <name>" when the input ends.
  void read_raw(std::span<std::byte> bytes);
  void read_values(std::span<float> values);
  void skip_raw(std::uint64_t bytes);
  std::uint64_t block_bytes_left() const { return block_left_; }
  // Whether end_text could check the block against the size of the input.
  bool block_size_checked() const { return block_size_checked_; }
  // Bytes of the text part: where the sample block starts in the input.
  std::uint64_t text_bytes() const { return text_bytes_; }
  const std::string& name() const { return name_; }

  // Once the text part is read: the file and offset where the rest of the block can be read with
  // pread, also by several threads at once, or nothing for an input that is neither a regular
  // file nor spooled to one. Reading there does not move this reader on.
  std::optional<file_range> positional_block() const;

  // For a copy by the kernel: takes up to `max` bytes of the block that have already been read
  // into the buffer, then gives the source's descriptor (or -1), to be followed by moved_on.
  std::span<const std::byte> take_buffered(std::uint64_t max);
  int copyable_descriptor() const;
  void moved_on(std::uint64_t bytes);

 private:
  enum class stage { header_line, channels, text_end, samples };
  struct stream;  // the scanner's view of the buffer
  friend struct stream;

  int peek();
  void append_token(std::string& to);
  std::size_t take_plain_lines(std::string& lines, std::size_t most);
  void advance() {
    ++position_;
    ++text_bytes_;
  }
  [[noreturn]] void header_error() const;
  [[noreturn]] void short_block() const;

  byte_source* source_;
  std::unique_ptr<byte_source> spool_;
  std::string name_;
  std::vector<std::byte> buffer_;
  std::size_t position_ = 0, end_ = 0;
  bool at_end_ = false;  // asked once, the input said it ended: not asked again
  stage stage_ = stage::header_line;
  std::int32_t channels_left_ = 0;
  std::uint64_t block_left_ = 0;
  std::uint64_t text_bytes_ = 0;
  bool block_size_checked_ = false;
};

class byte_sink {
 public:
  virtual ~byte_sink() = default;
  // Writes all of `bytes` or throws chanlog::error.
  virtual void write(std::span<const std::byte> bytes) = 0;
  // Has the kernel copy up to `n` bytes from the regular file `fd`, from where it stands;
  // returns how many it copied, 0 where such a copy cannot be made (then write is used).
  virtual std::uint64_t copy_from(int /*fd*/, std::uint64_t /*n*/) { return 0; }
};

class writer {
 public:
  explicit writer(byte_sink& sink) : sink_(sink) {}

  // The whole text part. `line.total_n_numbers` is written as given; the sample block that
  // follows holds n_channels x n_points values. Names and units must be writable tokens.
  void write_text(const header_line& line, std::span<const std::string> names,
                  std::span<const std::string> units);
  void write_text(const header_line& line, std::span<const channel> channels);
  // With the channel lines already written out as the text part holds them, "name unit\n" each.
  void write_text(const header_line& line, std::size_t n_channels, std::string_view first_lines,
                  std::string_view second_lines);
  // Bytes of the text part written, where the sample block starts.
  std::uint64_t text_bytes() const { return text_bytes_; }
  // The sample block in pieces, in file order: bytes already big-endian, or host floats.
  void write_raw(std::span<const std::byte> bytes);
  void write_values(std::span<const float> values);
  // Copies `bytes` of the sample block from `from` as they stand, by the kernel where it can.
  void copy_raw(reader& from, std::uint64_t bytes);
  // Counts `bytes` of the sample block as written by other means, straight to the sink's file.
  void count_written(std::uint64_t bytes);
  std::uint64_t block_bytes_left() const { return block_left_; }
  // Checks that the whole sample block has been written.
  void finish() const;

 private:
  template <class Channel>
  void write_text(const header_line& line, std::size_t n_channels, Channel channel_at);

  byte_sink& sink_;
  std::uint64_t block_left_ = 0;
  std::uint64_t text_bytes_ = 0;
  bool text_written_ = false;
  std::vector<std::byte> swap_buffer_;
};

}  // namespace chanlog
