// Any file written complete or not at all, the way data_writer writes data files: for outputs in
// other formats (text tables, sound files) that must give the same promise. The bytes go to a
// temporary file beside the target, which commit() syncs and gives the target's name; a file
// destroyed without a commit (after a failure, say) leaves the target as it was. Permissions,
// owners, symbolic links and targets that are devices or FIFOs are handled as data_writer handles
// them (see data_writer.h).
//
//   auto out = chanlog::complete_file::create("table.csv");
//   out.write(std::as_bytes(std::span(text)));
//   out.commit();
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "chanlog/data_writer.h"
#include "chanlog/error.h"
#include "chanlog/export.h"
#include "chanlog/large_files.h"

namespace chanlog {

class CHANLOG_API complete_file {
 public:
  // Starts the file at `path` ("-" is a file of that name here). Throws "Couldn't open <path>
  // file for write.", or "File <path> already exists." (create_new).
  static complete_file create(const std::string& path, write_mode mode = write_mode::replace);

  complete_file(complete_file&&) noexcept;
  complete_file& operator=(complete_file&&) noexcept;
  ~complete_file();

  // Writes all of `bytes` after what was written so far; throws "Couldn't write <path> file.".
  void write(std::span<const std::byte> bytes);
  // The descriptor being written, for code that can only write through one (a sound file
  // library): it may write, seek and read there, but must not close it. Unless the target is a
  // device or FIFO, which is written directly, it is the temporary, so seeking works.
  int descriptor() const;
  // Whether descriptor() is the target itself (a device or FIFO), where seeking may not work.
  bool is_direct() const;
  // Gives the file its name; throws "Couldn't write <path> file." when it could not be made
  // durable, and then nothing was put in place.
  void commit();

  struct impl;

 private:
  explicit complete_file(std::unique_ptr<impl> state);
  std::unique_ptr<impl> impl_;
};

}  // namespace chanlog
