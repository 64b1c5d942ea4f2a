// The tables of chanlog export and import below the program: numbers whatever the locale, the
// bounds of the rule that makes a time column uniform, and lines longer than the read buffer.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "chanlog/error.h"
#include "formats/csv.h"
#include "formats/time_grid.h"
#include "support.h"

namespace {

using namespace chanlog::csv;

std::string read_all(std::string text, std::size_t buffer_bytes, dialect how = {}) {
  auto source = [&](std::span<char> buffer) {
    std::size_t n = std::min(buffer.size(), text.size());
    text.copy(buffer.data(), n);
    text.erase(0, n);
    return n;
  };
  reader table(source, "t", how, true, buffer_bytes);
  std::vector<float> values(table.columns().channels.size());
  std::vector<double> times(1);
  std::string out;
  row_formatter rows(values.size(), false, 1, ';');
  std::vector<char> line(rows.max_row_bytes() + max_double_text);
  while (table.read_rows(1, values, times)) {
    if (table.columns().time_column)
      out.append(line.data(), format_time(line.data(), times[0])) += '|';
    out.append(line.data(), rows.format(line.data(), 0, values.data()));
  }
  return out;
}

TEST(TableNumbers, KeepTheFullStopInACommaLocale) {
  ASSERT_EQ(test_support::enter_comma_locale(LC_ALL), "");
  row_formatter rows(2, true, 3, ',');
  std::vector<char> line(rows.max_row_bytes());
  const float values[] = {0.5f, -1.25e-7f};
  EXPECT_EQ(std::string(line.data(), rows.format(line.data(), 1, values)),
            "0.3333333333333333,0.5,-1.25e-07\n");
  EXPECT_EQ(read_all("time [s],x [m]\n0,0.5\n", 64), "0|0.5\n");
  EXPECT_EQ(read_all("x [m];y [m]\n1,5;-2,25e1\n", 64, {';', ','}), "1.5;-22.5\n");
  std::setlocale(LC_ALL, "C");
}

// A time may be off from index / rate by 2^-22 of itself (or of one row's spacing), no more.
TEST(TimeGrid, AllowsTwoStepsOfAFloatAndNoMore) {
  const double step = time_tolerance;
  EXPECT_TRUE(on_grid(1000 * (1 + step), 1000, 1));
  EXPECT_TRUE(on_grid(1000 * (1 - step), 1000, 1));
  EXPECT_FALSE(on_grid(1000 * (1 + 2 * step), 1000, 1));
  EXPECT_FALSE(on_grid(1000 * (1 - 2 * step), 1000, 1));
  // The first row, at 0, is measured against one row's spacing.
  EXPECT_TRUE(on_grid(0.001 * step, 0, 1000));
  EXPECT_FALSE(on_grid(0.001 * 2 * step, 0, 1000));
  // Times computed in float stay within it: float(i) / float(rate) at 44.1 kHz.
  for (std::uint64_t i : {1u, 7u, 44099u, 1000000u, 16777215u})
    EXPECT_TRUE(on_grid(double(float(i) / 44100.0f), i, 44100)) << i;
  // Rates that put rows at an infinity, NaN or 0 want that very value.
  EXPECT_TRUE(on_grid(INFINITY, 3, 0));
  EXPECT_FALSE(on_grid(1e300, 3, 0));
  EXPECT_TRUE(on_grid(NAN, 0, 0));
  EXPECT_TRUE(on_grid(NAN, 5, NAN));
  EXPECT_FALSE(on_grid(5, 5, NAN));
  EXPECT_TRUE(on_grid(0, 5, INFINITY));
  EXPECT_FALSE(on_grid(1e-300, 5, INFINITY));
  EXPECT_TRUE(on_grid(-2, 4, -2));
}

TEST(TimeGrid, RatesFromTheLastRowAndAsFloats) {
  EXPECT_EQ(rate_from_times(5, 0.004), 1000.0);
  EXPECT_EQ(rate_from_times(1, 0), std::nullopt);
  EXPECT_EQ(rate_from_times(3, 0), std::nullopt);
  EXPECT_EQ(rate_from_times(3, -1), std::nullopt);
  EXPECT_EQ(rate_from_times(3, INFINITY), std::nullopt);
  EXPECT_EQ(rate_from_times(3, 1e-320), std::nullopt);  // 2 / 1e-320 is beyond a double

  constexpr double largest = std::numeric_limits<float>::max();
  EXPECT_EQ(float_rate(largest), float(largest));
  EXPECT_EQ(float_rate(largest + 0x1p102), float(largest));  // rounds down to it
  EXPECT_EQ(float_rate(largest + 0x1p103), std::nullopt);    // rounds up to an infinity
  EXPECT_EQ(float_rate(1e-45), 1e-45f);
  EXPECT_EQ(float_rate(1e-46), std::nullopt);  // it would become 0
  EXPECT_EQ(float_rate(44.1), 44.1f);
}

// Lines longer than the buffer make it grow; longer than their fields can take, they are refused
// before they fill memory.
TEST(TableReader, LinesBeyondTheBufferAndBeyondTheirFields) {
  std::string heading = "time [s]", row = "0";
  for (int c = 0; c < 300; ++c) {
    heading += ",c" + std::to_string(c) + " [V]";
    row += "," + std::to_string(c) + ".5";
  }
  std::string out = read_all(heading + "\n" + row + "\n", 7);
  EXPECT_TRUE(out.starts_with("0|0.5;1.5;2.5;")) << out.substr(0, 40);
  EXPECT_TRUE(out.ends_with(";299.5\n"));

  std::string long_field = "time [s],x [m]\n0," + std::string(max_field_bytes + 1, '1') + "\n";
  try {
    read_all(long_field, 16);
    FAIL() << "no refusal";
  } catch (const chanlog::error& e) {
    EXPECT_STREQ(e.what(), "t:2:3: a field longer than 4096 bytes");
  }
  std::string endless = "x [m]\n" + std::string(3 * max_field_bytes, '1');
  try {
    read_all(endless, 16);
    FAIL() << "no refusal";
  } catch (const chanlog::error& e) {
    EXPECT_STREQ(e.what(), "t:2:1: a line longer than 4097 bytes, more than 1 fields can take");
  }
}

}  // namespace
