// Run names (d00042, ...) and the counter file "last_data" in the current directory that holds
// the number of the next run. The counter is read and rewritten in place under an exclusive flock
// (a rename would move the lock off the file that others open), so that processes started
// together never get the same name, and synced before the number is handed out, so that after a
// power loss it never lags behind a run file that survived. Failures are thrown as chanlog::error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "chanlog/file_system.h"
#include "chanlog/run_names.h"

namespace chanlog {

inline constexpr const char* counter_file_name = "last_data";

// Takes the number of the next run and advances the counter.
std::int32_t take_run_number(file_system& fs = system_file_system());

// The number of the run most recently handed out, under a shared lock; nothing when there is no
// counter file that can be opened (or only an empty one).
std::optional<std::int32_t> latest_run_number(file_system& fs = system_file_system());

}  // namespace chanlog
