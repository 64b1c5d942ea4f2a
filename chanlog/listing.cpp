#include "chanlog/listing.h"

#include <new>
#include <stdexcept>

#include "chanlog/number_text.h"
#include "chanlog/record_memory.h"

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

text_part read_text_part(reader& input, const listing_callback& listing, bool spool_unknown) {
  text_part text;
  text.line = input.read_header_line();
  if (listing) listing(summary_line(text.line));
  // The channel list grows with what is actually read: the count alone justifies no memory.
  std::string name, unit;
  for (std::int32_t i = 0; i < text.line.n_channels; ++i) {
    input.read_channel(name, unit);
    try {
      text.channels.push_back({name, unit});
    } catch (const std::bad_alloc&) {
      names_out_of_memory();
    } catch (const std::length_error&) {
      names_out_of_memory();
    }
    if (listing) listing(channel_line(i, name, unit));
  }
  input.end_text(spool_unknown);
  return text;
}

channel_lines read_channel_lines(reader& input, const listing_callback& listing,
                                 bool spool_unknown) {
  constexpr std::size_t listing_piece_bytes = 64 * 1024;
  channel_lines text;
  text.line = input.read_header_line();
  if (listing) listing(summary_line(text.line));
  std::string listed;  // lines read, not yet handed to `listing`
  auto hand_over = [&] {
    // Emptied first: lines that could not be handed over are not tried again.
    std::string piece;
    piece.swap(listed);
    if (listing && !piece.empty()) listing(piece);
    listed.swap(piece);
    listed.clear();
  };
  try {
    for (std::int32_t i = 0; i < text.line.n_channels; ++i) {
      std::size_t start = text.lines.size();
      input.read_channel_line(text.lines);
      if (!listing) continue;
      append_decimal(listed, i);
      listed += ": ";
      listed.append(text.lines, start);
      if (listed.size() >= listing_piece_bytes) hand_over();
    }
    hand_over();
    input.end_text(spool_unknown);
  } catch (const std::bad_alloc&) {
    hand_over();
    names_out_of_memory();
  } catch (const std::length_error&) {
    hand_over();
    names_out_of_memory();
  } catch (...) {
    hand_over();
    throw;
  }
  return text;
}

}  // namespace chanlog
