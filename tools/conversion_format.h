// The formats chanlog export and import convert to and from, and which one a file's name asks for
// when --format does not say.
#pragma once

#include <array>
#include <string>

namespace chanlog::cli {

inline constexpr std::array<const char*, 3> conversion_formats = {"csv", "tsv", "wav"};

// `chosen` when given, else the format the name of `path` ends in (.csv, .tsv, .wav), else csv.
inline std::string conversion_format(const std::string& chosen, const std::string& path) {
  if (!chosen.empty()) return chosen;
  for (const char* format : conversion_formats)
    if (path.ends_with(std::string(".") + format)) return format;
  return "csv";
}

}  // namespace chanlog::cli
