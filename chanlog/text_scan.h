// Scanning and copying the short lines of channel lists eight bytes at a time, where the host
// allows it: a list of many channels is most of what a merge of short recordings reads and
// lists, and a loop over single bytes, or a library call per line, costs more than the rest.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace chanlog {

namespace text_scan_detail {

constexpr std::uint64_t ones = 0x0101010101010101;
constexpr std::uint64_t highs = 0x8080808080808080;
constexpr bool by_words = std::endian::native == std::endian::little;

inline std::uint64_t load(const char* from) {
  std::uint64_t word;
  std::memcpy(&word, from, sizeof word);
  return word;
}

// The high bit of each byte of `word` below `limit` (at most 128), exact for the lowest such
// byte; the bits above it may be set by the borrow.
constexpr std::uint64_t bytes_below(std::uint64_t word, std::uint64_t limit) {
  return (word - ones * limit) & ~word & highs;
}

}  // namespace text_scan_detail

// The first byte in [from, end) that is a space or below (every byte the "C" locale calls
// whitespace, and control bytes), or `end`.
inline const char* first_at_most_space(const char* from, const char* end) {
  using namespace text_scan_detail;
  if constexpr (by_words) {
    for (; end - from >= 8; from += 8) {
      if (std::uint64_t found = bytes_below(load(from), ' ' + 1))
        return from + std::countr_zero(found) / 8;
    }
  }
  while (from != end && static_cast<unsigned char>(*from) > ' ') ++from;
  return from;
}

// Copies the line at `from`, up to and with its newline, which must lie before `end`, to `to`;
// returns the ends of both. Up to 7 bytes after the copy in `to` may be written over.
struct copied_line {
  const char* from;
  char* to;
};
inline copied_line copy_line(const char* from, const char* end, char* to) {
  using namespace text_scan_detail;
  if constexpr (by_words) {
    for (; end - from >= 8; from += 8, to += 8) {
      std::uint64_t word = load(from);
      std::memcpy(to, &word, sizeof word);
      if (std::uint64_t found = bytes_below(word ^ (ones * '\n'), 1)) {
        auto n = std::size_t(std::countr_zero(found) / 8 + 1);
        return {from + n, to + n};
      }
    }
  }
  while ((*to++ = *from++) != '\n') {
  }
  return {from, to};
}

}  // namespace chanlog
