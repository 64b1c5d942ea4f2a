// What a data_reader holds, for the library's own code that works on the reader underneath
// (copies by the kernel, the merge).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "chanlog/byte_source.h"
#include "chanlog/data_reader.h"
#include "chanlog/file_system.h"
#include "chanlog/format.h"

namespace chanlog {

struct data_reader::impl {
  impl(std::unique_ptr<byte_source> from, const std::string& name, const read_options& options);

  std::int32_t rows_left() const;
  // Refuses whole-row reads once a raw read stopped part way through a row.
  void need_row_boundary() const;

  static impl& of(data_reader& r) { return *r.impl_; }
  // data_reader::open, the file read through `fs`.
  static data_reader open(const std::string& path, const read_options& options, file_system& fs);

  std::unique_ptr<byte_source> source;
  reader input;
  std::optional<std::uint64_t> input_size;  // the whole input's, where known
  recording_header header;
  std::int32_t rows_without_channels = 0;  // rows of nothing not read yet
};

}  // namespace chanlog
