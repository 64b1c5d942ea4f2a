// SPDX-License-Identifier: MIT
// Any file read from start to end, by path or "-" for standard input, opened as the reader opens
// data files and failing with the same messages: for programs that read other formats (tables,
// sound files) and for the bindings that map a file themselves.
//
//   auto in = chanlog::input_file::open("table.csv");
//   std::vector<std::byte> block(1 << 20);
//   while (std::size_t n = in.read(block)) use(block.data(), n);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "chanlog/error.h"
#include "chanlog/export.h"
#include "chanlog/large_files.h"

namespace chanlog {

class CHANLOG_API input_file {
 public:
  // Throws "Couldn't open <path> file for read." (a directory too, with EISDIR).
  static input_file open(const std::string& path, bool dash_is_standard_input = true);

  input_file(input_file&&) noexcept;
  input_file& operator=(input_file&&) noexcept;
  ~input_file();

  // The path, as messages give it.
  const std::string& name() const;
  // The open descriptor, for code that reads through one (a sound file library, a mapping); it
  // stays this object's. Reads made through it are not counted by read().
  int descriptor() const;
  // The bytes a regular file holds from where reading started; nothing for a pipe or terminal.
  std::optional<std::uint64_t> size() const;
  // Reads up to `buffer.size()` bytes; returns how many, 0 only at the end. Throws "Couldn't
  // read <path> file.".
  std::size_t read(std::span<std::byte> buffer);
  // Goes back to where reading started, for a regular file (size() known): read() then gives the
  // same bytes again. Throws as read() does.
  void rewind();

  struct impl;

 private:
  explicit input_file(std::unique_ptr<impl> state);
  std::unique_ptr<impl> impl_;
};

}  // namespace chanlog
