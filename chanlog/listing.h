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

}  // namespace chanlog
