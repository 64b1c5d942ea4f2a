// The text tables that chanlog export writes and chanlog import reads: a heading row naming each
// column "name [unit]" (the first may be "time [s]"), then one row per point, one line each.
// Cells are quoted as RFC 4180 has it where they hold the delimiter or a quote; numbers are the
// shortest text that reads back to the same float, with nan, inf and -inf, whatever the locale.
// Rows never span lines: nothing a recording holds can contain a line break, so a reader that
// finds one inside quotes refuses it instead of reading on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chanlog/recording_header.h"

namespace chanlog::csv {

inline constexpr std::string_view time_heading = "time [s]";
// The time column's heading of a table that carries its rate, "time [s] (rate 500)": what
// export writes where the times cannot give the rate (a table of fewer than two rows).
std::string time_heading_with_rate(float rate);

// The longest field a reader takes, so that a line without an end cannot fill memory.
inline constexpr std::size_t max_field_bytes = 4096;
// The longest heading row: room for 65,536 channels of the longest names and units.
inline constexpr std::size_t max_heading_row_bytes = std::size_t{256} << 20;

struct dialect {
  char delimiter = ',';
  char decimal = '.';  // ',' for tables from spreadsheets in such locales; reading only
};

// The unit a heading without one gets, unless the reader is told another.
inline constexpr std::string_view default_unit = "1";

// What the reader is told of a table beyond its dialect, for tables as people write them.
struct reading {
  std::string unit{default_unit};  // of each heading without a unit
  std::vector<std::string> units;  // where given: the unit of every channel column, in order
  bool tidy_names = false;         // a name or unit a data file cannot carry is rewritten
  bool missing_values = false;     // empty fields, and those in `missing`, are NaN
  std::vector<std::string> missing;
  bool exact = false;  // a value that would lose digits as a float is refused
};

// Where a value of a channel first lost digits as a float, and how many did.
struct digits_lost {
  std::size_t channel = 0;
  std::uint64_t line = 0;
  std::string text;  // as the table has it
  float value = 0;   // what it became
  std::uint64_t count = 0;
};

// --- Writing ---

// `cell` as a field of a row: quoted, its quotes doubled, where it holds the delimiter, a quote
// or a line break (RFC 4180).
std::string field(std::string_view cell, char delimiter = ',');

// The heading row, newline included; with `rate`, its time heading carries it.
std::string heading_row(std::span<const channel> channels, bool time_column, char delimiter,
                        std::optional<float> rate = {});

// The most bytes format_float and format_time write.
inline constexpr std::size_t max_float_text = 16;
inline constexpr std::size_t max_double_text = 25;

// The shortest text that reads back to `value`; "nan" for every NaN, whatever its sign and
// payload, since that is what numpy, pandas and spreadsheets all read. Returns the end.
char* format_float(char* out, float value);
// The same for a time, in double.
char* format_time(char* out, double value);

// Rows of a recording as text, `delimiter`-separated, time = index / rate in double.
class row_formatter {
 public:
  row_formatter(std::size_t n_channels, bool time_column, double rate, char delimiter);
  // The most bytes one row, newline included, can take.
  std::size_t max_row_bytes() const { return max_row_bytes_; }
  // Writes row `index` of `values` (n_channels floats) at `out`; returns the end.
  char* format(char* out, std::int64_t index, const float* values) const;

 private:
  std::size_t n_channels_;
  bool time_column_;
  double rate_;
  char delimiter_;
  std::size_t max_row_bytes_;
};

// --- Reading ---

// Fills the buffer with the next bytes of the input; returns how many, 0 only at its end. Throws
// chanlog::error when reading fails.
using byte_source = std::function<std::size_t(std::span<char>)>;

// "NAME:LINE:COLUMN: what", thrown as chanlog::error (bad_file).
[[noreturn]] void refuse(const std::string& name, std::uint64_t line, std::uint64_t column,
                         const std::string& what);

struct layout {
  bool time_column = false;
  std::optional<float> rate;  // what the time heading says, "time [s] (rate R)", if it says
  std::vector<channel> channels;
  std::size_t columns() const { return channels.size() + (time_column ? 1 : 0); }
  // The channels whose heading gave no unit and which got reading.unit.
  std::vector<std::size_t> without_unit;
  // The channels whose heading was rewritten (reading.tidy_names), with the heading as it was.
  std::vector<std::pair<std::size_t, std::string>> rewritten;
};

class reader {
 public:
  // Reads the heading row. A first column headed "time [s]" (or "time [s] (rate R)", R a rate
  // above 0) is the time column when `recognise_time` is set; every other heading is "name
  // [unit]", or a name alone, which gets how.unit (or its place in how.units), with a name and
  // unit that a data file can hold, or that how.tidy_names rewrites so. A UTF-8 byte-order mark
  // before it is passed over. Throws chanlog::error "NAME:LINE:COLUMN: what was wrong". The
  // input is read in pieces of `buffer_bytes`, more for a longer line.
  reader(byte_source source, std::string name, dialect how, bool recognise_time,
         std::size_t buffer_bytes = default_buffer_bytes, reading told = {});
  static constexpr std::size_t default_buffer_bytes = std::size_t{1} << 20;

  const layout& columns() const { return layout_; }

  // Reads up to `max_rows` rows: n_channels values each into `values`, and the time of each into
  // `times` when there is a time column. Returns how many; 0 at the end of the input. A row must
  // have as many fields as the heading row, each a number: decimal with an optional sign and
  // exponent, nan, inf or infinity in any case, with spaces around it or quotes (or, where told,
  // empty or a text that stands for no value: NaN). A value beyond a float's range, or one that
  // would become 0 in it, is refused, as is one that would lose digits when told to be exact.
  std::size_t read_rows(std::size_t max_rows, std::span<float> values, std::span<double> times);
  // The values that lost digits as floats (19580329 became 19580328), a channel at a time.
  const std::vector<digits_lost>& lost_digits() const { return lost_; }

  // The rows read so far.
  std::uint64_t rows_read() const { return rows_; }
  // The line that row `row` (from 0) stands on: the heading row is line 1, and every row is one
  // line.
  static std::uint64_t line_of_row(std::uint64_t row) { return row + 2; }

 private:
  bool next_line(std::string_view& line, std::size_t max_bytes);
  void parse_headings(std::string_view line, bool recognise_time);
  void parse_row(std::string_view line, float* values, double* time);
  template <class Number>
  const char* parse_field(const char* at, const char* end, std::string_view line, Number& value);
  void check_digits(std::size_t channel, const char* at, std::string_view number, float value,
                    double wanted);
  channel heading_channel(const std::string& cell, const char* at, std::string_view line,
                          std::size_t column, std::size_t index);
  [[noreturn]] void refuse_at(std::string_view line, const char* at, const std::string& what) const;

  byte_source source_;
  std::string name_;
  dialect dialect_;
  reading told_;
  std::vector<digits_lost> lost_;
  std::size_t channel_ = 0;           // of the field being read
  const char* line_start_ = nullptr;  // of the row being read
  layout layout_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0, end_ = 0;
  bool at_end_ = false;
  std::uint64_t line_ = 0;  // of the last line taken
  std::size_t max_row_bytes_ = 0;
  std::uint64_t rows_ = 0;
};

}  // namespace chanlog::csv
