#include "formats/csv.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "chanlog/data_writer.h"
#include "chanlog/error.h"

namespace chanlog::csv {
namespace {

// The longest name or unit a data file carries, as is_valid_token has it.
constexpr std::size_t max_token_bytes = 999;

// Whether `precise` lies exactly halfway between `rounded`, the float nearest it, and a float
// beside it.
bool on_float_midpoint(double precise, float rounded) {
  if (!std::isfinite(precise) || double(rounded) == precise) return false;
  float beside = std::nextafter(rounded, double(rounded) < precise ? INFINITY : -INFINITY);
  return (double(rounded) + double(beside)) / 2 == precise;
}

// A field is quoted in messages up to this length.
constexpr std::size_t shown_field_bytes = 40;

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

bool needs_quotes(std::string_view cell, char delimiter) {
  return cell.find_first_of(std::string{delimiter, '"', '\r', '\n'}) != cell.npos;
}

void append_quoted(std::string& row, std::string_view cell) {
  row += '"';
  for (char c : cell) {
    if (c == '"') row += '"';
    row += c;
  }
  row += '"';
}

// A first cell that starts like a byte-order mark is quoted, or a reader would pass over those
// bytes as one; so is one that starts with a NUL byte, with which no table starts.
void append_cell(std::string& row, std::string_view cell, char delimiter) {
  if (!needs_quotes(cell, delimiter) &&
      !(row.empty() && (cell.starts_with(byte_order_mark) || cell.starts_with('\0')))) {
    row += cell;
    return;
  }
  append_quoted(row, cell);
}

// A field as a message shows it: cut short, control bytes escaped so the message stays one line.
std::string shown(std::string_view text) {
  std::string out = "\"";
  for (char c : text.substr(0, shown_field_bytes)) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      constexpr char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[byte >> 4];
      out += hex[byte & 15];
    } else {
      out += c;
    }
  }
  if (text.size() > shown_field_bytes) out += "...";
  return out + "\"";
}

std::string decimal(std::uint64_t n) {
  char text[24];
  return std::string(text, std::to_chars(text, text + sizeof text, n).ptr);
}

bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Why a name or unit cannot stand in a data file; `of` says whose it is (" of column 2").
std::string token_problem(std::string_view what, std::string_view token, std::string_view of) {
  std::string whose = std::string(what) + std::string(of);
  if (token.empty()) return "an empty " + whose;
  std::string the = std::string("the ") + std::string(what) + " " + shown(token) + std::string(of);
  if (std::any_of(token.begin(), token.end(), is_c_space))
    return the + " holds whitespace, which a data file cannot carry";
  return the + " is longer than a data file can carry";
}

}  // namespace

std::string field(std::string_view cell, char delimiter) {
  std::string text;
  if (needs_quotes(cell, delimiter))
    append_quoted(text, cell);
  else
    text = cell;
  return text;
}

void refuse(const std::string& name, std::uint64_t line, std::uint64_t column,
            const std::string& what) {
  throw error(name + ":" + decimal(line) + ":" + decimal(column) + ": " + what,
              error_kind::bad_file);
}

std::string time_heading_with_rate(float rate) {
  char text[32];
  auto end = std::to_chars(text, text + sizeof text, rate).ptr;
  return std::string(time_heading) + " (rate " + std::string(text, end) + ")";
}

std::string heading_row(std::span<const channel> channels, bool time_column, char delimiter,
                        std::optional<float> rate) {
  std::string row;
  bool first = true;
  auto add = [&](std::string_view cell) {
    if (!first) row += delimiter;
    first = false;
    append_cell(row, cell, delimiter);
  };
  if (time_column) add(rate ? time_heading_with_rate(*rate) : std::string(time_heading));
  for (const channel& c : channels) add(c.name + " [" + c.unit + "]");
  row += '\n';
  return row;
}

char* format_float(char* out, float value) {
  if (std::isnan(value)) return std::copy_n("nan", 3, out);
  return std::to_chars(out, out + max_float_text, value).ptr;
}

char* format_time(char* out, double value) {
  if (std::isnan(value)) return std::copy_n("nan", 3, out);
  return std::to_chars(out, out + max_double_text, value).ptr;
}

