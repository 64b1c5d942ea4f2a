#include "merge/merge.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "chanlog/byte_source.h"
#include "chanlog/error.h"
#include "chanlog/format.h"
#include "chanlog/number_text.h"
#include "chanlog/output_file.h"
#include "chanlog/record.h"
#include "chanlog/run_counter.h"

namespace chanlog {
namespace {

struct input {
  file_source source;
  reader samples;
  text_part text;

  input(const std::string& path, const listing_sink& listing)
      : source(path), samples(source, path), text(read_text_part(samples, listing)) {}
  std::size_t row_bytes() const { return std::size_t(text.header.n_channels) * value_bytes; }
};

[[noreturn]] void frequency_mismatch(float first, float second) {
  std::string line = "Frequency mismatch: ";
  append_general6(line, first);
  line += ' ';
  append_general6(line, second);
  throw error(line);
}

[[noreturn]] void points_mismatch(std::int32_t first, std::int32_t second) {
  std::string line = "n_points mismatch: ";
  append_decimal(line, first);
  line += ' ';
  append_decimal(line, second);
  throw error(line);
}

// A run name that names an existing file other than the inputs means the counter was reset or
// edited; writing would destroy an unrelated run. Replacing an input (however it is named) is the
// intended case of merging a file with the most recent run when there is no counter yet.
void refuse_unrelated_run(const std::string& run, const input& first, const input& second) {
  struct stat status;
  if (::stat(run.c_str(), &status) == 0) {
    file_identity existing{status.st_dev, status.st_ino};
    if (existing == first.source.identity() || existing == second.source.identity()) return;
  } else if (::lstat(run.c_str(), &status) != 0) {
    return;  // nothing there
  }
  throw error("Run file " + run + " already exists.");
}

std::unique_ptr<std::byte[]> buffer_of(std::size_t bytes) {
  return std::make_unique_for_overwrite<std::byte[]>(bytes);
}

// Rows that fit the budget: whole blocks of rows are read from each input and interleaved.
void interleave_blocks(input& first, input& second, std::int32_t n_points, writer& output,
                       std::size_t rows_per_block) {
  const std::size_t first_row = first.row_bytes(), second_row = second.row_bytes();
  const std::size_t row = first_row + second_row;
  auto in = buffer_of(rows_per_block * row);
  auto out = buffer_of(rows_per_block * row);
  for (std::size_t done = 0; done < std::size_t(n_points);) {
    std::size_t n = std::min(rows_per_block, std::size_t(n_points) - done);
    std::byte* from_first = in.get();
    std::byte* from_second = in.get() + n * first_row;
    first.samples.read_raw({from_first, n * first_row});
    second.samples.read_raw({from_second, n * second_row});
    std::byte* to = out.get();
    for (std::size_t i = 0; i < n; ++i) {
      std::memcpy(to, from_first + i * first_row, first_row);
      std::memcpy(to + first_row, from_second + i * second_row, second_row);
      to += row;
    }
    output.write_raw({out.get(), n * row});
    done += n;
  }
}

// Rows wider than the budget: each row's two halves are passed through in pieces.
void pass_rows_through(input& first, input& second, std::int32_t n_points, writer& output,
                       std::size_t buffer_bytes) {
  buffer_bytes = std::max<std::size_t>(buffer_bytes, 1);  // pieces of nothing would never end
  auto piece = buffer_of(buffer_bytes);
  auto pass = [&](reader& from, std::size_t bytes) {
    while (bytes > 0) {
      std::size_t n = std::min(bytes, buffer_bytes);
      from.read_raw({piece.get(), n});
      output.write_raw({piece.get(), n});
      bytes -= n;
    }
  };
  for (std::int32_t p = 0; p < n_points; ++p) {
    pass(first.samples, first.row_bytes());
    pass(second.samples, second.row_bytes());
  }
}

}  // namespace

void merge_recordings(const std::string& first_path, const std::string& second_path,
                      const listing_sink& listing, file_system& fs, std::size_t buffer_bytes) {
  listing("Reading: " + first_path + "\n");
  input first(first_path, listing);
  listing("Reading: " + second_path + "\n");
  input second(second_path, listing);
  const header_line& a = first.text.header;
  const header_line& b = second.text.header;
  std::int64_t n_channels = std::int64_t{a.n_channels} + b.n_channels;
  std::int32_t n_points = a.n_points;
  std::int32_t total = record_size(n_channels, n_points);

  // The run number is used up from here on, even when the checks below fail.
  std::string run = take_run_name(fs);
  // Exact comparison: 0 matches -0, and a NaN matches nothing.
  if (!(a.frequency == b.frequency)) frequency_mismatch(a.frequency, b.frequency);
  if (a.n_points != b.n_points) points_mismatch(a.n_points, b.n_points);
  refuse_unrelated_run(run, first, second);

  std::vector<std::string> names = first.text.names, units = first.text.units;
  names.insert(names.end(), second.text.names.begin(), second.text.names.end());
  units.insert(units.end(), second.text.units.begin(), second.text.units.end());
  output_file out(run, fs);
  writer output(out);
  output.write_text(total, std::int32_t(n_channels), n_points, a.frequency, names, units);
  std::size_t row = first.row_bytes() + second.row_bytes();
  if (row > 0 && n_points > 0) {
    // Room for each row twice: once as read, once interleaved.
    std::size_t rows_per_block = buffer_bytes / (2 * row);
    if (rows_per_block > 0)
      interleave_blocks(first, second, n_points, output, rows_per_block);
    else
      pass_rows_through(first, second, n_points, output, buffer_bytes);
  }
  output.finish();
  out.commit();
}

}  // namespace chanlog
