// SPDX-License-Identifier: MIT
// Reading data files as streams: the text part (points, rate, channels) when the reader is
// opened, then the sample block in pieces of the caller's choosing, as host floats or as the
// big-endian bytes that stand in the file. Memory stays bounded by those pieces whatever the size
// of the recording. Nothing here prints or exits: every failure is thrown as chanlog::error with
// the same message line the fail-fast operations print.
//
//   auto in = chanlog::data_reader::open("d00042");
//   std::vector<float> rows(4096 * in.header().channels.size());
//   while (std::size_t n = in.read_rows(rows)) use(rows.data(), n);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chanlog/error.h"
#include "chanlog/export.h"
#include "chanlog/large_files.h"
#include "chanlog/recording_header.h"

namespace chanlog {

struct read_options {
  listing_callback listing = {};  // none: nothing is listed
  // "-" names standard input; when off, "-" is a file of that name.
  bool dash_is_standard_input = true;
  // An input whose size is not known in advance (a pipe, a terminal, a FIFO) has its sample
  // block copied to an unnamed temporary file while the reader is opened, so that a short block
  // is refused then, as for a regular file, rather than part way through the samples. Costs disk
  // space in $TMPDIR (or /tmp) for the block; memory stays bounded.
  bool check_whole_block = false;
};

class CHANLOG_API data_reader {
 public:
  // Opens the data file at `path` and reads its text part. A regular file's size is checked
  // against the header at once, so that a short sample block is refused here. Throws
  // "Couldn't open <path> file for read.", "Header error reading <path>", "Sample block too
  // short reading <path>".
  static data_reader open(const std::string& path, const read_options& options = {});
  // Reads from `fd` from where it stands; the descriptor stays open and the caller's. `name`
  // stands for the input in messages.
  static data_reader from_descriptor(int fd, const std::string& name,
                                     const read_options& options = {});
  // Reads from bytes that the caller keeps unchanged for as long as the reader is used.
  static data_reader from_memory(std::span<const std::byte> bytes, const std::string& name,
                                 const read_options& options = {});

  data_reader(data_reader&&) noexcept;
  data_reader& operator=(data_reader&&) noexcept;
  ~data_reader();

  const recording_header& header() const;
  // The path or name the reader was opened with, as messages give it.
  const std::string& name() const;
  // Rows (sample points) not read yet.
  std::int32_t rows_left() const;
  // Whether the whole sample block was found to be there when the reader was opened (regular
  // files, memory, and inputs read with check_whole_block); otherwise a short block shows only
  // when the reads reach its end.
  bool block_checked() const;
  // Where the sample block starts: the length of the text part, in bytes.
  std::uint64_t block_offset() const;
  // The size of the whole input in bytes, where it is known.
  std::optional<std::uint64_t> input_size() const;

  // Reads as many whole rows as fit in `values` (n_channels floats each), as host floats, and
  // returns how many; fewer only at the end of the block, 0 once it is read. A recording without
  // channels has rows of nothing: the first call reads them all.
  std::size_t read_rows(std::span<float> values);
  // Reads up to `bytes.size()` bytes of the sample block as they stand in the file (big-endian
  // binary32, row by row) and returns how many; fewer only at the end of the block.
  std::size_t read_raw(std::span<std::byte> bytes);
  // Passes over up to `rows` rows (seeking where the input allows); returns how many.
  std::int32_t skip_rows(std::int64_t rows);

  struct impl;

 private:
  explicit data_reader(std::unique_ptr<impl> state);
  friend struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace chanlog
