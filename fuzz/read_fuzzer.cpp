// The reader's promise on arbitrary bytes: an input is either read exactly or refused with one of
// its messages. Exactness is checked by writing the record and reading it back: the second record
// must write the very same bytes. Anything else aborts, so that libFuzzer (or the replay driver)
// reports it; the sanitizers and libFuzzer's limits catch crashes, leaks, exits and allocations
// out of proportion to the input.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chanlog/error.h"
#include "chanlog/format.h"
#include "chanlog/record.h"

namespace {

const std::string input_name = "input";

// An input in memory can fail only in its content or in the memory it needs: a failure to open or
// read a file here would be a fault.
bool is_refusal(std::string_view message) {
  constexpr std::string_view allocation = "malloc_chanlog_data: Couldn't allocate memory of size ";
  return message == "Header error reading " + input_name ||
         message == "Sample block too short reading " + input_name ||
         message == "malloc_chanlog_data: Can't allocate memory for names or units." ||
         message == "Couldn't allocate CHANLOG_DATA." ||
         (message.starts_with(allocation) && message.size() > allocation.size() &&
          message.find_first_not_of("0123456789", allocation.size()) == message.npos);
}

// The record, or nothing when the input is refused.
std::unique_ptr<CHANLOG_DATA> read(std::span<const std::byte> bytes) {
  chanlog::memory_source source(bytes);
  std::string listing;
  try {
    return chanlog::read_record(source, input_name,
                                [&](std::string_view line) { listing += line; });
  } catch (const chanlog::error& e) {
    if (!is_refusal(e.what())) std::abort();
    return nullptr;
  }
}

// What the writer must carry over: counts, channels and every bit of the samples exactly, the
// frequency to the six decimals of its text (so a second trip changes nothing). Checked apart from
// the written bytes, which a writer that lost something would still write the same way twice.
bool same_record(const CHANLOG_DATA& a, const CHANLOG_DATA& b) {
  bool same_frequency = a.frequency == b.frequency ||
                        (std::isnan(a.frequency) && std::isnan(b.frequency)) ||
                        std::abs(double(a.frequency) - double(b.frequency)) <= 1e-6;
  return a.total_n_numbers == b.total_n_numbers && a.n_channels == b.n_channels &&
         a.n_points == b.n_points && same_frequency && a.names == b.names && a.units == b.units &&
         a.data.size() == b.data.size() &&
         (a.data.empty() || std::memcmp(a.data.data(), b.data.data(), a.data.size() * 4) == 0);
}

std::vector<std::byte> write(const CHANLOG_DATA& record) {
  chanlog::memory_sink sink;
  chanlog::writer out(sink);
  out.write_text(record.total_n_numbers, record.n_channels, record.n_points, record.frequency,
                 record.names, record.units);
  out.write_values(std::span(record.data.data(), record.data.size()));
  out.finish();
  return sink.bytes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    auto first = read(std::as_bytes(std::span(data, size)));
    if (!first) return 0;
    std::vector<std::byte> written = write(*first);
    auto second = read(written);
    if (!second || !same_record(*first, *second) || write(*second) != written) std::abort();
  } catch (...) {  // a logic_error of the reader or writer, a bad_alloc that got through
    std::abort();
  }
  return 0;
}
