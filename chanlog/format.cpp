#include "chanlog/format.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "chanlog/error.h"
#include "chanlog/number_text.h"

namespace chanlog {
namespace {

// The text part is scanned through this buffer; the sample block bypasses it.
constexpr std::size_t read_buffer_bytes = 64 * 1024;
// Host floats are converted to big-endian in a reused buffer of this size and written per buffer.
constexpr std::size_t swap_buffer_bytes = 1 << 20;

}  // namespace

std::optional<std::int32_t> value_count(std::int64_t n_channels, std::int64_t n_points) {
  if (n_channels < 0 || n_points < 0 || n_channels > INT32_MAX || n_points > INT32_MAX)
    return std::nullopt;
  std::int64_t product = n_channels * n_points;  // both below 2^31: no overflow in 64 bits
  if (product > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(product);
}

bool is_writable_token(std::string_view token) {
  return !token.empty() && std::none_of(token.begin(), token.end(), [](char c) {
    return is_space(static_cast<unsigned char>(c));
  });
}

// --- reader ---

struct reader::stream {
  reader& r;
  int peek() { return r.peek(); }
  void advance() { r.advance(); }
};

reader::reader(byte_source& source, std::string name)
    : source_(source), name_(std::move(name)), buffer_(read_buffer_bytes) {}

int reader::peek() {
  if (position_ == end_) {
    end_ = source_.read_some(buffer_);
    position_ = 0;
    if (end_ == 0) return -1;
  }
  return static_cast<int>(static_cast<unsigned char>(buffer_[position_]));
}

void reader::header_error() const {
  throw error("Header error reading " + name_);
}

void reader::short_block() const {
  throw error("Sample block too short reading " + name_);
}

header_line reader::read_header_line() {
  if (stage_ != stage::header_line) throw std::logic_error("reader: header line read twice");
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

void reader::read_channel(std::string& name, std::string& unit) {
  if (stage_ != stage::channels) throw std::logic_error("reader: no channel left to read");
  stream in{*this};
  for (std::string* token : {&name, &unit}) {
    token->clear();
    skip_space(in);
    for (int c = peek(); c >= 0 && !is_space(c); advance(), c = peek()) {
      if (token->size() == max_token_bytes) header_error();
      token->push_back(static_cast<char>(c));
    }
    if (token->empty()) header_error();  // the input ended before the token
  }
  if (--channels_left_ == 0) stage_ = stage::text_end;
}

void reader::end_text() {
  if (stage_ != stage::text_end) throw std::logic_error("reader: text part not read up to its end");
  // Exactly three newlines: anything else (a carriage return, a trailing space) would shift every
  // sample.
  for (int i = 0; i < 3; ++i) {
    if (peek() != '\n') header_error();
    advance();
  }
  stage_ = stage::samples;
  if (auto left = source_.bytes_left()) {
    block_size_checked_ = true;
    if (*left + (end_ - position_) < block_left_) short_block();
  }
}

void reader::read_raw(std::span<std::byte> bytes) {
  if (stage_ != stage::samples || bytes.size() > block_left_)
    throw std::logic_error("reader: read outside the sample block");
  std::size_t buffered = std::min(bytes.size(), end_ - position_);
  if (buffered) std::memcpy(bytes.data(), buffer_.data() + position_, buffered);
  position_ += buffered;
  for (std::size_t done = buffered; done < bytes.size();) {
    std::size_t n = source_.read_some(bytes.subspan(done));
    if (n == 0) short_block();
    done += n;
  }
  block_left_ -= bytes.size();
}

void reader::read_values(std::span<float> values) {
  read_raw(std::as_writable_bytes(values));
  swap_be32_in_place(values.data(), values.size());
}

// --- writer ---

void writer::write_text(std::int32_t total_n_numbers, std::int32_t n_channels,
                        std::int32_t n_points, float frequency, std::span<const std::string> names,
                        std::span<const std::string> units) {
  auto values = value_count(n_channels, n_points);
  if (!values || names.size() != std::size_t(n_channels) || units.size() != names.size())
    throw std::logic_error("writer: counts do not match the channel list");
  std::string text;
  append_decimal(text, total_n_numbers);
  text += ' ';
  append_decimal(text, n_channels);
  text += ' ';
  append_decimal(text, n_points);
  text += ' ';
  append_fixed6(text, frequency);
  text += '\n';
  for (std::size_t i = 0; i < names.size(); ++i) {
    text += names[i];
    text += ' ';
    text += units[i];
    text += '\n';
  }
  text += "\n\n";
  sink_.write(std::as_bytes(std::span(text)));
  block_left_ = std::uint64_t(*values) * value_bytes;
}

void writer::write_raw(std::span<const std::byte> bytes) {
  if (bytes.size() > block_left_) throw std::logic_error("writer: more samples than announced");
  if (!bytes.empty()) sink_.write(bytes);
  block_left_ -= bytes.size();
}

void writer::write_values(std::span<const float> values) {
  if (values.size_bytes() > block_left_)
    throw std::logic_error("writer: more samples than announced");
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

void writer::finish() const {
  if (block_left_ != 0) throw std::logic_error("writer: sample block incomplete");
}

}  // namespace chanlog
