// SPDX-License-Identifier: MIT
// Records made in memory, reporting failures instead of ending the process: what
// malloc_chanlog_data does underneath.
#pragma once

#include <cstdint>
#include <memory>

#include "chanlog/chanlog_data.h"
#include "chanlog/data_reader.h"
#include "chanlog/data_writer.h"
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

// The whole recording at `path` as a record (its filename is `path`), without listing unless the
// options ask for it. "-" is standard input.
CHANLOG_API std::unique_ptr<CHANLOG_DATA> read_record(const std::string& path,
                                                      const read_options& options = {});
// The rest of what `reader` holds as a record (its filename is the reader's name).
CHANLOG_API std::unique_ptr<CHANLOG_DATA> read_record(data_reader& reader);

// Writes `record` to its filename, complete or not at all, as write_chanlog_file does but
// reporting failures: the header line carries the record's total_n_numbers as it stands. A
// record's rate is 0 until it is set, and the classic write puts down any rate as "%f" gives it
// (1e-7 as 0.000000), so that is what these options do unless they say otherwise.
inline constexpr write_options record_write_options{.rate = rate_check::none};
CHANLOG_API void write_record(const CHANLOG_DATA& record,
                              const write_options& options = record_write_options);

}  // namespace chanlog
