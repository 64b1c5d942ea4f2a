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

#include "chanlog/data_reader.h"
#include "chanlog/data_writer.h"
#include "chanlog/error.h"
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
  std::string listing;
  try {
    auto input = chanlog::data_reader::from_memory(
        bytes, input_name, {.listing = [&](std::string_view line) { listing += line; }});
    return chanlog::read_record(input);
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
  chanlog::recording_header header{
      .n_points = record.n_points, .frequency = record.frequency, .channels = {}};
  for (std::size_t c = 0; c < record.names.size(); ++c)
    header.channels.push_back({record.names[c], record.units[c]});
  std::vector<std::byte> bytes;
  // The rate as the file gave it, whatever it is: writing it again gives the same text.
  auto out = chanlog::data_writer::to_memory(bytes, header, {.rate = chanlog::rate_check::none});
  out.write_rows(std::span(record.data.data(), record.data.size()));
  out.commit();
  return bytes;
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
