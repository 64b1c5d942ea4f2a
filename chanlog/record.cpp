#include "chanlog/record.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "chanlog/error.h"
#include "chanlog/format.h"
#include "chanlog/number_text.h"
#include "chanlog/output_file.h"

namespace chanlog {
namespace {

std::unique_ptr<CHANLOG_DATA> new_record() {
  try {
    return std::make_unique<CHANLOG_DATA>();
  } catch (const std::bad_alloc&) {
    throw error("Couldn't allocate CHANLOG_DATA.");
  }
}

sample_array allocate_samples(std::int32_t count) {
  try {
    return sample_array::uninitialized(std::size_t(count));
  } catch (const std::bad_alloc&) {
    std::string line = "malloc_chanlog_data: Couldn't allocate memory of size ";
    append_decimal(line, count);
    throw error(line);
  }
}

// From an input of unknown size (a pipe) the sample block is read into an array that grows with
// what arrives, so that a header announcing billions of values costs nothing until they come.
sample_array read_growing(reader& input, std::int32_t total) {
  constexpr std::int32_t first_values = 1 << 18;
  sample_array values = allocate_samples(std::min(total, first_values));
  std::size_t filled = 0;
  for (;;) {
    std::size_t n = values.size() - filled;
    input.read_values(std::span(values.data() + filled, n));
    filled += n;
    if (filled == std::size_t(total)) return values;
    auto larger = allocate_samples(std::int32_t(std::min<std::int64_t>(total, 2 * filled)));
    std::memcpy(larger.data(), values.data(), filled * sizeof(float));
    values = std::move(larger);
  }
}

}  // namespace

std::int32_t record_size(std::int64_t n_channels, std::int64_t n_points) {
  if (auto total = value_count(n_channels, n_points)) return *total;
  std::string line = "malloc_chanlog_data: Can't make a record of ";
  append_decimal(line, n_channels);
  line += " channels and ";
  append_decimal(line, n_points);
  line += " points";
  throw error(line);
}

std::unique_ptr<CHANLOG_DATA> make_record(std::int32_t n_channels, std::int32_t n_points) {
  std::int32_t total = record_size(n_channels, n_points);
  auto record = new_record();
  record->n_channels = n_channels;
  record->n_points = n_points;
  record->total_n_numbers = total;
  try {
    record->names.resize(std::size_t(n_channels));
    record->units.resize(std::size_t(n_channels));
  } catch (const std::bad_alloc&) {
    throw error("malloc_chanlog_data: Can't allocate memory for names or units.");
  }
  if (total > 0) record->data = allocate_samples(total);
  return record;
}

std::unique_ptr<CHANLOG_DATA> read_record(byte_source& source, const std::string& path,
                                          const listing_sink& listing) {
  reader input(source, path);
  text_part text = read_text_part(input, listing);
  auto record = new_record();
  record->filename = path;
  record->n_channels = text.header.n_channels;
  record->n_points = text.header.n_points;
  record->total_n_numbers = text.header.total_n_numbers;
  record->frequency = text.header.frequency;
  record->names = std::move(text.names);
  record->units = std::move(text.units);
  std::int32_t total = text.header.total_n_numbers;
  if (total > 0) {
    if (input.block_size_checked()) {
      record->data = allocate_samples(total);
      input.read_values(std::span(record->data.data(), record->data.size()));
    } else {
      record->data = read_growing(input, total);
    }
  }
  return record;
}

void write_record(const CHANLOG_DATA& record, file_system& fs) {
  auto total = value_count(record.n_channels, record.n_points);
  if (!total || record.data.size() < std::size_t(*total) ||
      record.names.size() != std::size_t(record.n_channels) ||
      record.units.size() != record.names.size())
    throw error("Record counts don't match its contents for " + record.filename);
  auto writable = [](const std::string& token) { return is_writable_token(token); };
  if (!std::all_of(record.names.begin(), record.names.end(), writable) ||
      !std::all_of(record.units.begin(), record.units.end(), writable))
    throw error("Bad channel name or unit for " + record.filename);
  output_file out(record.filename, fs);
  writer output(out);
  output.write_text(record.total_n_numbers, record.n_channels, record.n_points, record.frequency,
                    record.names, record.units);
  output.write_values(std::span(record.data.data(), std::size_t(*total)));
  output.finish();
  out.commit();
}

}  // namespace chanlog
