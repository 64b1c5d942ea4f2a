// SPDX-License-Identifier: MIT
// Writing files of other formats (pictures, exports) with the promise a data file has: the file
// is there complete or not at all. The bytes go to a temporary file beside the target, which is
// synced and given the target's name only by commit(); a writer destroyed without a commit
// leaves the target as it was. What data_writer.h says of replaced files, links, devices and
// named temporaries holds here too; "-" is standard output, written directly.
//
//   auto out = chanlog::file_writer::create("d00042.png");
//   out.write(bytes);  // in any pieces
//   out.commit();
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "chanlog/data_writer.h"
#include "chanlog/error.h"
#include "chanlog/export.h"

namespace chanlog {

class CHANLOG_API file_writer {
 public:
  // Starts the file at `path`. Throws "Couldn't open <path> file for write.", or "File <path>
  // already exists." (create_new).
  static file_writer create(const std::string& path, const write_options& options = {});

  file_writer(file_writer&&) noexcept;
  file_writer& operator=(file_writer&&) noexcept;
  ~file_writer();

  // Throws "Couldn't write <path> file." ("Couldn't write standard output.").
  void write(std::span<const std::byte> bytes);
  // The descriptor being written, for code that can only write through one (a sound file
  // library): it may write, seek and read there, but must not close it. It is the temporary
  // beside the target, so it seeks, unless is_direct().
  int descriptor() const;
  // Whether the target is written directly (standard output, a device, a FIFO), where seeking
  // may not work.
  bool is_direct() const;
  // Gives the file its name; throws as write does, and then nothing was put in place.
  void commit();

  struct impl;

 private:
  explicit file_writer(std::unique_ptr<impl> state);
  std::unique_ptr<impl> impl_;
};

}  // namespace chanlog
