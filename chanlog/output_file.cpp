#include "chanlog/output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "chanlog/error.h"

namespace chanlog {
namespace {

// As many links as the kernel follows before it gives up with ELOOP.
constexpr int max_link_depth = 40;

std::string parent_directory(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file a path names once every symbolic link in its last component has been followed, or
// nothing for a loop. A link to a file that does not exist yet names that file, as for open().
std::optional<std::string> follow_links(std::string path) {
  for (int depth = 0; depth < max_link_depth; ++depth) {
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
    std::vector<char> link(256);
    ssize_t n;
    while ((n = ::readlink(path.c_str(), link.data(), link.size())) == ssize_t(link.size()))
      link.resize(link.size() * 2);
    if (n < 0) return path;  // vanished meanwhile: let open() decide
    std::string destination(link.data(), std::size_t(n));
    path = destination.starts_with('/') ? destination : parent_directory(path) + "/" + destination;
  }
  return std::nullopt;
}

std::string temporary_name(const std::string& directory, unsigned attempt) {
  auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  char name[96];
  std::snprintf(name, sizeof name, "/.chanlog-%ld-%llx-%u.tmp", long(::getpid()),
                static_cast<unsigned long long>(ticks), attempt);
  return directory + name;
}

bool tmpfile_unsupported(int error_number) {
  // Kernels or file systems without O_TMPFILE; EISDIR comes from kernels that only see the
  // O_DIRECTORY inside it.
  return error_number == EOPNOTSUPP || error_number == EISDIR || error_number == EINVAL;
}

}  // namespace

output_file::output_file(const std::string& target, file_system& fs) : fs_(fs), target_(target) {
  try {
    open_target();
  } catch (...) {
    discard();
    throw;
  }
}

void output_file::open_target() {
  auto path = follow_links(target_);
  if (!path) open_error();
  path_ = *path;
  struct stat existing;
  bool exists = ::stat(path_.c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) {
    direct_ = true;
    fd_ = fs_.open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd_ < 0) open_error();
    return;
  }
  if (exists) {
    // The file is replaced, not written, so ask the kernel whether it could be written.
    int probe = fs_.open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY, 0);
    if (probe < 0) open_error();
    (void)fs_.close(probe);  // opened for the check only; nothing was written through it
  }
  directory_ = parent_directory(path_);
  fd_ = fs_.open(directory_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd_ < 0 && tmpfile_unsupported(errno)) {
    for (unsigned attempt = 0; fd_ < 0 && attempt < 100; ++attempt) {
      temporary_ = temporary_name(directory_, attempt);
      fd_ = fs_.open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) temporary_.clear();
  }
  if (fd_ < 0) open_error();
  if (exists) {
    // The new file should belong to whoever owned the old one. Only root may give a file away;
    // where that is refused the writer keeps it, as after any rewrite by rename. Changing the
    // owner clears set-user-ID bits, so it comes before the mode.
    if (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) {
      [[maybe_unused]] int refused = ::fchown(fd_, existing.st_uid, existing.st_gid);
    }
    if (fs_.fchmod(fd_, existing.st_mode & 07777) != 0) open_error();
  }
}

output_file::~output_file() {
  discard();
}

void output_file::discard() noexcept {
  if (fd_ >= 0) (void)fs_.close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) (void)fs_.unlink(temporary_.c_str());
  temporary_.clear();
}

void output_file::open_error() const {
  throw error("Couldn't open " + target_ + " file for write.");
}

void output_file::write_error() const {
  throw error("Couldn't write " + target_ + " file.");
}

void output_file::write(std::span<const std::byte> bytes) {
  if (fd_ < 0) write_error();
  while (!bytes.empty()) {
    ssize_t n = fs_.write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) write_error();
    bytes = bytes.subspan(std::size_t(n));
  }
}

bool output_file::link_unnamed() {
  // An O_TMPFILE file has no name, so a process killed while writing leaves nothing behind. It
  // gets its name only now: the target's own when that is free (nothing to rename, so no moment
  // with a stray name), otherwise a temporary one to be renamed over the target.
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
  auto link_as = [&](const std::string& name) {
    int linked = fs_.linkat(AT_FDCWD, self, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
    if (linked != 0 && errno == ENOENT)  // no /proc: needs the right to open by descriptor
      linked = fs_.linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
    return linked == 0;
  };
  if (link_as(path_)) return true;
  for (unsigned attempt = 0; errno == EEXIST && attempt < 100; ++attempt) {
    std::string name = temporary_name(directory_, attempt);
    if (link_as(name)) {
      temporary_ = name;
      return false;
    }
  }
  write_error();
}

void output_file::commit() {
  if (fd_ < 0) write_error();
  if (direct_) {
    int fd = fd_;
    fd_ = -1;
    if (fs_.close(fd) != 0) write_error();
    return;
  }
  if (fs_.fsync(fd_) != 0) write_error();
  bool in_place = temporary_.empty() && link_unnamed();
  int fd = fd_;
  fd_ = -1;
  if (fs_.close(fd) != 0) {
    if (in_place) (void)fs_.unlink(path_.c_str());  // the name is ours: it was free a moment ago
    write_error();
  }
  if (!in_place && fs_.rename(temporary_.c_str(), path_.c_str()) != 0) write_error();
  temporary_.clear();
  // Makes the new name itself durable. The file is in place and cannot be taken back, so a
  // failure here is not reported; file systems that cannot sync a directory say EINVAL anyway.
  int directory = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    (void)::fsync(directory);
    (void)::close(directory);
  }
}

}  // namespace chanlog