row_formatter::row_formatter(std::size_t n_channels, bool time_column, double rate, char delimiter)
    : n_channels_(n_channels),
      time_column_(time_column),
      rate_(rate),
      delimiter_(delimiter),
      max_row_bytes_((time_column ? max_double_text + 1 : 0) + n_channels * (max_float_text + 1) +
                     1) {}

char* row_formatter::format(char* out, std::int64_t index, const float* values) const {
  char* start = out;
  if (time_column_) {
    out = format_time(out, double(index) / rate_);
    *out++ = delimiter_;
  }
  for (std::size_t c = 0; c < n_channels_; ++c) {
    out = format_float(out, values[c]);
    *out++ = delimiter_;
  }
  if (out == start) ++out;
  out[-1] = '\n';
  return out;
}

reader::reader(byte_source source, std::string name, dialect how, bool recognise_time,
               std::size_t buffer_bytes, reading told)
    : source_(std::move(source)),
      name_(std::move(name)),
      dialect_(how),
      told_(std::move(told)),
      buffer_(std::max<std::size_t>(buffer_bytes, 1)) {
  std::string_view line;
  if (!next_line(line, max_heading_row_bytes)) refuse(name_, 1, 1, "empty input: no heading row");
  parse_headings(line, recognise_time);
  max_row_bytes_ = layout_.columns() * (max_field_bytes + 1);
}

bool reader::next_line(std::string_view& line, std::size_t max_bytes) {
  std::size_t scanned = begin_;
  for (;;) {
    const void* newline = std::memchr(buffer_.data() + scanned, '\n', end_ - scanned);
    if (newline) {
      std::size_t length = std::size_t(static_cast<const char*>(newline) - buffer_.data()) - begin_;
      line = {buffer_.data() + begin_, length};
      begin_ += length + 1;
      break;
    }
    if (end_ - begin_ > max_bytes + 1)  // the 1 for a CR before the newline
      refuse(name_, line_ + 1, 1,
             "a line longer than " + decimal(max_bytes) + " bytes" +
                 (line_ == 0 ? std::string(", the most a heading row may take")
                             : ", more than " + decimal(layout_.columns()) + " fields can take"));
    if (at_end_) {
      if (begin_ == end_) return false;
      line = {buffer_.data() + begin_, end_ - begin_};
      begin_ = end_;
      break;
    }
    if (begin_ > 0) {  // the partial line moves to the front, making room behind it
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    scanned = end_;
    // Grown to hold the longest line and the two bytes that tell it is longer, never beyond.
    if (end_ == buffer_.size()) buffer_.resize(std::min(buffer_.size() * 2, max_bytes + 2));
    std::size_t got = source_(std::span(buffer_).subspan(end_));
    if (got == 0) at_end_ = true;
    end_ += got;
    // A table begins with its heading row, which a writer never starts with a NUL byte (a first
    // cell that does is quoted): a file that does (/dev/zero, binary data) is no table, and is
    // refused before it fills memory with one endless line.
    if (line_ == 0 && scanned == 0 && got > 0 && buffer_[0] == '\0')
      refuse(name_, 1, 1, "a NUL byte, where a table begins with its heading row");
  }
  ++line_;
  if (line.size() > max_bytes + (line.ends_with('\r') ? 1 : 0))
    refuse(name_, line_, 1, "a line longer than " + decimal(max_bytes) + " bytes");
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line_ == 1 && line.starts_with(byte_order_mark)) line.remove_prefix(3);
  return true;
}

void reader::refuse_at(std::string_view line, const char* at, const std::string& what) const {
  refuse(name_, line_, std::uint64_t(at - line.data()) + 1, what);
}

