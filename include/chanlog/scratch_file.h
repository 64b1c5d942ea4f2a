// SPDX-License-Identifier: MIT
// An unnamed temporary file in $TMPDIR (or /tmp), gone when closed or when the process dies: where
// a program keeps what it cannot know the end of yet (what came through a pipe, the rows of a
// table before their count is known, a sound file on its way to a pipe), so that memory stays
// bounded whatever the size. The reader spools pipes through one of these too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "chanlog/export.h"

namespace chanlog {

class CHANLOG_API scratch_file {
 public:
  // Throws chanlog::error "Couldn't create a temporary file in DIR.".
  scratch_file();
  ~scratch_file();
  scratch_file(const scratch_file&) = delete;
  scratch_file& operator=(const scratch_file&) = delete;
  scratch_file(scratch_file&&) noexcept;
  scratch_file& operator=(scratch_file&&) = delete;

  // Appends all of `bytes`; throws "Couldn't write a temporary file in DIR.".
  void append(std::span<const std::byte> bytes);
  // Reads up to `bytes.size()` bytes from `offset`; fewer only at the end. Throws "Couldn't read
  // a temporary file in DIR.".
  std::size_t read_at(std::uint64_t offset, std::span<std::byte> bytes) const;
  std::uint64_t size() const { return size_; }
  // For code that reads or writes the file itself (a sound file library, the kernel's copy);
  // append() and size() then know nothing of what it wrote. Its offset is the caller's.
  int descriptor() const { return fd_; }

 private:
  [[noreturn]] void fail(const std::string& what, int error_number) const;

  std::string directory_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace chanlog
