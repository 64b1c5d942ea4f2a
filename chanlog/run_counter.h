// Run names (d00042, ...) and the counter file "last_data" in the current directory that holds
// the number of the next run. The counter is read and rewritten in place under an exclusive flock
// (a rename would move the lock off the file that others open), so that processes started
// together never get the same name. Failures are thrown as chanlog::error.
#pragma once

#include <cstdint>
#include <string>

#include "chanlog/file_system.h"

namespace chanlog {

inline constexpr const char* counter_file_name = "last_data";

// "d%05d": d01703, d100000, d-0001.
std::string run_name(std::int32_t number);

// Takes the next run name and advances the counter; forms the name in generated_file_name.
std::string take_run_name(file_system& fs = system_file_system());

// The name of the run most recently handed out, under a shared lock; d00000 when there is no
// counter file (or an empty one), in which case generated_file_name is left as it was.
std::string latest_run_name();

}  // namespace chanlog
