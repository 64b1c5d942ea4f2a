// SPDX-License-Identifier: MIT
// Records made in memory, reporting failures instead of ending the process: what
// malloc_chanlog_data does underneath.
#pragma once

#include <cstdint>
#include <memory>

#include "chanlog/chanlog.h"
#include "chanlog/error.h"
#include "chanlog/export.h"

namespace chanlog {

// The number of values of a record with these counts; throws "malloc_chanlog_data: Can't make a
// record of <n> channels and <m> points" when a count is negative or the product leaves the
// signed 32-bit range.
CHANLOG_API std::int32_t record_size(std::int64_t n_channels, std::int64_t n_points);

// A record of `n_channels` x `n_points` samples with empty names and units, unset values,
// frequency 0 and no file name.
CHANLOG_API std::unique_ptr<CHANLOG_DATA> make_record(std::int32_t n_channels,
                                                      std::int32_t n_points);

}  // namespace chanlog
