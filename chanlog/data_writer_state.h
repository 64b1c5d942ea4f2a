// Writing through a given set of system calls, for the tests that make them fail or count them.
#pragma once

#include "chanlog/chanlog.h"
#include "chanlog/data_writer.h"
#include "chanlog/file_system.h"
#include "chanlog/record.h"

namespace chanlog {

void write_record(const CHANLOG_DATA& record, file_system& fs,
                  const write_options& options = record_write_options);

// data_writer::create, the file written through `fs`.
data_writer create_data_writer(const std::string& path, const recording_header& header,
                               const write_options& options, file_system& fs);

}  // namespace chanlog
