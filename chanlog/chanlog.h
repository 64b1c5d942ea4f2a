// SPDX-License-Identifier: MIT
// chanlog: multichannel sampled recordings (32-bit float samples on named channels with units, at
// a fixed rate) in memory and in data files, and the run names under which they are kept.
//
// Every operation here is fail-fast: when it fails it writes one line to standard error and ends
// the process with exit status -1, and read_chanlog lists what it reads on standard output.
// Callers never test results for failure. A program that must survive a bad file, or print
// nothing, uses the streaming API instead (chanlog/data_reader.h, data_writer.h, run_names.h),
// which reports every failure as chanlog::error; these operations are thin wrappers over it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chanlog/export.h"
#include "chanlog/large_files.h"
#include "chanlog/sample_array.h"

// One recording in memory. The counts are fixed when the record is made; the sample of channel c
// at point p is data[p * n_channels + c].
typedef struct chanlog_data {
  std::string filename;  // where it was read from or will be written to; empty at creation
  std::int32_t total_n_numbers = 0;  // n_points x n_channels
  std::int32_t n_points = 0;
  std::int32_t n_channels = 0;
  float frequency = 0;             // samples per second
  chanlog::sample_array data;      // total_n_numbers values; empty when there are none
  std::vector<std::string> names;  // n_channels entries, in column order
  std::vector<std::string> units;  // parallel to names
} CHANLOG_DATA;

// A record of `n_channels` x `n_points` samples with unset names, units and values, frequency 0
// and no file name. Refuses negative counts and more than 2^31 - 1 values.
CHANLOG_API std::unique_ptr<CHANLOG_DATA> malloc_chanlog_data(std::int32_t n_channels,
                                                              std::int32_t n_points);

// The column of the first channel called exactly `name`, or -1; says which on standard output.
CHANLOG_API std::int32_t find_channel(std::string_view name, const CHANLOG_DATA& record);

// Reads the data file at `path`, listing its counts and channels on standard output.
CHANLOG_API std::unique_ptr<CHANLOG_DATA> read_chanlog(const std::string& path);

// Writes `record` to the path in its filename field: the file is replaced only once it has been
// written completely, so a failure leaves the old file as it was.
CHANLOG_API void write_chanlog_file(const CHANLOG_DATA& record);

// Hands out the next run name (d00042, ...) from the counter file "last_data" in the current
// directory, and advances the counter. Safe against other processes doing the same.
CHANLOG_API std::string generate_file_name();

// The run name most recently handed out: the counter minus one, or d00000 without a counter file.
CHANLOG_API std::string last_data();

// Where both run-name operations form the name they return.
extern CHANLOG_API char generated_file_name[10000];
