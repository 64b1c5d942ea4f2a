// Record writing through a given set of system calls, for the tests that make them fail.
#pragma once

#include "chanlog/chanlog.h"
#include "chanlog/data_writer.h"
#include "chanlog/file_system.h"
#include "chanlog/record.h"

namespace chanlog {

void write_record(const CHANLOG_DATA& record, file_system& fs,
                  const write_options& options = record_write_options);

}  // namespace chanlog
