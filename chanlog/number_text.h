// Number text that never depends on the process locale: the data file header, the listing lines
// and the counter file always use a full stop and no digit grouping, whatever LC_NUMERIC says.
// Formatting matches the printf conversions %d, %f and %g; scanning follows the scanf conversions
// %d and %f, character by character over any stream that can peek and advance.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace chanlog {

void append_decimal(std::string& out, std::int64_t value);  // %d
void append_fixed6(std::string& out, double value);         // %f
void append_general6(std::string& out, double value);       // %g

// The whitespace of the "C" locale, which separates every field of the text formats.
constexpr bool is_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
constexpr bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

// Converts the text of a floating-point number, as matched by scan_float_text, to the nearest
// float. Values too large for a float become an infinity and values too small a zero, as strtof
// gives them.
std::optional<float> float_from_text(std::string_view text);

// A stream for the scanners: `int peek()` gives the next byte (0-255) or -1 at the end, and
// `void advance()` consumes it.
template <class Stream>
void skip_space(Stream& in) {
  while (is_space(in.peek())) in.advance();
}

// Like scanf "%d": optional whitespace, an optional sign, then decimal digits up to the first
// non-digit, which stays unread. Gives nothing when there is no digit or the number does not fit
// in 32 bits.
template <class Stream>
std::optional<std::int32_t> scan_int32(Stream& in) {
  skip_space(in);
  bool negative = false;
  if (in.peek() == '+' || in.peek() == '-') {
    negative = in.peek() == '-';
    in.advance();
  }
  if (!is_digit(in.peek())) return std::nullopt;
  std::int64_t magnitude = 0;
  bool too_large = false;
  for (; is_digit(in.peek()); in.advance()) {
    if (!too_large) {
      magnitude = magnitude * 10 + (in.peek() - '0');
      too_large = magnitude > std::int64_t{INT32_MAX} + 1;
    }
  }
  std::int64_t value = negative ? -magnitude : magnitude;
  if (too_large || value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

namespace detail {

template <class Stream>
bool take(Stream& in, std::string& text, char lower) {
  int c = in.peek();
  if (c != lower && c != lower - 'a' + 'A') return false;
  text.push_back(static_cast<char>(c));
  in.advance();
  return true;
}

template <class Stream>
bool take_word(Stream& in, std::string& text, std::string_view lower_word) {
  for (char c : lower_word)
    if (!take(in, text, c)) return false;
  return true;
}

constexpr bool is_hex_digit(int c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

template <class Stream, class IsDigit>
std::size_t take_digits(Stream& in, std::string& text, IsDigit is_digit_of_base) {
  std::size_t count = 0;
  for (; is_digit_of_base(in.peek()); in.advance(), ++count) text.push_back(char(in.peek()));
  return count;
}

}  // namespace detail

// Like scanf "%f": optional whitespace, then the longest text that can start a floating-point
// number (decimal with optional exponent, hexadecimal with optional binary exponent, inf,
// infinity, nan or nan(chars), each with an optional sign). Gives the matched text, or nothing
// when that text is not a whole number (as "1e" or "-"), the case where scanf fails as well.
template <class Stream>
std::optional<std::string> scan_float_text(Stream& in) {
  using detail::take;
  skip_space(in);
  std::string text;
  if (in.peek() == '+' || in.peek() == '-') {
    text.push_back(static_cast<char>(in.peek()));
    in.advance();
  }
  int c = in.peek();
  if (c == 'i' || c == 'I') {
    if (!detail::take_word(in, text, "inf")) return std::nullopt;
    if (in.peek() == 'i' || in.peek() == 'I') {
      if (!detail::take_word(in, text, "inity")) return std::nullopt;
    }
    return text;
  }
  if (c == 'n' || c == 'N') {
    if (!detail::take_word(in, text, "nan")) return std::nullopt;
    if (in.peek() == '(') {
      text.push_back('(');
      in.advance();
      auto is_nan_char = [](int ch) {
        return is_digit(ch) || ch == '_' || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
      };
      detail::take_digits(in, text, is_nan_char);
      if (in.peek() != ')') return std::nullopt;
      text.push_back(')');
      in.advance();
    }
    return text;
  }
  bool hex = false;
  if (c == '0') {
    text.push_back('0');
    in.advance();
    if (in.peek() == 'x' || in.peek() == 'X') {
      hex = true;
      text.push_back(static_cast<char>(in.peek()));
      in.advance();
    }
  }
  auto mantissa_digit = [hex](int ch) { return hex ? detail::is_hex_digit(ch) : is_digit(ch); };
  std::size_t digits = hex ? 0 : text.ends_with('0');
  digits += detail::take_digits(in, text, mantissa_digit);
  if (in.peek() == '.') {
    text.push_back('.');
    in.advance();
    digits += detail::take_digits(in, text, mantissa_digit);
  }
  if (digits == 0) return std::nullopt;
  char exponent_lower = hex ? 'p' : 'e';
  if (take(in, text, exponent_lower)) {
    if (in.peek() == '+' || in.peek() == '-') {
      text.push_back(static_cast<char>(in.peek()));
      in.advance();
    }
    if (detail::take_digits(in, text, [](int ch) { return is_digit(ch); }) == 0)
      return std::nullopt;
  }
  return text;
}

}  // namespace chanlog
