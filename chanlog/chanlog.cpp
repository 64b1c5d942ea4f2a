// The classic, fail-fast operations: each runs the streaming API and turns a failure into the
// message line and exit status -1.
#include "chanlog/chanlog.h"

#include <cstring>

#include "chanlog/data_reader.h"
#include "chanlog/data_writer.h"
#include "chanlog/fail_fast.h"
#include "chanlog/number_text.h"
#include "chanlog/record.h"
#include "chanlog/run_counter.h"
#include "chanlog/run_names.h"

// Shared by the whole process and written without a lock. The operations return separate strings,
// so a later call changes this buffer but not a name already returned.
char generated_file_name[10000];

namespace {

// Copies the terminating NUL too, hence size() + 1. No length check is needed for run names: the
// longest, d-2147483648, takes 13 bytes of the 10000.
std::string keep_in_buffer(const std::string& name) {
  std::memcpy(generated_file_name, name.c_str(), name.size() + 1);
  return name;
}

}  // namespace

std::unique_ptr<CHANLOG_DATA> malloc_chanlog_data(std::int32_t n_channels, std::int32_t n_points) {
  return chanlog::fail_fast("malloc_chanlog_data",
                            [&] { return chanlog::make_record(n_channels, n_points); });
}

std::int32_t find_channel(std::string_view name, const CHANLOG_DATA& record) {
  return chanlog::fail_fast("find_channel", [&] {
    std::string line;
    // Both bounds matter: the fields are public, so names may hold fewer entries than n_channels
    // says, and the search then ends with the names.
    for (std::int32_t i = 0; i < record.n_channels && std::size_t(i) < record.names.size(); ++i) {
      if (record.names[std::size_t(i)] == name) {
        line = "Found " + std::string(name) + " at ";
        chanlog::append_decimal(line, i);
        chanlog::write_stdout(line + "\n");
        return i;
      }
    }
    chanlog::write_stdout("Didn't find " + std::string(name) + "\n");
    // A missing name is an answer, not a failure, so the process goes on. The braces give both
    // returns the same type, which the lambda needs.
    return std::int32_t{-1};
  });
}

std::unique_ptr<CHANLOG_DATA> read_chanlog(const std::string& path) {
  return chanlog::fail_fast("read_chanlog", [&] {
    return chanlog::read_record(
        path, {.listing = chanlog::write_stdout, .dash_is_standard_input = false});
  });
}

void write_chanlog_file(const CHANLOG_DATA& record) {
  chanlog::fail_fast("write_chanlog_file", [&] {
    chanlog::write_record(record,
                          {.dash_is_standard_output = false, .rate = chanlog::rate_check::none});
  });
}

std::string generate_file_name() {
  return chanlog::fail_fast("generate_file_name", [] {
    return keep_in_buffer(chanlog::run_name(chanlog::take_run_number()));
  });
}

std::string last_data() {
  return chanlog::fail_fast("last_data", [] {
    // Without a counter the name is d00000 and the buffer keeps what it held.
    auto number = chanlog::latest_run_number();
    // A counter that yields 0 and a missing counter both return d00000, but only the first writes
    // the buffer.
    return number ? keep_in_buffer(chanlog::run_name(*number)) : chanlog::run_name(0);
  });
}
