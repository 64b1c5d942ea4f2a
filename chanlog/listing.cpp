#include "chanlog/listing.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <stdexcept>

#include "chanlog/number_text.h"
#include "chanlog/record_memory.h"
#include "chanlog/text_scan.h"

namespace chanlog {

std::string summary_line(const header_line& header) {
  std::string line;
  append_decimal(line, header.n_points);
  line += " points, ";
  append_decimal(line, header.n_channels);
  line += " channels in sample, ";
  append_decimal(line, header.total_n_numbers);
  line += " numbers total, ";
  append_general6(line, header.frequency);
  line += " samples/second.\n";
  return line;
}

std::string channel_line(std::int32_t index, std::string_view name, std::string_view unit) {
  std::string line;
  append_decimal(line, index);
  line += ": ";
  line += name;
  line += ' ';
  line += unit;
  line += '\n';
  return line;
}

text_part read_text_part(reader& input, const listing_callback& listing, bool spool_unknown) {
  text_part text;
  text.line = input.read_header_line();
  if (listing) listing(summary_line(text.line));
  // The channel list grows with what is actually read: the count alone justifies no memory.
  std::string lines;
  for (std::int32_t i = 0; i < text.line.n_channels;) {
    lines.clear();
    making_names([&] { input.read_channel_lines(lines, std::size_t(text.line.n_channels - i)); });
    for (std::string_view read = lines; !read.empty(); ++i) {
      std::size_t space = read.find(' '), newline = read.find('\n', space);
      std::string_view name = read.substr(0, space);
      std::string_view unit = read.substr(space + 1, newline - space - 1);
      read.remove_prefix(newline + 1);
      making_names([&] { text.channels.push_back({std::string(name), std::string(unit)}); });
      if (listing) listing(channel_line(i, name, unit));
    }
  }
  input.end_text(spool_unknown);
  return text;
}

namespace {

// The decimal text of a channel's index for its listing line, counted up line by line and
// written as one copy of fixed size: a call to copy a few bytes would cost more than the rest of
// the line.
class index_text {
 public:
  static constexpr std::size_t room = 16;  // bytes written for the digits, more than INT32_MAX's

  // Writes the digits at `to`, and after them bytes that do not count up to `room` in all;
  // returns the end of the digits.
  char* put(char* to) const {
    std::memcpy(to, digits_.data(), room);
    return to + size_;
  }
  void next() {
    std::size_t k = size_;
    while (k > 0 && digits_[k - 1] == '9') digits_[--k] = '0';
    if (k > 0) {
      ++digits_[k - 1];
      return;
    }
    std::memmove(digits_.data() + 1, digits_.data(), size_++);
    digits_[0] = '1';
  }

 private:
  std::array<char, room> digits_{'0'};
  std::size_t size_ = 1;
};

}  // namespace

channel_lines read_channel_lines(reader& input, const listing_callback& listing,
                                 bool spool_unknown) {
  constexpr std::size_t listing_piece_bytes = 64 * 1024;
  channel_lines text;
  text.line = input.read_header_line();
  if (listing) listing(summary_line(text.line));
  std::string listed;  // lines read, not yet handed to `listing`
  auto hand_over = [&] {
    // Emptied first: lines that could not be handed over are not tried again.
    std::string piece;
    piece.swap(listed);
    if (listing && !piece.empty()) listing(piece);
    listed.swap(piece);
    listed.clear();
  };
  try {
    making_names([&] {
      // The lines are at most the rest of the text, where that is known: set aside at once, they
      // are not copied again and again as they grow.
      // A generous guess of a line's length keeps a large file with little text from setting
      // aside more than its channels need.
      if (auto bound = input.text_bytes_left()) {
        std::uint64_t guess = std::uint64_t(text.line.n_channels) * 32;
        text.lines.reserve(std::size_t(std::min(*bound, guess)));
      }
      index_text index;
      for (auto left = std::size_t(text.line.n_channels); left > 0;) {
        std::size_t start = text.lines.size();
        std::size_t n = input.read_channel_lines(text.lines, left);
        left -= n;
        if (!listing) continue;
        // Each line as read, after its index and ": ", written in place.
        std::string_view read = std::string_view(text.lines).substr(start);
        std::size_t listed_bytes = listed.size();
        // Room for the index and ": " of each line, and for what the copies write past the end.
        listed.resize(listed_bytes + read.size() + n * (index_text::room + 2) + 8);
        char* to = listed.data() + listed_bytes;
        const char* end = read.data() + read.size();
        for (const char* from = read.data(); from != end; index.next()) {
          to = index.put(to);
          *to++ = ':';
          *to++ = ' ';
          auto copied = copy_line(from, end, to);
          from = copied.from;
          to = copied.to;
        }
        listed.resize(std::size_t(to - listed.data()));
        if (listed.size() >= listing_piece_bytes) hand_over();
      }
      hand_over();
      input.end_text(spool_unknown);
    });
  } catch (...) {
    hand_over();  // the lines read before the failure, as the listing promises
    throw;
  }
  return text;
}

}  // namespace chanlog
