#include "chanlog/format.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "chanlog/error.h"
#include "chanlog/number_text.h"
#include "chanlog/text_scan.h"

namespace chanlog {
namespace {

// Host floats are converted to big-endian in a reused buffer of this size and written per buffer.
constexpr std::size_t swap_buffer_bytes = 1 << 20;
// A copy that the kernel cannot make goes through a buffer of this size.
constexpr std::size_t copy_buffer_bytes = 1 << 20;

}  // namespace

void out_of_order(const char* what) {
  throw error(what, error_kind::invalid_argument);
}

error short_block_error(const std::string& name) {
  return error("Sample block too short reading " + name, error_kind::bad_file);
}

error long_block_error(const std::string& name) {
  return error("Sample block too long reading " + name, error_kind::bad_file);
}

std::optional<std::int32_t> value_count(std::int64_t n_channels, std::int64_t n_points) {
  if (n_channels < 0 || n_points < 0 || n_channels > INT32_MAX || n_points > INT32_MAX)
    return std::nullopt;
  std::int64_t product = n_channels * n_points;  // both below 2^31: no overflow in 64 bits
  if (product > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(product);
}

bool is_writable_token(std::string_view token) {
  return !token.empty() && token.size() <= max_token_bytes &&
         std::none_of(token.begin(), token.end(),
                      [](char c) { return is_space(static_cast<unsigned char>(c)); });
}

// --- reader ---

struct reader::stream {
  reader& r;
  int peek() { return r.peek(); }
  void advance() { r.advance(); }
};

// The text part is scanned through the buffer; the sample block bypasses it.
reader::reader(byte_source& source, std::string name, std::size_t buffer_bytes)
    : source_(&source), name_(std::move(name)), buffer_(buffer_bytes) {}

int reader::peek() {
  if (position_ == end_) {
    if (at_end_) return -1;
    end_ = source_->read_some(buffer_);
    position_ = 0;
    if (end_ == 0) {
      at_end_ = true;
      return -1;
    }
  }
  return static_cast<int>(static_cast<unsigned char>(buffer_[position_]));
}

void reader::header_error() const {
  throw error("Header error reading " + name_, error_kind::bad_file);
}

void reader::short_block() const {
  throw short_block_error(name_);
}

header_line reader::read_header_line() {
  if (stage_ != stage::header_line) out_of_order("The header line was read already.");
  stream in{*this};
  // The first field is checked like the others but not used: the counts define the record.
  auto announced_total = scan_int32(in);
  if (!announced_total) header_error();
  auto n_channels = scan_int32(in);
  if (!n_channels) header_error();
  auto n_points = scan_int32(in);
  if (!n_points) header_error();
  auto total = value_count(*n_channels, *n_points);
  if (!total) header_error();
  auto frequency_text = scan_float_text(in);
  if (!frequency_text) header_error();
  auto frequency = float_from_text(*frequency_text);
  if (!frequency) header_error();
  channels_left_ = *n_channels;
  block_left_ = std::uint64_t(*total) * value_bytes;
  stage_ = channels_left_ > 0 ? stage::channels : stage::text_end;
  return {*n_channels, *n_points, *total, *frequency};
}

void reader::append_token(std::string& to) {
  while (is_space(peek())) advance();
  std::size_t size = 0;
  while (peek() >= 0) {
    const char* from = reinterpret_cast<const char*>(buffer_.data()) + position_;
    const char* end = reinterpret_cast<const char*>(buffer_.data()) + end_;
    const char* stop = from;
    while (stop != end && !is_space(static_cast<unsigned char>(*stop))) ++stop;
    auto n = std::size_t(stop - from);
    if (n > max_token_bytes - size) header_error();
    to.append(from, n);
    size += n;
    position_ += n;
    text_bytes_ += n;
    if (stop != end) break;
  }
  if (size == 0) header_error();  // the input ended before the token
}

std::size_t reader::take_plain_lines(std::string& lines, std::size_t most) {
  // Bytes above the space are never whitespace; any other byte ends the quick scan, and the
  // general one decides.
  const char* start = reinterpret_cast<const char*>(buffer_.data()) + position_;
  const char* end = reinterpret_cast<const char*>(buffer_.data()) + end_;
  const char* at = start;
  std::size_t n = 0;
  for (; n < most && at != end && *at == '\n'; ++n) {
    const char* name = at + 1;
    const char* space = first_at_most_space(name, end);
    if (space == end || *space != ' ' || space == name) break;
    const char* unit = space + 1;
    const char* newline = first_at_most_space(unit, end);
    if (newline == end || *newline != '\n' || newline == unit) break;
    if (std::size_t(space - name) > max_token_bytes ||
        std::size_t(newline - unit) > max_token_bytes)
      break;
    at = newline;
  }
  if (n == 0) return 0;
  // Such lines already stand as the writer writes them. The newline after the last unit stays:
  // it may be the first of the three that end the text part.
  lines.append(start + 1, at + 1);
  auto taken = std::size_t(at - start);
  position_ += taken;
  text_bytes_ += taken;
  return n;
}

std::optional<std::uint64_t> reader::text_bytes_left() const {
  auto left = source_->bytes_left();
  if (!left) return std::nullopt;
  std::uint64_t all = *left + (end_ - position_);
  return all > block_left_ ? all - block_left_ : 0;
}

std::size_t reader::read_channel_lines(std::string& lines, std::size_t most) {
  if (stage_ != stage::channels) out_of_order("No channel is left to read.");
  most = std::min(most, std::size_t(channels_left_));
  if (most == 0) return 0;
  // Most lists stand as the writer writes them, each line "name unit" after the newline that
  // ends the line before, and those are taken as they stand, as many as the buffer holds; a
  // list of many channels is most of what a merge of short recordings reads.
  std::size_t n = take_plain_lines(lines, most);
  if (n == 0) {
    append_token(lines);
    lines += ' ';
    append_token(lines);
    lines += '\n';
    n = 1;
  }
  channels_left_ -= std::int32_t(n);
  if (channels_left_ == 0) stage_ = stage::text_end;
  return n;
}

void reader::end_text(bool spool_unknown) {
  if (stage_ != stage::text_end) out_of_order("The text part was not read up to its end.");
  // Exactly three newlines: anything else (a carriage return, a trailing space) would shift every
  // sample.
  for (int i = 0; i < 3; ++i) {
    if (peek() != '\n') header_error();
    advance();
  }
  stage_ = stage::samples;
  auto left = source_->bytes_left();
  if (!left && spool_unknown && block_left_ > 0) {
    auto buffered = std::span(buffer_).subspan(position_, end_ - position_);
    spool_ = spool(*source_, buffered, block_left_, name_);
    source_ = spool_.get();
    position_ = end_ = 0;
    left = source_->bytes_left();
  }
  if (left) {
    block_size_checked_ = true;
    if (*left + (end_ - position_) < block_left_) short_block();
  }
}

void reader::read_raw(std::span<std::byte> bytes) {
  if (stage_ != stage::samples || bytes.size() > block_left_)
    out_of_order("A read goes beyond the sample block.");
  std::size_t buffered = std::min(bytes.size(), end_ - position_);
  if (buffered) std::memcpy(bytes.data(), buffer_.data() + position_, buffered);
  position_ += buffered;
  for (std::size_t done = buffered; done < bytes.size();) {
    std::size_t n = at_end_ ? 0 : source_->read_some(bytes.subspan(done));
    if (n == 0) {
      at_end_ = true;
      short_block();
    }
    done += n;
  }
  block_left_ -= bytes.size();
}

void reader::read_values(std::span<float> values) {
  read_raw(std::as_writable_bytes(values));
  swap_be32_in_place(values.data(), values.size());
}

void reader::skip_raw(std::uint64_t bytes) {
  if (stage_ != stage::samples || bytes > block_left_)
    out_of_order("A skip goes beyond the sample block.");
  std::size_t buffered = std::size_t(std::min<std::uint64_t>(bytes, end_ - position_));
  position_ += buffered;
  std::uint64_t rest = bytes - buffered;
  if (rest > 0 && (at_end_ || source_->skip(rest) != rest)) {
    at_end_ = true;
    short_block();
  }
  block_left_ -= bytes;
}

std::span<const std::byte> reader::take_buffered(std::uint64_t max) {
  if (stage_ != stage::samples || max > block_left_)
    out_of_order("A copy goes beyond the sample block.");
  std::size_t n = std::size_t(std::min<std::uint64_t>(max, end_ - position_));
  auto taken = std::span<const std::byte>(buffer_).subspan(position_, n);
  position_ += n;
  block_left_ -= n;
  return taken;
}

std::optional<file_range> reader::positional_block() const {
  if (stage_ != stage::samples) out_of_order("The text part was not read up to its end.");
  int fd = source_->copyable_descriptor();
  if (fd < 0) return std::nullopt;
  // The source has read up to its file position; what of that is still in the buffer comes
  // next.
  off_t position = ::lseek(fd, 0, SEEK_CUR);
  if (position < 0 || std::uint64_t(position) < end_ - position_) return std::nullopt;
  return file_range{fd, std::uint64_t(position) - (end_ - position_)};
}

int reader::copyable_descriptor() const {
  // Only once the buffer is drained does the descriptor stand at the next byte of the block.
  return position_ == end_ && stage_ == stage::samples ? source_->copyable_descriptor() : -1;
}

void reader::moved_on(std::uint64_t bytes) {
  source_->moved_on(bytes);
  block_left_ -= bytes;
}

// --- writer ---

namespace {

std::string header_text(const header_line& line) {
  std::string text;
  append_decimal(text, line.total_n_numbers);
  text += ' ';
  append_decimal(text, line.n_channels);
  text += ' ';
  append_decimal(text, line.n_points);
  text += ' ';
  append_fixed6(text, line.frequency);
  text += '\n';
  return text;
}

}  // namespace

template <class Channel>
void writer::write_text(const header_line& line, std::size_t n_channels, Channel channel_at) {
  if (text_written_) out_of_order("The text part was written already.");
  auto values = value_count(line.n_channels, line.n_points);
  if (!values || n_channels != std::size_t(line.n_channels))
    out_of_order("The counts do not match the channel list.");
  std::string text = header_text(line);
  for (std::size_t i = 0; i < n_channels; ++i) {
    auto [name, unit] = channel_at(i);
    text += name;
    text += ' ';
    text += unit;
    text += '\n';
  }
  text += "\n\n";
  sink_.write(std::as_bytes(std::span(text)));
  block_left_ = std::uint64_t(*values) * value_bytes;
  text_bytes_ = text.size();
  text_written_ = true;
}

void writer::write_text(const header_line& line, std::size_t n_channels,
                        std::string_view first_lines, std::string_view second_lines) {
  if (text_written_) out_of_order("The text part was written already.");
  auto values = value_count(line.n_channels, line.n_points);
  if (!values || n_channels != std::size_t(line.n_channels))
    out_of_order("The counts do not match the channel list.");
  // Channel lists of many channels are written where they stand rather than copied together.
  std::string head = header_text(line);
  const std::string_view end = "\n\n";
  for (std::string_view piece : {std::string_view(head), first_lines, second_lines, end}) {
    if (!piece.empty()) sink_.write(std::as_bytes(std::span(piece)));
    text_bytes_ += piece.size();
  }
  block_left_ = std::uint64_t(*values) * value_bytes;
  text_written_ = true;
}

void writer::write_text(const header_line& line, std::span<const std::string> names,
                        std::span<const std::string> units) {
  if (units.size() != names.size()) out_of_order("The counts do not match the channel list.");
  write_text(line, names.size(), [&](std::size_t i) {
    return std::pair<std::string_view, std::string_view>(names[i], units[i]);
  });
}

void writer::write_text(const header_line& line, std::span<const channel> channels) {
  write_text(line, channels.size(), [&](std::size_t i) {
    return std::pair<std::string_view, std::string_view>(channels[i].name, channels[i].unit);
  });
}

void writer::write_raw(std::span<const std::byte> bytes) {
  if (!text_written_ || bytes.size() > block_left_)
    out_of_order("More samples are written than the header announced.");
  if (!bytes.empty()) sink_.write(bytes);
  block_left_ -= bytes.size();
}

void writer::write_values(std::span<const float> values) {
  if (!text_written_ || values.size_bytes() > block_left_)
    out_of_order("More samples are written than the header announced.");
  constexpr std::size_t values_per_buffer = swap_buffer_bytes / value_bytes;
  std::size_t wanted = std::min(values.size(), values_per_buffer) * value_bytes;
  if (swap_buffer_.size() < wanted) swap_buffer_.resize(wanted);
  while (!values.empty()) {
    std::size_t n = std::min(values.size(), values_per_buffer);
    copy_swap_be32(values.data(), swap_buffer_.data(), n);
    sink_.write(std::span(swap_buffer_).first(n * value_bytes));
    block_left_ -= n * value_bytes;
    values = values.subspan(n);
  }
}

void writer::copy_raw(reader& from, std::uint64_t bytes) {
  if (!text_written_ || bytes > block_left_)
    out_of_order("More samples are written than the header announced.");
  if (bytes > from.block_bytes_left()) out_of_order("A copy goes beyond the sample block.");
  auto buffered = from.take_buffered(bytes);
  write_raw(buffered);
  std::uint64_t left = bytes - buffered.size();
  // The rest by the kernel, without passing through this process, where both ends allow it.
  for (int fd; left > 0 && (fd = from.copyable_descriptor()) >= 0;) {
    std::uint64_t n = sink_.copy_from(fd, left);
    if (n == 0) break;  // not possible here, or the input ended early: read_raw will tell
    from.moved_on(n);
    block_left_ -= n;
    left -= n;
  }
  if (left == 0) return;
  std::vector<std::byte> buffer(std::size_t(std::min<std::uint64_t>(left, copy_buffer_bytes)));
  while (left > 0) {
    auto piece = std::span(buffer).first(std::size_t(std::min<std::uint64_t>(left, buffer.size())));
    from.read_raw(piece);
    write_raw(piece);
    left -= piece.size();
  }
}

void writer::count_written(std::uint64_t bytes) {
  if (!text_written_ || bytes > block_left_)
    out_of_order("More samples are written than the header announced.");
  block_left_ -= bytes;
}

void writer::finish() const {
  if (block_left_ != 0) out_of_order("The sample block is incomplete.");
}

}  // namespace chanlog