namespace {

bool is_blank(char c, char delimiter) {
  return (c == ' ' || c == '\t') && c != delimiter;
}

// Takes the quoted cell whose opening quote is at `at`, doubled quotes standing for one; returns
// where it ends, past the closing quote.
template <class Refuse>
const char* take_quoted(const char* at, const char* end, std::string& cell, Refuse refuse_at) {
  const char* start = at;
  for (++at;; ++at) {
    if (at == end) refuse_at(start, "a quote that is not closed on its line");
    if (*at != '"') {
      cell += *at;
    } else if (at + 1 < end && at[1] == '"') {
      cell += '"';
      ++at;
    } else {
      return at + 1;
    }
  }
}

void trim(std::string& cell, char delimiter) {
  while (!cell.empty() && is_blank(cell.back(), delimiter)) cell.pop_back();
  std::size_t lead = 0;
  while (lead < cell.size() && is_blank(cell[lead], delimiter)) ++lead;
  cell.erase(0, lead);
}

// The cell starting at `at` (blanks before it passed over), quotes taken off and blanks around it
// trimmed; returns where it ends: at the delimiter after it or the end of the line.
template <class Refuse>
const char* take_cell(const char* at, const char* end, char delimiter, std::string& cell,
                      Refuse refuse_at) {
  if (at < end && *at == '"') {
    at = take_quoted(at, end, cell, refuse_at);
    while (at < end && is_blank(*at, delimiter)) ++at;
    if (at < end && *at != delimiter) refuse_at(at, "text after a closing quote");
  } else {
    const void* next = std::memchr(at, delimiter, std::size_t(end - at));
    const char* cell_end = next ? static_cast<const char*>(next) : end;
    cell.assign(at, cell_end);
    at = cell_end;
  }
  trim(cell, delimiter);
  return at;
}

}  // namespace

void reader::parse_headings(std::string_view line, bool recognise_time) {
  auto refuse_here = [&](const char* at, const std::string& what) { refuse_at(line, at, what); };
  if (line.empty()) refuse(name_, line_, 1, "an empty heading row");
  std::vector<std::pair<std::string, const char*>> cells;
  const char* end = line.data() + line.size();
  for (const char* at = line.data();; ++at) {
    while (at < end && is_blank(*at, dialect_.delimiter)) ++at;
    std::string& cell = cells.emplace_back(std::string(), at).first;
    at = take_cell(at, end, dialect_.delimiter, cell, refuse_here);
    if (at == end) break;
  }
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const auto& [cell, at] = cells[i];
    if (i == 0 && recognise_time && cell == time_heading) {
      layout_.time_column = true;
      continue;
    }
    constexpr std::string_view rate_start = " (rate ";
    if (i == 0 && recognise_time && cell.starts_with(time_heading) &&
        std::string_view(cell).substr(time_heading.size()).starts_with(rate_start)) {
      const std::size_t start = time_heading.size() + rate_start.size();
      float rate = 0;
      bool parsed = false;
      if (cell.size() > start + 1 && cell.ends_with(')')) {
        const char* last = cell.data() + cell.size() - 1;
        auto [end, ec] = std::from_chars(cell.data() + start, last, rate);
        parsed = ec == std::errc() && end == last;
      }
      if (!parsed || !std::isfinite(rate) || !(rate > 0))
        refuse_here(at, "the time heading " + shown(cell) + " gives no rate above 0: it is " +
                            std::string(time_heading) + " (rate R)");
      layout_.time_column = true;
      layout_.rate = rate;
      continue;
    }
    layout_.channels.push_back(heading_channel(cell, at, line, i + 1, layout_.channels.size()));
  }
  if (!told_.units.empty() && told_.units.size() != layout_.channels.size())
    refuse(name_, line_, 1,
           "--units gives " + decimal(told_.units.size()) +
               (told_.units.size() == 1 ? " unit" : " units") + " for the " +
               decimal(layout_.channels.size()) +
               (layout_.channels.size() == 1 ? " channel column" : " channel columns") +
               " of the heading row");
  // A rewritten name that another name already has gets a number, so that every name stays
  // one column's own.
  for (const auto& rewritten : layout_.rewritten) {
    const std::size_t index = rewritten.first;
    std::string& name = layout_.channels[index].name;
    auto taken = [&](const std::string& candidate) {
      for (std::size_t c = 0; c < layout_.channels.size(); ++c)
        if (c != index && layout_.channels[c].name == candidate) return true;
      return false;
    };
    if (!taken(name)) continue;
    std::string base = name.substr(0, max_token_bytes - 12);
    for (std::uint64_t n = 2; taken(name); ++n) name = base + "_" + decimal(n);
  }
}

