// The memory of records, with the messages that say which part of a record could not be had.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "chanlog/chanlog_data.h"
#include "chanlog/error.h"

namespace chanlog {

// An empty record; throws "Couldn't allocate CHANLOG_DATA.".
std::unique_ptr<CHANLOG_DATA> new_record();
// The fail-fast operations name this one before the messages of a record that could not be made,
// wherever it was being made.
inline constexpr char record_operation[] = "malloc_chanlog_data";

// Throws "Couldn't allocate memory of size <count>".
sample_array allocate_samples(std::int32_t count);
// Throws "Can't allocate memory for names or units.".
[[noreturn]] void names_out_of_memory();

// Runs `work`, which makes room for names or units, and turns memory that runs out there into
// names_out_of_memory().
template <class Work>
decltype(auto) making_names(Work&& work) {
  try {
    return std::forward<Work>(work)();
  } catch (const std::bad_alloc&) {
    names_out_of_memory();
  } catch (const std::length_error&) {  // more than a container can hold
    names_out_of_memory();
  }
}

}  // namespace chanlog
