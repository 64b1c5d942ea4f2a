// Numbers and labels in reports, pictures and messages, whatever the locale: the shortest text
// that reads back to the same value, with a full stop.
#pragma once

#include <cstdint>
#include <string>

#include "chanlog/recording_header.h"

namespace chanlog::cli {

std::string number_text(double value);
std::string number_text(float value);
std::string number_text(std::int64_t value);

// A channel as reports, pictures and tables name it: "force [N]".
std::string channel_label(const channel& c);

}  // namespace chanlog::cli
