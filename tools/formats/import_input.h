// The file chanlog import reads, with its first bytes read at once so that the format can be told
// from them, and then given back: to a reader of the bytes in order, or, for a library that reads
// through a descriptor and seeks, as the file itself or a temporary copy of what a pipe gave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chanlog/input_file.h"
#include "chanlog/scratch_file.h"

namespace chanlog::cli {

class import_input {
 public:
  // As many first bytes as a format needs to be recognised.
  static constexpr std::size_t head_bytes = 4096;

  // Opens `path` ("-": standard input) and reads its first bytes. Throws chanlog::error.
  explicit import_input(const std::string& path);

  const std::string& name() const { return file_.name(); }
  // The first bytes: all of the file when it is shorter.
  std::span<const std::byte> head() const { return head_; }
  // The size of a regular file; nothing for a pipe.
  std::optional<std::uint64_t> size() const { return size_; }

  // The bytes in order, the first ones included; 0 only at the end.
  std::size_t read(std::span<std::byte> buffer);
  // A descriptor that seeks, at the first byte of the file, for code that reads through one;
  // what came through a pipe is copied to a temporary file first. Not to be mixed with read().
  int seekable_descriptor();

 private:
  input_file file_;
  std::optional<std::uint64_t> size_;
  std::vector<std::byte> head_;
  std::size_t head_given_ = 0;
  std::optional<scratch_file> copy_;
};

}  // namespace chanlog::cli
