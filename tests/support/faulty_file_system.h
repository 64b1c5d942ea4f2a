// A set of system calls that fails its k-th call (counting every call through the seam), once or
// from then on, the way a real failure does: a failing close still releases the descriptor. It
// can also answer O_TMPFILE like a file system without it, cut writes short (to run the loops
// that finish them), and run an action before a call of a given kind. Calls may come from several
// threads at once; the actions run outside the lock that orders the count, so that an action
// that waits holds up only its own thread.
#pragma once

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "chanlog/file_system.h"

namespace test_support {

class faulty_file_system : public chanlog::file_system {
 public:
  enum class persistence { once, from_then_on };
  struct settings {
    int fail_at = 0;  // 0: never
    persistence how = persistence::once;
    bool tmpfile_supported = true;
    bool short_writes = false;
  };

  explicit faulty_file_system(settings s) : settings_(s) {}

  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The calls made to fail, in order. A call whose failure the library may pass over by design
  // (on a descriptor opened only to check a permission or to sync a directory, an owner that
  // only root may set, a temporary that cannot be removed) is named with " (unchecked)".
  const std::vector<std::string>& failed() const { return failed_; }
  // The first failed call that was not of that kind, or "".
  std::string first_checked_failure() const { return first_failure_but("(unchecked)"); }
  bool failed(const std::string& call) const {
    return std::find(failed_.begin(), failed_.end(), call) != failed_.end();
  }

 private:
  std::string first_failure_but(const std::string& suffix) const {
    for (const auto& call : failed_)
      if (!call.ends_with(suffix)) return call;
    return "";
  }

 public:
  // Runs before every call of `kind` ("open", "write", ...).
  void before(const std::string& kind, std::function<void()> action) {
    actions_.push_back({kind, std::move(action)});
  }

