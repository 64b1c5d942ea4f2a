// A data file opened for Python: its header as the library's reader checked it, and its sample
// block as the bytes that stand in the file. A regular file is mapped read-only, so that opening
// a recording of gigabytes reads only its text part; any other input (a pipe, a FIFO) is read
// into memory, as much as arrives, since it cannot be mapped.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "chanlog/recording_header.h"

namespace chanlog::python {

// The sample block (big-endian binary32, row by row), mapped or owned; what the numpy arrays of
// a recording point into, so it lives as long as the last of them.
class sample_block {
 public:
  struct unmap {
    std::size_t length;
    void operator()(std::byte* base) const;
  };
  using mapping = std::unique_ptr<std::byte, unmap>;

  // The bytes [offset, offset + size) of `file`, a mapping of the file from its start.
  sample_block(mapping file, std::size_t offset, std::size_t size);
  explicit sample_block(std::vector<std::byte> bytes);

  std::span<const std::byte> bytes() const { return bytes_; }

 private:
  mapping mapping_;
  std::vector<std::byte> owned_;
  std::span<const std::byte> bytes_;
};

struct opened_recording {
  recording_header header;
  std::shared_ptr<sample_block> block;
};

// Opens the data file at `path` ("-" is a file of that name). Throws chanlog::error with the
// reader's messages ("Couldn't open <path> file for read.", "Header error reading <path>",
// "Sample block too short reading <path>"), or "Couldn't map <path> file." when a regular file
// cannot be mapped.
opened_recording open_recording(const std::string& path);

}  // namespace chanlog::python