namespace {

// A heading's name or unit rewritten so that a data file carries it: each run of whitespace
// becomes one '_', and what is too long is cut at a character's start.
std::string tidied(std::string_view token) {
  std::string out;
  bool in_space = false;
  for (char c : token) {
    if (is_c_space(c)) {
      if (!in_space) out += '_';
      in_space = true;
    } else {
      out += c;
      in_space = false;
    }
  }
  if (out.size() > max_token_bytes) {
    std::size_t cut = max_token_bytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

}  // namespace

channel reader::heading_channel(const std::string& cell, const char* at, std::string_view line,
                                std::size_t column, std::size_t index) {
  auto refuse_here = [&](const std::string& what) { refuse_at(line, at, what); };
  const std::string hint = told_.tidy_names ? "" : "; --tidy-names rewrites it";
  const std::string of_column = " of column " + decimal(column);
  std::optional<std::string> name, unit;
  // "name [unit]", as export writes it; else "name[unit]"; else a name alone.
  if (auto space = cell.rfind(" ["); space != cell.npos && cell.back() == ']') {
    name = cell.substr(0, space);
    unit = cell.substr(space + 2, cell.size() - space - 3);
  } else if (auto open = cell.rfind('['); open != cell.npos && cell.back() == ']') {
    name = cell.substr(0, open);
    unit = cell.substr(open + 1, cell.size() - open - 2);
  } else {
    name = cell;
  }
  bool rewritten = false;
  if (name->empty()) {
    rewritten = true;
    if (!told_.tidy_names)
      refuse_here(cell.empty() ? "an empty heading" + of_column + hint
                               : "the heading " + shown(cell) + of_column + " has no name" + hint);
    name = "c" + decimal(column);
  }
  if (!told_.units.empty() && index < told_.units.size()) {
    const std::string& given = told_.units[index];
    if (unit && *unit != given)
      refuse_here("the heading " + shown(cell) + of_column + " gives the unit " + shown(*unit) +
                  ", and --units " + shown(given));
    unit = given;
  } else if (!unit) {
    unit = told_.unit;
    layout_.without_unit.push_back(index);
  }
  channel c{*name, *unit};
  if (!is_valid_token(c.name)) {
    if (!told_.tidy_names) refuse_here(token_problem("name", c.name, of_column) + hint);
    c.name = tidied(c.name);
    rewritten = true;
  }
  if (!is_valid_token(c.unit)) {
    if (!told_.tidy_names) refuse_here(token_problem("unit", c.unit, of_column) + hint);
    c.unit = c.unit.empty() ? told_.unit : tidied(c.unit);
    rewritten = true;
  }
  if (rewritten) layout_.rewritten.emplace_back(index, cell);
  return c;
}

template <class Number>
const char* reader::parse_field(const char* at, const char* end, std::string_view line,
                                Number& value) {
  const char delimiter = dialect_.delimiter;
  const char* start = at;
  // The common case, straight from the buffer: a plain number with a full stop.
  if (dialect_.decimal == '.') {
    while (at < end && is_blank(*at, delimiter)) ++at;
    const char* digits = at;
    if (digits + 1 < end && *digits == '+' && digits[1] != '-' && digits[1] != '+') ++digits;
    if constexpr (std::is_same_v<Number, float>) {
      // Read as a double, whose digits the check of lost digits needs, then rounded to a float.
      double precise = 0;
      auto [next, ec] = std::from_chars(digits, end, precise);
      if (ec == std::errc()) {
        const char* number_end = next;
        at = next;
        while (at < end && is_blank(*at, delimiter)) ++at;
        float rounded = float(precise);
        bool in_range = !(std::isinf(rounded) && std::isfinite(precise)) &&
                        !(rounded == 0 && precise != 0);  // refused below, with their words
        if (in_range && (at == end || *at == delimiter) &&
            std::size_t(at - start) <= max_field_bytes) {
          // Rounding twice differs from rounding once only where the double falls on the middle
          // between two floats; there the float is read from the text itself.
          if (on_float_midpoint(precise, rounded)) std::from_chars(digits, number_end, rounded);
          value = rounded;
          check_digits(channel_, digits, {digits, std::size_t(number_end - digits)}, value,
                       precise);
          return at;
        }
      }
    } else {
      auto [next, ec] = std::from_chars(digits, end, value);
      if (ec == std::errc()) {
        at = next;
        while (at < end && is_blank(*at, delimiter)) ++at;
        if ((at == end || *at == delimiter) && std::size_t(at - start) <= max_field_bytes)
          return at;
      }
    }
  }
  // Everything else, and every refusal: quotes, decimal commas, text that is not a number.
  auto refuse_here = [&](const char* where, const std::string& what) {
    refuse_at(line, where, what);
  };
  at = start;
  while (at < end && is_blank(*at, delimiter)) ++at;
  const char* content = at;
  std::string text;
  at = take_cell(at, end, delimiter, text, refuse_here);
  if (std::size_t(at - start) > max_field_bytes)
    refuse_here(start, "a field longer than " + decimal(max_field_bytes) + " bytes");
  if (told_.missing_values && (text.empty() || std::find(told_.missing.begin(), told_.missing.end(),
                                                         text) != told_.missing.end())) {
    value = std::numeric_limits<Number>::quiet_NaN();
    return at;
  }
  if (text.empty())
    refuse_here(content, "an empty field, where a number was expected (nan for none, or --na)");
  std::string number = text;
  if (dialect_.decimal != '.') {
    if (number.find('.') != number.npos)
      refuse_here(content, shown(text) + " is not a number (the decimal separator is " +
                               dialect_.decimal + ")");
    std::replace(number.begin(), number.end(), dialect_.decimal, '.');
  }
  std::size_t skip = number.size() > 1 && number[0] == '+' && number[1] != '-' && number[1] != '+';
  const char* first = number.data() + skip;
  const char* last = number.data() + number.size();
  auto [next, ec] = std::from_chars(first, last, value);
  if (ec == std::errc::result_out_of_range) {
    double magnitude = 0;
    bool tiny =
        std::from_chars(first, last, magnitude).ec == std::errc() && std::abs(magnitude) < 1;
    refuse_here(content, shown(text) + (tiny ? " is too small for a " : " is too large for a ") +
                             (sizeof(Number) == sizeof(float) ? "float" : "double") +
                             (tiny ? ": it would become 0" : ""));
  }
  if (ec != std::errc() || next != last)
    refuse_here(content, shown(text) + " is not a number" +
                             (told_.missing_values ? "" : " (--na TEXT reads one as none)"));
  if constexpr (std::is_same_v<Number, float>) {
    double precise = 0;
    std::from_chars(first, last, precise);
    check_digits(channel_, content, {first, std::size_t(last - first)}, value, precise);
  }
  return at;
}

namespace {

// The significant digits of a decimal number, trailing zeros left out, and the power of ten of
// the last one: 3.1400e2 has 3, the last at 10^0.
struct significant_digits {
  int count = 0;
  int last_power = 0;
};

significant_digits digits_of(std::string_view number) {
  significant_digits d;
  int point_at = -1, position = 0, last_nonzero = -1, first_nonzero = -1;
  std::size_t i = 0;
  for (; i < number.size(); ++i) {
    char c = number[i];
    if (c == 'e' || c == 'E') break;
    if (c == '.') {
      point_at = position;
      continue;
    }
    if (c < '0' || c > '9') continue;
    if (c != '0') {
      if (first_nonzero < 0) first_nonzero = position;
      last_nonzero = position;
    }
    ++position;
  }
  if (first_nonzero < 0) return d;  // zero
  int exponent = 0;
  if (i < number.size())
    std::from_chars(number.data() + i + 1 + (number[i + 1] == '+'), number.data() + number.size(),
                    exponent);
  if (point_at < 0) point_at = position;
  d.count = last_nonzero - first_nonzero + 1;
  d.last_power = point_at - last_nonzero - 1 + exponent;
  return d;
}

// 10^k for the powers a float's digits can have, beyond which nothing is checked.
constexpr int lowest_power = -70, highest_power = 45;
const std::array<double, highest_power - lowest_power + 1>& powers_of_ten() {
  static const auto table = [] {
    std::array<double, highest_power - lowest_power + 1> powers{};
    for (int k = lowest_power; k <= highest_power; ++k)
      powers[std::size_t(k - lowest_power)] = std::pow(10.0, k);
    return powers;
  }();
  return table;
}

}  // namespace

// Lost: what the float gives back as its shortest text is another number than the table's. A
// number the float holds exactly is kept, and so are up to 6 significant digits (FLT_DIG);
// beyond, the float must be within half a unit of the last digit, and no decimal with one digit
// less may give that float, or its shortest text would be that one ("0.30000001" becomes 0.3).
// Worked out in double rather than by writing the float's text, which would take most of the
// time of reading a table.
void reader::check_digits(std::size_t channel, const char* at, std::string_view number, float value,
                          double wanted) {
  if (double(value) == wanted) return;  // exactly the float, whatever its digits
  const significant_digits digits = digits_of(number);
  if (digits.count <= 6 || !std::isfinite(value)) return;
  if (digits.last_power < lowest_power || digits.last_power + 1 > highest_power) return;
  const double unit = powers_of_ten()[std::size_t(digits.last_power - lowest_power)];
  const double coarser = powers_of_ten()[std::size_t(digits.last_power + 1 - lowest_power)];
  // Half a unit exactly (a float on the middle, as -0.349609375 is between -0.34960937 and
  // -0.34960938) is kept; the slack is for the double's own rounding of the text.
  const double slack = 4 * (std::nextafter(std::abs(wanted), INFINITY) - std::abs(wanted));
  const bool kept = std::abs(double(value) - wanted) <= 0.5 * unit + slack &&
                    float(std::nearbyint(wanted / coarser) * coarser) != value;
  if (kept) return;
  char text[max_float_text];
  char* end = std::to_chars(text, text + sizeof text, value).ptr;
  if (told_.exact)
    refuse(name_, line_, std::uint64_t(at - line_start_) + 1,
           shown(number) + " would become " + std::string(text, end) +
               " as a float; without --exact it is rounded, with a note");
  auto found = std::find_if(lost_.begin(), lost_.end(),
                            [&](const digits_lost& d) { return d.channel == channel; });
  if (found == lost_.end())
    found = lost_.insert(lost_.end(), {channel, line_, std::string(number), value, 0});
  ++found->count;
}

void reader::parse_row(std::string_view line, float* values, double* time) {
  const std::size_t columns = layout_.columns();
  if (line.empty())
    refuse(name_, line_, 1,
           "an empty line, where a row has " + decimal(columns) +
               (columns == 1 ? " field" : " fields"));
  const char* at = line.data();
  const char* end = at + line.size();
  const std::size_t first_channel = layout_.time_column ? 1 : 0;
  line_start_ = line.data();
  for (std::size_t c = 0; c < columns; ++c) {
    if (c < first_channel) {
      at = parse_field(at, end, line, *time);
    } else {
      channel_ = c - first_channel;
      at = parse_field(at, end, line, values[channel_]);
    }
    if (c + 1 == columns) break;
    if (at == end)
      refuse_at(line, end,
                "only " + decimal(c + 1) + (c == 0 ? " field" : " fields") +
                    ", where the heading row has " + decimal(columns));
    ++at;  // the delimiter
  }
  if (at != end)
    refuse_at(line, at + 1, "more fields than the " + decimal(columns) + " of the heading row");
}

std::size_t reader::read_rows(std::size_t max_rows, std::span<float> values,
                              std::span<double> times) {
  const std::size_t width = layout_.channels.size();
  if (values.size() < max_rows * width || (layout_.time_column && times.size() < max_rows))
    throw error("Rows are read into too little room.", error_kind::invalid_argument);
  std::size_t n = 0;
  std::string_view line;
  while (n < max_rows && next_line(line, max_row_bytes_)) {
    parse_row(line, values.data() + n * width, layout_.time_column ? &times[n] : nullptr);
    ++n;
    ++rows_;
  }
  return n;
}

}  // namespace chanlog::csv
