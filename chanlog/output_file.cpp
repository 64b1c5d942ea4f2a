#include "chanlog/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "chanlog/error.h"

namespace chanlog {
namespace {

// As many links as the kernel follows before it gives up with ELOOP.
constexpr int max_link_depth = 40;
// Writeback is started for whole pages of this size.
constexpr std::uint64_t writeback_page_bytes = 4096;
// The kernel copies at most this much per call anyway.
constexpr std::uint64_t max_copy_bytes = std::uint64_t{1} << 30;

std::string parent_directory(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Whether a failed stat or lstat just says that nothing is there; any other failure (a
// directory that may not be searched, an I/O error) leaves it unknown, and the write is refused.
bool nothing_there(int error_number) {
  return error_number == ENOENT || error_number == ENOTDIR;
}

// The file a path names once every symbolic link in its last component has been followed; an
// errno for a loop or a link that cannot be read. A link to a file that does not exist yet names
// that file, as for open().
std::variant<std::string, int> follow_links(file_system& fs, std::string path) {
  for (int depth = 0; depth < max_link_depth; ++depth) {
    struct stat status;
    if (fs.lstat(path.c_str(), &status) != 0) {
      if (nothing_there(errno)) return path;
      return errno;
    }
    if (!S_ISLNK(status.st_mode)) return path;
    std::vector<char> link(256);
    ssize_t n;
    while ((n = fs.readlink(path.c_str(), link.data(), link.size())) == ssize_t(link.size()))
      link.resize(link.size() * 2);
    if (n < 0) return errno;
    std::string destination(link.data(), std::size_t(n));
    path = destination.starts_with('/') ? destination : parent_directory(path) + "/" + destination;
  }
  return ELOOP;
}

// The path split at its slashes, without empty and "." parts: "//dev/./stdout" is /dev/stdout.
std::vector<std::string_view> path_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

std::optional<int> number_of(std::string_view text) {
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0 || text.starts_with('+'))
    return std::nullopt;
  return n;
}

// The descriptor of this process that an absolute path names by itself: /dev/stdin, /dev/stdout,
// /dev/stderr, /dev/fd/N, or /proc/self/fd/N (thread-self, or this process's own id).
std::optional<int> descriptor_in_path(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  auto parts = path_parts(path);
  if (parts.size() == 2 && parts[0] == "dev") {
    if (parts[1] == "stdin") return 0;
    if (parts[1] == "stdout") return 1;
    if (parts[1] == "stderr") return 2;
  }
  if (parts.size() == 3 && parts[0] == "dev" && parts[1] == "fd") return number_of(parts[2]);
  if (parts.size() == 4 && parts[0] == "proc" && parts[2] == "fd" &&
      (parts[1] == "self" || parts[1] == "thread-self" || number_of(parts[1]) == ::getpid()))
    return number_of(parts[3]);
  return std::nullopt;
}

// The open descriptor of this process that `path` reaches, itself or through symbolic links.
// Opening such a path opens the file anew: a regular file would be replaced, and whatever the
// descriptor's owner (a shell's >> log) wrote before and after would go to the old one.
struct reached_descriptor {
  int fd = -1;      // -1: the path reaches none that is open
  int failure = 0;  // an errno where a link could not be followed
};

reached_descriptor open_descriptor_named(file_system& fs, std::string path) {
  for (int depth = 0; depth < max_link_depth; ++depth) {
    if (auto fd = descriptor_in_path(path)) return {::fcntl(*fd, F_GETFD) >= 0 ? *fd : -1, 0};
    struct stat status;
    if (fs.lstat(path.c_str(), &status) != 0) return {-1, nothing_there(errno) ? 0 : errno};
    if (!S_ISLNK(status.st_mode)) return {};
    char link[PATH_MAX];
    ssize_t n = fs.readlink(path.c_str(), link, sizeof link);
    if (n < 0) return {-1, errno};
    if (std::size_t(n) == sizeof link) return {-1, ENAMETOOLONG};
    std::string destination(link, std::size_t(n));
    path = destination.starts_with('/') ? destination : parent_directory(path) + "/" + destination;
  }
  return {-1, ELOOP};
}

bool tmpfile_unsupported(int error_number) {
  // Kernels or file systems without O_TMPFILE; EISDIR comes from kernels that only see the
  // O_DIRECTORY inside it.
  return error_number == EOPNOTSUPP || error_number == EISDIR || error_number == EINVAL;
}

// In a directory with the sticky bit (such as /tmp) only the owner of a file, the owner of the
// directory or a privileged process may remove or replace the file, even where anyone may write
// it: a rename over it would fail only after the whole temporary was written.
bool sticky_forbids_replacing(const struct stat& directory, const struct stat& file) {
  if ((directory.st_mode & S_ISVTX) == 0) return false;
  uid_t me = ::geteuid();
  return me != 0 && file.st_uid != me && directory.st_uid != me;
}

}  // namespace

std::string temporary_name(const std::string& directory, unsigned attempt) {
  auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  char name[96];
  std::snprintf(name, sizeof name, "/.chanlog-%ld-%llx-%u.tmp", long(::getpid()),
                static_cast<unsigned long long>(ticks), attempt);
  return directory + name;
}

output_file::output_file(const std::string& target, file_system& fs, output_mode mode)
    : fs_(fs), mode_(mode), target_(target) {
  try {
    open_target();
  } catch (...) {
    discard();
    throw;
  }
}

void output_file::open_target() {
  if (target_.empty()) open_error(ENOENT);  // as open("") would say, before anything is written
  auto reached = open_descriptor_named(fs_, target_);
  if (reached.failure != 0) open_error(reached.failure);
  if (int fd = reached.fd; fd >= 0) {
    // Written where the descriptor stands, as "-" writes standard output, and left open.
    if (mode_ == output_mode::create_new) exists_error();
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) open_error(flags < 0 ? errno : EBADF);
    fd_ = fd;
    direct_ = borrowed_ = true;
    return;
  }
  // stat follows every link, also the kernel's own ones under /proc that name no path, such as
  // /dev/stdout on a pipe.
  struct stat existing;
  bool exists = fs_.stat(target_.c_str(), &existing) == 0;
  if (!exists && !nothing_there(errno)) open_error(errno);
  if (exists && !S_ISREG(existing.st_mode)) {
    if (mode_ == output_mode::create_new) exists_error();
    direct_ = true;
    fd_ = fs_.open(target_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd_ < 0) open_error(errno);
    return;
  }
  if (mode_ == output_mode::create_new) {
    struct stat link;
    if (exists || fs_.lstat(target_.c_str(), &link) == 0) exists_error();  // a dangling link too
    if (!nothing_there(errno)) open_error(errno);
    path_ = target_;
  } else {
    auto path = follow_links(fs_, target_);
    if (auto* failure = std::get_if<int>(&path)) open_error(*failure);
    path_ = std::get<std::string>(path);
  }
  directory_ = parent_directory(path_);
  if (exists) {
    // The file is replaced, not written, so ask the kernel whether it could be written, and the
    // directory whether it may be replaced.
    int probe = fs_.open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY, 0);
    if (probe < 0) open_error(errno);
    (void)fs_.close(probe);  // opened for the check only; nothing was written through it
    struct stat directory;
    if (fs_.stat(directory_.c_str(), &directory) != 0) open_error(errno);
    if (sticky_forbids_replacing(directory, existing)) open_error(EPERM);
  }
  open_temporary(exists ? &existing : nullptr);
}

