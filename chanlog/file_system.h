// The system calls by which files are read and written and the run counter is kept, behind one
// seam: the library passes the real ones, and a test passes a subclass that makes the k-th call
// fail, to run every error path. Every call that a write, the counter or a file_source makes goes
// through here.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <thread>

namespace chanlog {

class file_system {
 public:
  virtual ~file_system() = default;
  virtual int open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
  virtual ssize_t read(int fd, void* bytes, std::size_t n) { return ::read(fd, bytes, n); }
  virtual off_t lseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
  virtual ssize_t write(int fd, const void* bytes, std::size_t n) { return ::write(fd, bytes, n); }
  virtual ssize_t pread(int fd, void* bytes, std::size_t n, off_t offset) {
    return ::pread(fd, bytes, n, offset);
  }
  virtual ssize_t pwrite(int fd, const void* bytes, std::size_t n, off_t offset) {
    return ::pwrite(fd, bytes, n, offset);
  }
  virtual ssize_t pwritev(int fd, const iovec* pieces, int count, off_t offset) {
    return ::pwritev(fd, pieces, count, offset);
  }
  virtual ssize_t copy_file_range(int from, int to, std::size_t n) {
    return ::copy_file_range(from, nullptr, to, nullptr, n, 0);
  }
  virtual int ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
  virtual int fsync(int fd) { return ::fsync(fd); }
  virtual int close(int fd) { return ::close(fd); }
  virtual int fstat(int fd, struct stat* status) { return ::fstat(fd, status); }
  virtual int stat(const char* path, struct stat* status) { return ::stat(path, status); }
  virtual int lstat(const char* path, struct stat* status) { return ::lstat(path, status); }
  virtual ssize_t readlink(const char* path, char* target, std::size_t size) {
    return ::readlink(path, target, size);
  }
  virtual int rename(const char* from, const char* to) { return ::rename(from, to); }
  // Gives `from` the name `to` only if `to` does not exist.
  virtual int rename_no_replace(const char* from, const char* to) {
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
  }
  virtual int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    return ::linkat(from_dir, from, to_dir, to, flags);
  }
  virtual int unlink(const char* path) { return ::unlink(path); }
  virtual int fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
  virtual int fchown(int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); }
  virtual int flock(int fd, int operation) { return ::flock(fd, operation); }
  // Asks the kernel to start writing the range back to the disk, without waiting for it.
  virtual int sync_file_range(int fd, off_t offset, off_t n, unsigned int flags) {
    return ::sync_file_range(fd, offset, n, flags);
  }
  // Threads that copy for the merge; throws std::system_error where none can be had.
  virtual std::thread start_thread(std::function<void()> work) {
    return std::thread(std::move(work));
  }
};

// The real system calls.
file_system& system_file_system();

}  // namespace chanlog
