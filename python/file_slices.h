// A recording as the tasks of a Dask graph reach it: the client reads the text part once and
// keeps the file's identity, and each task, wherever it runs, reads only its own rows at their
// offset in the file, after checking that the file is still the one the client saw.
//
// Rows are read with pread into the caller's array rather than mapped: a file truncated under a
// mapping makes reading the lost part fault (SIGBUS), which ends a worker or, on a threaded
// scheduler, the client, and a cluster then reports only that workers died; a read turns the same
// truncation into the reader's "Sample block too short".
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "chanlog/recording_header.h"

namespace chanlog::python {

// What tells a file apart from another put at its path or rewritten in place. The device is left
// out: machines that mount the same shared file system number it differently.
struct file_identity {
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const file_identity&) const = default;
};

struct described_file {
  recording_header header;
  std::uint64_t block_offset = 0;  // where the samples start
  file_identity identity;
};

// The text part of the regular file at `path`, checked by the library's reader (a short sample
// block is refused here). Throws as data_reader::open does, and "Not a regular file: <path>"
// (invalid_argument) for a pipe, a directory or a device, without waiting on a FIFO.
described_file describe_file(const std::string& path);

// Fills `values` with the samples that start `offset` bytes into the file at `path`, as host
// floats. Throws "<path> changed after it was opened" (bad_file) when the file is not `expected`
// before or after the read, "Sample block too short reading <path>" when it ends early.
void read_values_at(const std::string& path, const file_identity& expected, std::uint64_t offset,
                    std::span<float> values);

}  // namespace chanlog::python