  int open(const char* path, int flags, mode_t mode) override {
    if (!settings_.tmpfile_supported && (flags & O_TMPFILE) == O_TMPFILE) {
      errno = EOPNOTSUPP;
      return -1;
    }
    bool tmpfile = (flags & O_TMPFILE) == O_TMPFILE;
    bool directory = !tmpfile && (flags & O_DIRECTORY);
    if (fails(directory ? "open (unchecked)" : "open")) return -1;
    int fd = file_system::open(path, flags, mode);
    bool checking = directory || (!tmpfile && !(flags & (O_CREAT | O_RDWR)));
    std::lock_guard lock(mutex_);
    if (fd >= 0 && checking) unchecked_.insert(fd);
    if (fd >= 0 && (flags & O_CREAT) && !(flags & O_TMPFILE)) created_.push_back(path);
    return fd;
  }
  ssize_t read(int fd, void* bytes, std::size_t n) override {
    return fails("read") ? -1 : file_system::read(fd, bytes, n);
  }
  off_t lseek(int fd, off_t offset, int whence) override {
    return fails("lseek") ? -1 : file_system::lseek(fd, offset, whence);
  }
  ssize_t write(int fd, const void* bytes, std::size_t n) override {
    if (fails("write")) return -1;
    return file_system::write(fd, bytes, settings_.short_writes && n > 7 ? n / 2 : n);
  }
  ssize_t pread(int fd, void* bytes, std::size_t n, off_t offset) override {
    return fails("pread") ? -1 : file_system::pread(fd, bytes, n, offset);
  }
  ssize_t pwrite(int fd, const void* bytes, std::size_t n, off_t offset) override {
    if (fails("pwrite")) return -1;
    return file_system::pwrite(fd, bytes, settings_.short_writes && n > 7 ? n / 2 : n, offset);
  }
  ssize_t pwritev(int fd, const iovec* pieces, int count, off_t offset) override {
    if (fails("pwritev")) return -1;
    if (settings_.short_writes && count > 0 && pieces[0].iov_len > 7)
      return file_system::pwrite(fd, pieces[0].iov_base, pieces[0].iov_len / 2, offset);
    return file_system::pwritev(fd, pieces, count, offset);
  }
  ssize_t copy_file_range(int from, int to, std::size_t n) override {
    return fails("copy_file_range") ? -1 : file_system::copy_file_range(from, to, n);
  }
  int ftruncate(int fd, off_t length) override {
    return fails("ftruncate") ? -1 : file_system::ftruncate(fd, length);
  }
  int fsync(int fd) override {
    bool unchecked;
    {
      std::lock_guard lock(mutex_);
      unchecked = unchecked_.contains(fd);
    }
    return fails(unchecked ? "fsync (unchecked)" : "fsync") ? -1 : file_system::fsync(fd);
  }
  int close(int fd) override {
    bool unchecked;
    {
      std::lock_guard lock(mutex_);
      unchecked = unchecked_.erase(fd) > 0;
    }
    int closed = file_system::close(fd);
    return fails(unchecked ? "close (unchecked)" : "close") ? -1 : closed;
  }
  int fstat(int fd, struct stat* status) override {
    return fails("fstat") ? -1 : file_system::fstat(fd, status);
  }
  int stat(const char* path, struct stat* status) override {
    return fails("stat") ? -1 : file_system::stat(path, status);
  }
  int lstat(const char* path, struct stat* status) override {
    return fails("lstat") ? -1 : file_system::lstat(path, status);
  }
  ssize_t readlink(const char* path, char* target, std::size_t size) override {
    return fails("readlink") ? -1 : file_system::readlink(path, target, size);
  }
  int rename(const char* from, const char* to) override {
    return fails("rename") ? -1 : file_system::rename(from, to);
  }
  int rename_no_replace(const char* from, const char* to) override {
    return fails("rename_no_replace") ? -1 : file_system::rename_no_replace(from, to);
  }
  int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) override {
    return fails("linkat") ? -1 : file_system::linkat(from_dir, from, to_dir, to, flags);
  }
  int unlink(const char* path) override {
    return fails("unlink (unchecked)") ? -1 : file_system::unlink(path);
  }
  int fchmod(int fd, mode_t mode) override {
    return fails("fchmod") ? -1 : file_system::fchmod(fd, mode);
  }
  int fchown(int fd, uid_t owner, gid_t group) override {
    return fails("fchown (unchecked)") ? -1 : file_system::fchown(fd, owner, group);
  }
  int flock(int fd, int operation) override {
    return fails("flock") ? -1 : file_system::flock(fd, operation);
  }
  int sync_file_range(int fd, off_t offset, off_t n, unsigned int flags) override {
    return fails("sync_file_range") ? -1 : file_system::sync_file_range(fd, offset, n, flags);
  }
  // A thread that cannot be had is passed over by design: the work is done with fewer.
  std::thread start_thread(std::function<void()> work) override {
    if (fails("thread (unchecked)"))
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return file_system::start_thread(std::move(work));
  }

  // Every call made, in order, as named in failed().
  const std::vector<std::string>& log() const { return log_; }

  // The paths opened with O_CREAT (named files, not unnamed temporaries), in order.
  const std::vector<std::string>& created() const { return created_; }

 private:
  bool fails(const std::string& kind) {
    for (const auto& [when, action] : actions_)
      if (kind.starts_with(when)) action();
    std::lock_guard lock(mutex_);
    ++calls_;
    log_.push_back(kind);
    bool fail =
        settings_.fail_at > 0 && (settings_.how == persistence::once ? calls_ == settings_.fail_at
                                                                     : calls_ >= settings_.fail_at);
    if (!fail) return false;
    failed_.push_back(kind);
    errno = EIO;
    return true;
  }

  settings settings_;
  mutable std::mutex mutex_;
  int calls_ = 0;
  std::vector<std::string> failed_;
  std::vector<std::string> log_;
  std::set<int> unchecked_;
  std::vector<std::string> created_;
  std::vector<std::pair<std::string, std::function<void()>>> actions_;
};

}  // namespace test_support
