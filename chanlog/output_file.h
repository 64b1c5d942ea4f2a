// Writing a file so that it is complete or absent: the bytes go to a temporary file in the
// target's directory (unnamed where the file system allows, so that a killed process leaves
// nothing behind), which is flushed to disk and given the target's name only when everything has
// been written, by a rename where the target exists. Until then the target keeps its old content;
// on any failure, or when the object is destroyed without a commit, the temporary is removed.
//
// What opening with "wb" would do is kept otherwise: a target the user may not write is refused,
// a replaced file keeps its permission bits (and owner, where allowed), a new file gets 0666 less
// the umask, a symbolic link is followed and the file it points to is replaced, and a target that
// is not a regular file (a device, a FIFO) is written directly.
#pragma once

#include <span>
#include <string>

#include "chanlog/file_system.h"
#include "chanlog/format.h"

namespace chanlog {

class output_file final : public byte_sink {
 public:
  // Throws chanlog::error "Couldn't open <target> file for write.".
  explicit output_file(const std::string& target, file_system& fs = system_file_system());
  ~output_file() override;
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;

  // Throws chanlog::error "Couldn't write <target> file.".
  void write(std::span<const std::byte> bytes) override;
  // Puts the written file in place of the target; throws like write.
  void commit();

 private:
  void open_target();
  bool link_unnamed();
  [[noreturn]] void open_error() const;
  [[noreturn]] void write_error() const;
  void discard() noexcept;

  file_system& fs_;
  std::string target_;     // as the caller named it, for messages
  std::string path_;       // the file to replace, symbolic links followed
  std::string directory_;  // where the temporary lives
  std::string temporary_;  // the temporary's name, once it has one
  int fd_ = -1;
  bool direct_ = false;
};

}  // namespace chanlog
