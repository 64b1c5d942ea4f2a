// What chanlog info says of an EDF or BDF file: its kind, header fields, signals and annotations,
// read through EDFlib without reading the samples.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace chanlog::cli {

// Whether the file at `path` ("-": standard input, when it is a file) begins as an EDF or BDF
// file does. Reads nothing that a later reader would miss.
bool looks_like_edf(const std::string& path);

struct edf_description {
  std::string text;     // the text report, with its final newline
  nlohmann::json json;  // the same as one JSON object
};
// Throws chanlog::error. Through the chanlog-edf module, whose own is read_edf_description.
edf_description describe_edf(const std::string& path);
edf_description read_edf_description(const std::string& path);

}  // namespace chanlog::cli
