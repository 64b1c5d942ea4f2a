// Numbers and labels in reports, pictures and messages, whatever the locale: the shortest text
// that reads back to the same value, with a full stop.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "chanlog/recording_header.h"

namespace chanlog::cli {

std::string number_text(double value);
std::string number_text(float value);
std::string number_text(std::int64_t value);

// A count of things, "1 channel", "3 channels": `thing` is the singular, which takes an s.
std::string count_text(std::int64_t n, std::string_view thing);
// A rate as reports and messages give it: "1 sample/second", "500 samples/second".
std::string rate_text(double rate);
// A duration as text reports give it, to three significant digits and no fewer whole seconds
// ("1.43 seconds", "0.0213 seconds", "3601 seconds", "1 second"); --json gives it exactly.
std::string duration_text(double seconds);

// A channel as reports, pictures and tables name it: "force [N]".
std::string channel_label(const channel& c);

}  // namespace chanlog::cli
