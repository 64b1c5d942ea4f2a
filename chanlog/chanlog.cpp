// The public operations: each runs the core and turns a failure into the message line and exit
// status -1.
#include "chanlog/chanlog.h"

#include "chanlog/boundary.h"
#include "chanlog/byte_source.h"
#include "chanlog/listing.h"
#include "chanlog/number_text.h"
#include "chanlog/record.h"
#include "chanlog/run_counter.h"

std::unique_ptr<CHANLOG_DATA> malloc_chanlog_data(std::int32_t n_channels, std::int32_t n_points) {
  return chanlog::fail_fast("malloc_chanlog_data",
                            [&] { return chanlog::make_record(n_channels, n_points); });
}

std::int32_t find_channel(std::string_view name, const CHANLOG_DATA& record) {
  return chanlog::fail_fast("find_channel", [&] {
    std::string line;
    for (std::int32_t i = 0; i < record.n_channels && std::size_t(i) < record.names.size(); ++i) {
      if (record.names[std::size_t(i)] == name) {
        line = "Found " + std::string(name) + " at ";
        chanlog::append_decimal(line, i);
        chanlog::write_stdout(line + "\n");
        return i;
      }
    }
    chanlog::write_stdout("Didn't find " + std::string(name) + "\n");
    return std::int32_t{-1};
  });
}

std::unique_ptr<CHANLOG_DATA> read_chanlog(const std::string& path) {
  return chanlog::fail_fast("read_chanlog", [&] {
    chanlog::file_source source(path);
    return chanlog::read_record(source, path, chanlog::write_stdout);
  });
}

void write_chanlog_file(const CHANLOG_DATA& record) {
  chanlog::fail_fast("write_chanlog_file", [&] { chanlog::write_record(record); });
}

std::string generate_file_name() {
  return chanlog::fail_fast("generate_file_name", [] { return chanlog::take_run_name(); });
}

std::string last_data() {
  return chanlog::fail_fast("last_data", [] { return chanlog::latest_run_name(); });
}
