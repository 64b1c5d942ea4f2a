// The table reader's promise on arbitrary bytes: a table is either read or refused with
// "input:LINE:COLUMN: what", and what it reads, written again as chanlog export writes it,
// reads back to the same channels and the same bits of every value (each NaN as the one that
// nan reads as), with the rate its time heading or column gives, without a value that loses
// digits, and then writes the very same text.
// Each input is read in every dialect, through a small buffer fed in small pieces, so that lines
// across pieces and the buffer's growth are reached. Anything else aborts, so that libFuzzer (or
// the replay driver) reports it.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chanlog/error.h"
#include "formats/csv.h"
#include "formats/time_grid.h"

namespace {

struct table {
  chanlog::csv::layout columns;
  std::vector<float> values;
  std::vector<double> times;
  std::uint64_t rows = 0;
  std::size_t channels_losing_digits = 0;
};

// "input:LINE:COLUMN: what" with both numbers from 1, or "input:1:1: ..." for an empty input.
bool is_refusal(std::string_view message) {
  if (!message.starts_with("input:")) return false;
  message.remove_prefix(6);
  for (int number = 0; number < 2; ++number) {
    std::size_t digits = 0;
    while (digits < message.size() && message[digits] >= '0' && message[digits] <= '9') ++digits;
    if (digits == 0 || message[0] == '0' || digits >= message.size() || message[digits] != ':')
      return false;
    message.remove_prefix(digits + 1);
  }
  return message.starts_with(" ") && message.size() > 1 &&
         message.find('\n') == std::string_view::npos;
}

std::optional<table> read(std::string_view text, chanlog::csv::dialect how, bool recognise_time,
                          std::size_t piece_bytes) {
  auto source = [&](std::span<char> buffer) {
    std::size_t n = std::min({buffer.size(), piece_bytes, text.size()});
    if (n > 0) std::memcpy(buffer.data(), text.data(), n);
    text.remove_prefix(n);
    return n;
  };
  try {
    chanlog::csv::reader reader(source, "input", how, recognise_time, 16);
    table t;
    t.columns = reader.columns();
    const std::size_t width = t.columns.channels.size();
    std::vector<float> values(3 * width);
    std::vector<double> times(3);
    while (std::size_t n = reader.read_rows(3, values, times)) {
      t.values.insert(t.values.end(), values.begin(), values.begin() + std::ptrdiff_t(n * width));
      if (t.columns.time_column)
        t.times.insert(t.times.end(), times.begin(), times.begin() + std::ptrdiff_t(n));
      t.rows += n;
    }
    if (t.rows != reader.rows_read()) std::abort();
    t.channels_losing_digits = reader.lost_digits().size();
    return t;
  } catch (const chanlog::error& e) {
    if (e.kind() != chanlog::error_kind::bad_file || !is_refusal(e.what())) std::abort();
    return std::nullopt;
  }
}

// The rate the table's time heading or time column gives, when every row stands where that rate
// puts it.
std::optional<float> rate_of(const table& t) {
  if (!t.columns.time_column) return std::nullopt;
  std::optional<double> rate;
  if (t.columns.rate)
    rate = *t.columns.rate;
  else
    rate = chanlog::csv::rate_from_times(t.rows, t.rows ? t.times.back() : 0);
  if (!rate) return std::nullopt;
  for (std::uint64_t row = 0; row < t.rows; ++row)
    if (!chanlog::csv::on_grid(t.times[row], row, *rate)) return std::nullopt;
  return chanlog::csv::float_rate(*rate);
}

// As chanlog export writes it: a table of fewer than two rows carries its rate in its heading.
std::string write(const table& t, std::optional<float> rate, char delimiter) {
  const std::size_t width = t.columns.channels.size();
  std::string text = chanlog::csv::heading_row(t.columns.channels, rate.has_value(), delimiter,
                                               t.rows < 2 ? rate : std::nullopt);
  chanlog::csv::row_formatter rows(width, rate.has_value(), rate ? double(*rate) : 1, delimiter);
  std::vector<char> line(rows.max_row_bytes());
  for (std::uint64_t row = 0; row < t.rows; ++row) {
    char* end = rows.format(line.data(), std::int64_t(row), t.values.data() + row * width);
    text.append(line.data(), end);
  }
  return text;
}

std::uint32_t bits_as_read(float value) {
  return std::isnan(value) ? 0x7fc00000u : std::bit_cast<std::uint32_t>(value);
}

void check_round_trip(std::string_view input, chanlog::csv::dialect how) {
  auto first = read(input, how, true, 1 + input.size() % 7);
  if (!first) return;
  auto rate = rate_of(*first);
  // A table without a rate is written without its time column, as export --no-time writes it,
  // and read back as import --no-time reads it; without channels, nothing is left to write.
  if (!rate && first->columns.channels.empty()) return;
  std::string text = write(*first, rate, how.delimiter);
  auto second = read(text, {how.delimiter, '.'}, rate.has_value(), 5);
  // What is written is each float's shortest text, which loses no digit when read.
  if (!second || second->rows != first->rows || second->channels_losing_digits != 0 ||
      second->columns.channels != first->columns.channels ||
      second->columns.time_column != rate.has_value() || (rate && rate_of(*second) != rate))
    std::abort();
  for (std::size_t i = 0; i < first->values.size(); ++i)
    if (bits_as_read(first->values[i]) != std::bit_cast<std::uint32_t>(second->values[i]))
      std::abort();
  if (write(*second, rate, how.delimiter) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    for (chanlog::csv::dialect how : {chanlog::csv::dialect{',', '.'}, {'\t', '.'}, {';', ','}})
      check_round_trip(input, how);
  } catch (...) {  // a logic_error of the reader, a bad_alloc that got through
    std::abort();
  }
  return 0;
}
