// The memory of records, with the messages that say which part of a record could not be had.
#pragma once

#include <cstdint>
#include <memory>

#include "chanlog/chanlog.h"

namespace chanlog {

// An empty record; throws "Couldn't allocate CHANLOG_DATA.".
std::unique_ptr<CHANLOG_DATA> new_record();
// Throws "malloc_chanlog_data: Couldn't allocate memory of size <count>".
sample_array allocate_samples(std::int32_t count);
// Throws "malloc_chanlog_data: Can't allocate memory for names or units.".
[[noreturn]] void names_out_of_memory();

}  // namespace chanlog
