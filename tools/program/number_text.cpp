#include "program/number_text.h"

#include <charconv>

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

std::string channel_label(const channel& c) {
  return c.name + " [" + c.unit + "]";
}

}  // namespace chanlog::cli
