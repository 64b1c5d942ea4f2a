// SPDX-License-Identifier: MIT
// Run names (d00000, d00001, ..., d100000) and the counter file "last_data" in the current
// directory that holds the number of the next run. The counter is advanced under an exclusive
// lock and synced before a name is handed out, so processes started together never get the same
// name and a crash never makes the counter lag behind a run file. Failures are thrown as
// chanlog::error; unlike generate_file_name and last_data, these never touch generated_file_name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chanlog/error.h"
#include "chanlog/export.h"

namespace chanlog {

// Hands out the next run name and advances the counter (a missing counter counts from 0).
// Throws "Couldn't open last_data file for write.", "Couldn't write last_data file.", "Bad run
// counter in last_data", ...
CHANLOG_API std::string next_run_name();

// The run name most recently handed out: the counter minus one, or d00000 without a counter.
CHANLOG_API std::string latest_run_name();

// The run name of `number`: d followed by the number padded to five characters ("%05d").
CHANLOG_API std::string run_name(std::int32_t number);

// The number of a run name: d followed by decimal digits, a minus sign allowed first (d00042,
// d7, d100000, d-0001), or nothing for any other name.
CHANLOG_API std::optional<std::int64_t> run_number(std::string_view name);

// Whether `a` lists before `b`: run names first, by number (d00002 before d00010 before
// d100000), then the other names; within each, names byte by byte (d00042 before d0042).
CHANLOG_API bool run_order(std::string_view a, std::string_view b);

}  // namespace chanlog
