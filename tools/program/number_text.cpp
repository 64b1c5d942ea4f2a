/*
 * Turns numbers into text with std::to_chars, which ignores the locale, and builds counts, rates
 * and durations on that. Durations are rounded for reading; the other numbers keep the shortest
 * text that reads back to the same value.
 */
#include "program/number_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace chanlog::cli {
namespace {

template <class Number>
std::string shortest(Number value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;  // the buffer fits every value
  return std::string(buffer, end);
}

}  // namespace

std::string number_text(double value) {
  return shortest(value);
}

std::string number_text(float value) {
  return shortest(value);
}

std::string number_text(std::int64_t value) {
  return shortest(value);
}

std::string count_text(std::int64_t n, std::string_view thing) {
  // Everything but exactly 1 takes the s, zero included: "0 channels".
  return shortest(n) + " " + std::string(thing) + (n == 1 ? "" : "s");
}

std::string rate_text(double rate) {
  return shortest(rate) + (rate == 1 ? " sample/second" : " samples/second");
}

namespace {

std::string three_digits(double seconds) {
  if (!std::isfinite(seconds) || seconds == 0) return shortest(seconds);
  // Three significant digits, but whole seconds are never rounded away.
  int whole_digits = int(std::floor(std::log10(std::abs(seconds)))) + 1;
  // 0.0213 has whole_digits -1 and keeps three digits; 3601 has 4 and gets four, so it is not
  // rounded to 3600.
  int precision = std::max(3, whole_digits);
  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::general, precision);
  (void)ec;
  std::string text(buffer, end);
  // Not in the e-notation of %g: durations read as seconds.
  if (text.find('e') == std::string::npos) return text;
  // 0.0000123 comes out above as 1.23e-05; its whole_digits is -4, so 3 + 4 = 7 decimals give
  // 0.0000123.
  auto [fixed_end, fixed_ec] =
      std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed,
                    std::max(0, precision - whole_digits));
  (void)fixed_ec;
  text.assign(buffer, fixed_end);
  // Zeros are dropped only behind a decimal point, since those of a whole number carry its value.
  if (text.find('.') != std::string::npos) {
    while (text.ends_with('0')) text.pop_back();
    if (text.ends_with('.')) text.pop_back();
  }
  return text;
}

}  // namespace

std::string duration_text(double seconds) {
  // The noun follows the rounded text, so 0.9999 reads "1 second".
  std::string text = three_digits(seconds);
  return text + (text == "1" ? " second" : " seconds");
}

std::string channel_label(const channel& c) {
  return c.name + " [" + c.unit + "]";
}

}  // namespace chanlog::cli
