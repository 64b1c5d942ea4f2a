// The files a subcommand reads: standard input at most once, and reports on many files that go
// on past one that fails.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "program/program.h"

namespace chanlog::cli {

// Standard input can be read only once: naming it twice among `paths` is refused before any is
// read, rather than failing on the second as an empty input.
void refuse_standard_input_twice(const std::vector<std::string>& paths);

// Reports on each of `files` in turn through `report`: a file that fails gets its line on
// standard error and, when `json` is given, an object with its path and the error there; the
// others are still reported, and the exit status tells that one failed.
void report_each_file(const std::vector<std::string>& files, context& shared, nlohmann::json* json,
                      const std::function<void(const std::string& path)>& report);

}  // namespace chanlog::cli
