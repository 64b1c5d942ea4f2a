/*
 * Checks the text scanners and formatters against the C library, whose printf and strtof supply
 * most of the expected results. Formatting tests append to a string and compare it with snprintf
 * output or fixed text. Scanning tests wrap each sample in a small stream and look at both the
 * value returned and how far the stream moved, since a caller goes on reading from there.
 * Conversion tests compare floats bit by bit.
 */
#include "chanlog/number_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace {

using chanlog::float_from_text;

// Minimal stream over a string, for the scanners.
struct text_stream {
  std::string text;
  std::size_t at = 0;
  // The cast keeps bytes from 0x80 up positive, so that none of them can be mistaken for the -1
  // that marks the end.
  int peek() const { return at < text.size() ? static_cast<unsigned char>(text[at]) : -1; }
  void advance() { ++at; }
};

// The buffer leaves ample room: the largest float takes 39 digits, a point and six decimals under
// %f, and the largest double 316 characters.
std::string printf_text(const char* conversion, double value) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, conversion, value);
  return buffer;
}

TEST(NumberText, FormatsLikePrintfInTheCLocale) {
  // Several samples sit on rounding edges. 999999.5 is a tie at six digits and becomes 1e+06 under
  // %g; 0.0001f lies just below 0.0001, so its exponent must be chosen after rounding, not before.
  const float samples[] = {44.1f,
                           1.0f / 128,
                           0.0f,
                           -0.0f,
                           0.0000001f,
                           500.0001f,
                           1e38f,
                           3.4028235e38f,
                           1e-45f,
                           123456789.0f,
                           -2.5f,
                           0.5f,
                           1234567.0f,
                           999999.5f,
                           0.0001f,
                           std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity()};
  for (float f : samples) {
    std::string fixed, general;
    chanlog::append_fixed6(fixed, f);
    chanlog::append_general6(general, f);
    EXPECT_EQ(fixed, printf_text("%f", f)) << f;
    EXPECT_EQ(general, printf_text("%g", f)) << f;
  }
  std::string text;
  chanlog::append_fixed6(text, 44.1f);
  // The float nearest to 44.1 is about 44.0999985, which shows at six decimals.
  EXPECT_EQ(text, "44.099998");
  text.clear();
  chanlog::append_fixed6(text, 1.0f / 128);
  // 1/128 is exactly 0.0078125, a tie that goes to the even digit: 0.007812, not 0.007813.
  EXPECT_EQ(text, "0.007812");
}

TEST(NumberText, FormatsNanWithItsSign) {
  std::string text;
  chanlog::append_fixed6(text, std::numeric_limits<double>::quiet_NaN());
  text += ' ';
  chanlog::append_general6(text, -std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(text, "nan -nan");
}

TEST(NumberText, ScansIntegersLikeScanfWithinThirtyTwoBits) {
  struct scan_case {
    std::string text;
    std::optional<std::int32_t> value;
    std::size_t consumed;
  };
  // The count includes skipped white space: three blanks, a sign and two digits make 6 for the
  // second row. A number out of range is still read to its last digit, and a sign with no digit
  // after it stays consumed.
  const scan_case cases[] = {
      {"42", 42, 2},
      {" \n\t-17x", -17, 6},
      {"+7", 7, 2},
      {"2147483647", INT32_MAX, 10},
      {"-2147483648", INT32_MIN, 11},
      {"00000000000000000000012", 12, 23},
      {"2147483648", std::nullopt, 10},
      {"-2147483649", std::nullopt, 11},
      {"99999999999999999999999", std::nullopt, 23},
      {"abc", std::nullopt, 0},
      {"-", std::nullopt, 1},
      {"+-1", std::nullopt, 1},
      {"", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    text_stream in{c.text};
    EXPECT_EQ(chanlog::scan_int32(in), c.value) << c.text;
    EXPECT_EQ(in.at, c.consumed) << c.text;
  }
}

TEST(NumberText, ScansFloatTextLikeScanf) {
  struct scan_case {
    std::string text;
    std::optional<std::string> matched;  // nothing: not a number
    std::string rest;                    // what stays unread
  };
  // The stream can look one character ahead but not step back, so a prefix that turns out to be no
  // number, such as "1e" or "infin", is used up.
  const scan_case cases[] = {
      {"500.000000\n", "500.000000", "\n"},
      {"  -1.5e3x", "-1.5e3", "x"},
      {"+.5 ", "+.5", " "},
      {"5.", "5.", ""},
      {"1E-7pos", "1E-7", "pos"},
      {"0x1.8p1 ", "0x1.8p1", " "},
      {"INF", "INF", ""},
      {"-infinity ", "-infinity", " "},
      {"nan(123abc) ", "nan(123abc)", " "},
      {"NaN\n", "NaN", "\n"},
      {"100abc", "100", "abc"},
      {"1e", std::nullopt, ""},
      {"1e+", std::nullopt, ""},
      {".", std::nullopt, ""},
      {"-", std::nullopt, ""},
      {"x", std::nullopt, "x"},
      {"infin", std::nullopt, ""},
      {"nan(1", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    text_stream in{c.text};
    auto matched = chanlog::scan_float_text(in);
    EXPECT_EQ(matched, c.matched) << c.text;
    // The unread rest is compared for matches alone; after a failed scan the position is left
    // open.
    if (c.matched) {
      EXPECT_EQ(c.text.substr(in.at), c.rest) << c.text;
    }
  }
}

TEST(NumberText, ConvertsToTheNearestFloatLikeStrtof) {
  // This is 1e39 written out, above the largest float of about 3.4e38, so it must become infinity.
  const std::string too_large_without_exponent = "1" + std::string(39, '0');
  const std::string texts[] = {
      "500.000000",
      "44.099998",
      "0.0000001",
      "+3.5",
      "-0",
      "1e-40",
      "1e-50",
      "-1e-50",
      "1e39",
      "-1e39",
      "0x1.8p1",
      "0X.8P-1",
      "3.4028235e38",
      "3.40282357e38",
      "1e-45",
      "inf",
      "-Infinity",
      "123456789012345678901234567890",
      "0.000000000000000000000000001e20",
      "1e99999999999",
      "1e-99999999999",
      // Too large by its digits alone, with an exponent that adds nothing;
      // too small by its digits although its exponent is large.
      too_large_without_exponent,
      too_large_without_exponent + "e0",
      "0." + std::string(100, '0') + "1e50",
  };
  for (const std::string& text : texts) {
    auto value = float_from_text(text);
    // Overflow and underflow still give a value, infinity or zero, rather than nothing.
    ASSERT_TRUE(value) << text;
    float expected = std::strtof(text.c_str(), nullptr);
    // Comparing bits tells -0 from 0, which == would treat as equal; "-1e-50" must keep its sign
    // this way.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(*value), std::bit_cast<std::uint32_t>(expected)) << text;
  }
  // NaN is tested apart, by class and sign, so that its payload bits are not pinned down.
  auto nan = float_from_text("-nan");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
  EXPECT_TRUE(std::signbit(*nan));
}

}  // namespace
