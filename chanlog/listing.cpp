#include "chanlog/listing.h"

#include <algorithm>
#include <new>

#include "chanlog/error.h"
#include "chanlog/number_text.h"

namespace chanlog {

std::string summary_line(const header_line& header) {
  std::string line;
  append_decimal(line, header.n_points);
  line += " points, ";
  append_decimal(line, header.n_channels);
  line += " channels in sample, ";
  append_decimal(line, header.total_n_numbers);
  line += " numbers total, ";
  append_general6(line, header.frequency);
  line += " samples/second.\n";
  return line;
}

std::string channel_line(std::int32_t index, std::string_view name, std::string_view unit) {
  std::string line;
  append_decimal(line, index);
  line += ": ";
  line += name;
  line += ' ';
  line += unit;
  line += '\n';
  return line;
}

text_part read_text_part(reader& input, const listing_sink& listing) {
  text_part text;
  text.header = input.read_header_line();
  listing(summary_line(text.header));
  // The channel list grows with what is actually read: the count alone justifies no memory.
  std::string name, unit;
  for (std::int32_t i = 0; i < text.header.n_channels; ++i) {
    input.read_channel(name, unit);
    try {
      text.names.push_back(name);
      text.units.push_back(unit);
    } catch (const std::bad_alloc&) {
      throw error("malloc_chanlog_data: Can't allocate memory for names or units.");
    }
    listing(channel_line(i, name, unit));
  }
  input.end_text();
  return text;
}

}  // namespace chanlog
