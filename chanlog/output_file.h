// Writing a file so that it is complete or absent: the bytes go to a temporary file in the
// target's directory (unnamed where the file system allows, so that a killed process leaves
// nothing behind), which is flushed to disk and given the target's name only when everything has
// been written, by a rename where the target exists. Until then the target keeps its old content;
// on any failure, or when the object is destroyed without a commit, the temporary is removed.
//
// What opening with "wb" would do is kept otherwise: a target the user may not write (or, in a
// sticky directory, not replace) is refused before anything is written, a replaced file keeps its
// permission bits (and owner, where allowed), a new file gets 0666 less the umask, a symbolic
// link is followed and the file it points to is replaced, and a target that is not a regular file
// (a device, a FIFO) is written directly. A path that reaches an open descriptor of this process
// (/dev/stdout, /dev/fd/N, /proc/self/fd/N, or a link to one) writes to that descriptor where it
// stands, as standard output is written for "-", and leaves it open: opening it anew would
// replace a regular file that the descriptor's owner (a shell's >> log) goes on writing.
//
// A replaced file is a new file under the old name: other hard links to the old one keep the old
// content, and its ACLs and extended attributes are not carried over. That is the price of never
// leaving a half-written file under the name.
//
// Where unnamed temporaries are not available, the temporary is named
// ".chanlog-<pid>-<hex>-<n>.tmp" beside the target; a process killed while writing leaves it
// behind, for the user to remove (nothing here removes a temporary another process may be
// writing).
#pragma once

#include <span>
#include <string>

#include "chanlog/file_system.h"
#include "chanlog/format.h"

namespace chanlog {

enum class output_mode {
  replace,     // an existing target is replaced
  create_new,  // an existing target is refused, and one that appears meanwhile is not replaced
};

class output_file final : public byte_sink {
 public:
  // Throws chanlog::error "Couldn't open <target> file for write.", or for a target that exists
  // in create_new mode "File <target> already exists.".
  explicit output_file(const std::string& target, file_system& fs = system_file_system(),
                       output_mode mode = output_mode::replace);
  ~output_file() override;
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;

  // Throws chanlog::error "Couldn't write <target> file.".
  void write(std::span<const std::byte> bytes) override;
  std::uint64_t copy_from(int fd, std::uint64_t n) override;
  // Whether write_at can be used: not on a target written directly (a device, a FIFO).
  bool writes_at_offsets() const { return !direct_; }
  // Writes all of `bytes` at `offset`, wherever the file pointer stands. Throws like write.
  void write_at(std::span<const std::byte> bytes, std::uint64_t offset);
  // The same for bytes gathered from several places, written one after the other.
  void write_at(std::span<const iovec> pieces, std::uint64_t offset);
  // Has the kernel start writing the file back to the disk up to `end`, from where the last call
  // stopped, without waiting for it: without this a large file is written back only by the sync
  // before the commit, which is then most of the time a write takes on a disk. Throws like write
  // when the kernel reports a failure.
  void start_writeback(std::uint64_t end);
  // Puts the written file in place of the target; throws like write, or like the constructor
  // for a target that appeared meanwhile in create_new mode.
  void commit();
  // The descriptor written, until the commit: the temporary, or the target when it is written
  // directly.
  int descriptor() const { return fd_; }
  bool is_direct() const { return direct_; }

 private:
  void open_target();
  void open_temporary(const struct stat* existing);
  bool link_unnamed();
  void give_name_to_named_temporary();
  void sync_directory() noexcept;
  [[noreturn]] void open_error(int error_number) const;
  [[noreturn]] void write_error(int error_number) const;
  [[noreturn]] void exists_error() const;
  void discard() noexcept;

  file_system& fs_;
  output_mode mode_;
  std::string target_;     // as the caller named it, for messages
  std::string path_;       // the file to replace, symbolic links followed
  std::string directory_;  // where the temporary lives
  std::string temporary_;  // the temporary's name, once it has one
  int fd_ = -1;
  bool direct_ = false;
  bool borrowed_ = false;             // fd_ is a descriptor of the process's own, not closed here
  std::uint64_t writeback_from_ = 0;  // the first page that start_writeback has not sent
};

// The name of the n-th try at a named temporary in `directory` (the fallback above).
std::string temporary_name(const std::string& directory, unsigned attempt);

}  // namespace chanlog
