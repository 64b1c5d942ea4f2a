/*
 * Builds records in memory and turns an allocation that fails into an error naming the part that
 * could not be had. make_record settles the sample count first, then fills a fresh record in
 * stages; its unique_ptr frees the partial record if a later stage throws.
 */
#include "chanlog/record.h"

#include <new>
#include <stdexcept>

#include "chanlog/format.h"
#include "chanlog/number_text.h"
#include "chanlog/record_memory.h"

namespace chanlog {

std::unique_ptr<CHANLOG_DATA> new_record() {
  try {
    return std::make_unique<CHANLOG_DATA>();
  } catch (const std::bad_alloc&) {
    throw error("Couldn't allocate CHANLOG_DATA.", error_kind::out_of_memory);
  }
}

sample_array allocate_samples(std::int32_t count) {
  try {
    // The values stay unset, and `count` must not be negative: the cast would turn -1 into a huge
    // size.
    return sample_array::uninitialized(std::size_t(count));
  } catch (const std::bad_alloc&) {
    std::string line = "Couldn't allocate memory of size ";
    append_decimal(line, count);
    throw error(line, error_kind::out_of_memory, 0, record_operation);
  }
}

[[noreturn]] void names_out_of_memory() {
  throw error("Can't allocate memory for names or units.", error_kind::out_of_memory, 0,
              record_operation);
}

std::int32_t record_size(std::int64_t n_channels, std::int64_t n_points) {
  if (auto total = value_count(n_channels, n_points)) return *total;
  std::string line = "Can't make a record of ";
  append_decimal(line, n_channels);
  line += " channels and ";
  append_decimal(line, n_points);
  line += " points";
  throw error(line, error_kind::invalid_argument, 0, record_operation);
}

std::unique_ptr<CHANLOG_DATA> make_record(std::int32_t n_channels, std::int32_t n_points) {
  // Comes before any allocation, so 60000 x 60000, beyond 32 bits, is refused at no cost.
  std::int32_t total = record_size(n_channels, n_points);
  auto record = new_record();
  record->n_channels = n_channels;
  record->n_points = n_points;
  record->total_n_numbers = total;
  making_names([&] {
    record->names.resize(std::size_t(n_channels));
    record->units.resize(std::size_t(n_channels));
  });
  // A record of 3 channels and 0 points still gets three names and units, but no sample
  // allocation.
  if (total > 0) record->data = allocate_samples(total);
  return record;
}

}  // namespace chanlog