void output_file::open_temporary(const struct stat* existing) {
  fd_ = fs_.open(directory_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd_ < 0 && tmpfile_unsupported(errno)) {
    for (unsigned attempt = 0; fd_ < 0 && attempt < 100; ++attempt) {
      temporary_ = temporary_name(directory_, attempt);
      fd_ = fs_.open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) temporary_.clear();
  }
  if (fd_ < 0) open_error(errno);
  if (!existing) return;
  // The new file should belong to whoever owned the old one. Only root may give a file away;
  // where that is refused the writer keeps it, as after any rewrite by rename. Changing the
  // owner clears set-user-ID bits, so it comes before the mode.
  if (existing->st_uid != ::geteuid() || existing->st_gid != ::getegid()) {
    [[maybe_unused]] int refused = fs_.fchown(fd_, existing->st_uid, existing->st_gid);
  }
  if (fs_.fchmod(fd_, existing->st_mode & 07777) != 0) open_error(errno);
}

output_file::~output_file() {
  discard();
}

void output_file::discard() noexcept {
  if (fd_ >= 0 && !borrowed_) (void)fs_.close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) (void)fs_.unlink(temporary_.c_str());
  temporary_.clear();
}

void output_file::open_error(int error_number) const {
  throw error("Couldn't open " + target_ + " file for write.", error_kind::system, error_number);
}

void output_file::write_error(int error_number) const {
  throw error("Couldn't write " + target_ + " file.", error_kind::system, error_number);
}

void output_file::exists_error() const {
  throw error("File " + target_ + " already exists.", error_kind::exists, EEXIST);
}

void output_file::write(std::span<const std::byte> bytes) {
  if (fd_ < 0) write_error(EBADF);
  while (!bytes.empty()) {
    ssize_t n = fs_.write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) write_error(errno);
    if (n == 0) write_error(ENOSPC);
    bytes = bytes.subspan(std::size_t(n));
  }
}

void output_file::write_at(std::span<const std::byte> bytes, std::uint64_t offset) {
  if (fd_ < 0 || direct_) write_error(EBADF);
  while (!bytes.empty()) {
    ssize_t n = fs_.pwrite(fd_, bytes.data(), bytes.size(), off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) write_error(errno);
    if (n == 0) write_error(ENOSPC);
    bytes = bytes.subspan(std::size_t(n));
    offset += std::uint64_t(n);
  }
}

