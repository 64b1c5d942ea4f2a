// SPDX-License-Identifier: MIT
// The record of one recording in memory, shared by the classic operations (chanlog.h) and the
// throwing record API (record.h): a plain struct whose fields the caller reads and fills.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
