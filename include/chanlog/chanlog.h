// SPDX-License-Identifier: MIT
// chanlog: multichannel sampled recordings (32-bit float samples on named channels with units, at
// a fixed rate) in memory and in data files, and the run names under which they are kept.
//
// These are the classic operations, and every one is fail-fast: when it fails it writes one line
// to standard error and ends the process with exit status -1, and read_chanlog lists what it
// reads on standard output.
// Callers never test results for failure. A program that must survive a bad file, or print
// nothing, uses the streaming API instead (chanlog/data_reader.h, data_writer.h, run_names.h),
// which reports every failure as chanlog::error; these operations are thin wrappers over it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chanlog/chanlog_data.h"
#include "chanlog/export.h"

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
