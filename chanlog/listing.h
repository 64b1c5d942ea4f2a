// What reading a data file reports: a summary line once the header line is parsed and one line
// per channel as soon as it is read, so that the lines before a failure show how far it got. The
// fail-fast reader and the merge list through this one code path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chanlog/format.h"
#include "chanlog/recording_header.h"

namespace chanlog {

std::string summary_line(const header_line& header);
std::string channel_line(std::int32_t index, std::string_view name, std::string_view unit);

struct text_part {
  header_line line;
  std::vector<channel> channels;
};

// Reads the whole text part through `input.end_text(spool_unknown)`, listing as it goes (when
// `listing` is set).
text_part read_text_part(reader& input, const listing_callback& listing,
                         bool spool_unknown = false);

// The text part as a merge passes it on: the channel lines as the writer writes them.
struct channel_lines {
  header_line line;
  std::string lines;  // "name unit\n" for each channel
};

// Reads and lists like read_text_part, but hands the channel lines of the listing to `listing`
// many at a time (always whole lines, and all of them before a failure is thrown): for lists of
// many channels, a call per line costs more than reading them.
channel_lines read_channel_lines(reader& input, const listing_callback& listing,
                                 bool spool_unknown = false);

}  // namespace chanlog
