// What reading a data file reports: a summary line once the header line is parsed and one line
// per channel as soon as it is read, so that the lines before a failure show how far it got. The
// record reader and the merge tool list through this one code path.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "chanlog/format.h"

namespace chanlog {

// Receives each listing line as it is made (standard output, or a string in tests).
using listing_sink = std::function<void(std::string_view)>;

std::string summary_line(const header_line& header);
std::string channel_line(std::int32_t index, std::string_view name, std::string_view unit);

struct text_part {
  header_line header;
  std::vector<std::string> names;
  std::vector<std::string> units;
};

// Reads the whole text part through `input.end_text()`, listing as it goes.
text_part read_text_part(reader& input, const listing_sink& listing);

}  // namespace chanlog
