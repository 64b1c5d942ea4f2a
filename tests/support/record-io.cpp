// record-io: the C++ side of the Python module's tests, so that they compare the module with the
// library's own reader and writer in another process.
//   record-io write PATH N_POINTS FREQUENCY [NAME UNIT]... < host floats
//     writes the record with write_chanlog_file;
//   record-io read PATH VALUES
//     reads PATH with read_record, prints "n_points n_channels frequency" and a line "name unit"
//     a channel, and writes the samples to VALUES as host floats;
//   record-io broken-files
//     prints the table of broken files, a line each: refusal, the bytes in hex, what it is, with
//     tabs between them.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "broken_files.h"
#include "chanlog/chanlog.h"
#include "chanlog/data_reader.h"
#include "chanlog/fail_fast.h"
#include "chanlog/record.h"

namespace {

template <class Number>
bool parse(std::string_view text, Number& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

std::string standard_input() {
  std::string bytes;
  char piece[65536];
  while (std::size_t n = std::fread(piece, 1, sizeof piece, stdin)) bytes.append(piece, n);
  return bytes;
}

int write_record(int argc, char** argv) {
  std::int32_t n_points;
  float frequency;
  if (argc % 2 != 1 || !parse(argv[3], n_points) || !parse(argv[4], frequency)) return 2;
  auto n_channels = std::int32_t((argc - 5) / 2);
  auto record = malloc_chanlog_data(n_channels, n_points);
  record->filename = argv[2];
  record->frequency = frequency;
  for (std::int32_t c = 0; c < n_channels; ++c) {
    record->names[std::size_t(c)] = argv[5 + 2 * c];
    record->units[std::size_t(c)] = argv[6 + 2 * c];
  }
  std::string values = standard_input();
  if (values.size() != record->data.size() * sizeof(float)) return 2;
  if (!values.empty()) std::memcpy(record->data.data(), values.data(), values.size());
  write_chanlog_file(*record);
  return 0;
}

int read_record(const char* path, const char* values_path) {
  auto record = chanlog::read_record(path);
  char frequency[64];
  *std::to_chars(frequency, frequency + sizeof frequency - 1, record->frequency).ptr = '\0';
  std::printf("%d %d %s\n", record->n_points, record->n_channels, frequency);
  for (std::size_t c = 0; c < record->names.size(); ++c)
    std::printf("%s %s\n", record->names[c].c_str(), record->units[c].c_str());
  std::FILE* values = std::fopen(values_path, "wb");
  if (!values) return 1;
  std::size_t n = record->data.size();
  bool written = n == 0 || std::fwrite(record->data.data(), sizeof(float), n, values) == n;
  return std::fclose(values) == 0 && written ? 0 : 1;
}

int print_broken_files() {
  for (const auto& file : test_support::broken_files()) {
    using refusal = test_support::broken_file::refusal;
    std::printf("%s\t", file.expected == refusal::header ? "header" : "short_block");
    for (unsigned char byte : file.bytes) std::printf("%02x", byte);
    std::printf("\t%s\n", file.what);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  int status = 2;
  chanlog::fail_fast("record-io", [&] {
    if (mode == "write" && argc >= 5) status = write_record(argc, argv);
    if (mode == "read" && argc == 4) status = read_record(argv[2], argv[3]);
    if (mode == "broken-files" && argc == 2) status = print_broken_files();
  });
  if (status == 2) std::fputs("Usage: see the comment at the top of record-io.cpp\n", stderr);
  return status;
}
