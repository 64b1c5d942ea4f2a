// Records made, read and written, with failures thrown as chanlog::error; the public operations
// are thin fail-fast wrappers around these.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "chanlog/byte_source.h"
#include "chanlog/chanlog.h"
#include "chanlog/file_system.h"
#include "chanlog/listing.h"

namespace chanlog {

// The number of values of a record with these counts; throws the refusal of malloc_chanlog_data
// when a count is negative or the product leaves the signed 32-bit range.
std::int32_t record_size(std::int64_t n_channels, std::int64_t n_points);

std::unique_ptr<CHANLOG_DATA> make_record(std::int32_t n_channels, std::int32_t n_points);

// Reads one data file from `source`; `path` names it in the record and in messages.
std::unique_ptr<CHANLOG_DATA> read_record(byte_source& source, const std::string& path,
                                          const listing_sink& listing);

// Writes `record` to its filename through `fs`. Refuses names and units that could not be read
// back, and a record whose arrays do not match its counts, before opening anything.
void write_record(const CHANLOG_DATA& record, file_system& fs = system_file_system());

}  // namespace chanlog