void output_file::write_at(std::span<const iovec> pieces, std::uint64_t offset) {
  if (fd_ < 0 || direct_) write_error(EBADF);
  std::vector<iovec> left(pieces.begin(), pieces.end());  // cut down as the kernel takes them
  std::size_t next = 0;
  while (next < left.size()) {
    if (left[next].iov_len == 0) {
      ++next;
      continue;
    }
    int count = int(std::min<std::size_t>(left.size() - next, IOV_MAX));
    ssize_t n = fs_.pwritev(fd_, &left[next], count, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) write_error(errno);
    if (n == 0) write_error(ENOSPC);
    offset += std::uint64_t(n);
    for (auto taken = std::size_t(n); taken > 0;) {
      std::size_t k = std::min(taken, left[next].iov_len);
      left[next].iov_base = static_cast<std::byte*>(left[next].iov_base) + k;
      left[next].iov_len -= k;
      taken -= k;
      if (left[next].iov_len == 0) ++next;
    }
  }
}

void output_file::start_writeback(std::uint64_t end) {
  if (fd_ < 0 || direct_) return;
  // Only whole pages: a page shared with the next write would be written twice, and that write
  // could wait for the first to reach the disk.
  const std::uint64_t end_page = end / writeback_page_bytes;
  if (end_page <= writeback_from_) return;
  const std::uint64_t first_page = std::exchange(writeback_from_, end_page);
  if (fs_.sync_file_range(fd_, off_t(first_page * writeback_page_bytes),
                          off_t((end_page - first_page) * writeback_page_bytes),
                          SYNC_FILE_RANGE_WRITE) != 0) {
    int e = errno;
    // Where the kernel cannot start writeback early, the sync does it all.
    if (e != EINVAL && e != ESPIPE && e != ENOSYS && e != EOPNOTSUPP) write_error(e);
  }
}

std::uint64_t output_file::copy_from(int from, std::uint64_t n) {
  if (fd_ < 0) write_error(EBADF);
  for (;;) {
    ssize_t copied = fs_.copy_file_range(from, fd_, std::size_t(std::min(n, max_copy_bytes)));
    if (copied >= 0) return std::uint64_t(copied);
    int e = errno;
    if (e == EINTR) continue;
    // Pairs of files the kernel cannot copy between: the caller writes instead.
    if (e == EXDEV || e == EINVAL || e == ENOSYS || e == EOPNOTSUPP || e == EBADF || e == ETXTBSY)
      return 0;
    write_error(e);
  }
}

bool output_file::link_unnamed() {
  // An O_TMPFILE file has no name, so a process killed while writing leaves nothing behind. It
  // gets its name only now: the target's own when that is free (nothing to rename, so no moment
  // with a stray name), otherwise a temporary one to be renamed over the target. A link never
  // replaces a name, so a target that appeared meanwhile is not lost in create_new mode.
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
  auto link_as = [&](const std::string& name) {
    int linked = fs_.linkat(AT_FDCWD, self, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
    if (linked != 0 && errno == ENOENT)  // no /proc: needs the right to open by descriptor
      linked = fs_.linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
    return linked == 0;
  };
  if (link_as(path_)) return true;
  if (errno != EEXIST) write_error(errno);
  if (mode_ == output_mode::create_new) exists_error();
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    std::string name = temporary_name(directory_, attempt);
    if (link_as(name)) {
      temporary_ = name;
      return false;
    }
    if (errno != EEXIST) break;
  }
  write_error(errno);
}

void output_file::give_name_to_named_temporary() {
  if (mode_ == output_mode::replace) {
    if (fs_.rename(temporary_.c_str(), path_.c_str()) != 0) write_error(errno);
    return;
  }
  if (fs_.rename_no_replace(temporary_.c_str(), path_.c_str()) == 0) return;
  int e = errno;
  if (e == EEXIST) exists_error();
  if (e != EINVAL && e != ENOSYS) write_error(e);
  // A file system without that rename: a hard link, too, is only made where no name is.
  if (fs_.linkat(AT_FDCWD, temporary_.c_str(), AT_FDCWD, path_.c_str(), 0) != 0) {
    if (errno == EEXIST) exists_error();
    write_error(errno);
  }
  (void)fs_.unlink(temporary_.c_str());
}

void output_file::sync_directory() noexcept {
  // Makes the new name itself durable. The file is in place and cannot be taken back, so a
  // failure here is not reported; file systems that cannot sync a directory say EINVAL anyway.
  int directory = fs_.open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (directory < 0) return;
  (void)fs_.fsync(directory);
  (void)fs_.close(directory);
}

void output_file::commit() {
  if (fd_ < 0) write_error(EBADF);
  if (borrowed_) {
    fd_ = -1;
    return;
  }
  if (direct_) {
    if (fs_.close(std::exchange(fd_, -1)) != 0) write_error(errno);
    return;
  }
  if (fs_.fsync(fd_) != 0) write_error(errno);
  bool in_place = temporary_.empty() && link_unnamed();
  if (fs_.close(std::exchange(fd_, -1)) != 0) {
    int e = errno;
    if (in_place) (void)fs_.unlink(path_.c_str());  // the name is ours: it was free a moment ago
    write_error(e);
  }
  if (!in_place) give_name_to_named_temporary();
  temporary_.clear();
  sync_directory();
}

}  // namespace chanlog
