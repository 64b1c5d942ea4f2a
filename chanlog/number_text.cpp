#include "chanlog/number_text.h"

#include <array>
#include <cmath>
#include <limits>
#include <system_error>

namespace chanlog {
namespace {

template <class... Format>
void append_chars(std::string& out, Format... format) {
  // Large enough for %f of the largest double: 309 integer digits, a point and six decimals.
  std::array<char, 400> buffer;
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), format...);
  (void)ec;  // The buffer fits every value.
  out.append(buffer.data(), end);
}

// For a finite number text that a float cannot hold, tells whether it is too large (otherwise it
// is too small): by where its first non-zero digit stands relative to the point.
bool is_too_large(std::string_view text, bool hex) {
  std::size_t i = 0;
  std::int64_t integer_digits = 0, leading_fraction_zeros = 0;
  bool seen_nonzero = false, in_fraction = false;
  auto digit = [hex](char c) {
    return is_digit(c) || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
  };
  for (; i < text.size() && (digit(text[i]) || text[i] == '.'); ++i) {
    char c = text[i];
    if (c == '.') {
      in_fraction = true;
    } else if (c != '0' || seen_nonzero) {
      if (!in_fraction) ++integer_digits;
      seen_nonzero = true;
    } else if (in_fraction) {
      ++leading_fraction_zeros;
    }
  }
  std::int64_t exponent = 0;
  if (i < text.size()) {  // 'e' or 'p'
    ++i;
    bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    for (; i < text.size(); ++i)
      if (exponent < 100'000'000) exponent = exponent * 10 + (text[i] - '0');
    if (negative) exponent = -exponent;
  }
  std::int64_t digit_scale = hex ? 4 : 1;
  std::int64_t magnitude = integer_digits > 0 ? integer_digits * digit_scale + exponent
                                              : -leading_fraction_zeros * digit_scale + exponent;
  return magnitude > 0;
}

}  // namespace

void append_decimal(std::string& out, std::int64_t value) {
  append_chars(out, value);
}

void append_fixed6(std::string& out, double value) {
  append_chars(out, value, std::chars_format::fixed, 6);
}

void append_general6(std::string& out, double value) {
  append_chars(out, value, std::chars_format::general, 6);
}

std::optional<float> float_from_text(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  bool hex = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (hex) text.remove_prefix(2);
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  float value = 0;
  auto format = hex ? std::chars_format::hex : std::chars_format::general;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, format);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    value = is_too_large(text, hex) ? std::numeric_limits<float>::infinity() : 0.0f;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace chanlog
