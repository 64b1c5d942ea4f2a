// The system calls by which files are written, behind one seam: the library passes the real
// ones, and a test passes a subclass that makes the k-th call fail, to run every error path.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

namespace chanlog {

class file_system {
 public:
  virtual ~file_system() = default;
  virtual int open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
  virtual ssize_t write(int fd, const void* bytes, std::size_t n) { return ::write(fd, bytes, n); }
  virtual ssize_t pwrite(int fd, const void* bytes, std::size_t n, off_t offset) {
    return ::pwrite(fd, bytes, n, offset);
  }
  virtual int ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
  virtual int fsync(int fd) { return ::fsync(fd); }
  virtual int close(int fd) { return ::close(fd); }
  virtual int rename(const char* from, const char* to) { return ::rename(from, to); }
  virtual int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    return ::linkat(from_dir, from, to_dir, to, flags);
  }
  virtual int fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
  virtual int unlink(const char* path) { return ::unlink(path); }
};

// The real system calls.
file_system& system_file_system();

}  // namespace chanlog
