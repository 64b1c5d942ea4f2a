#include "chanlog/catalogue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <variant>

#include "chanlog/api_guard.h"
#include "chanlog/byte_source.h"
#include "chanlog/format.h"
#include "chanlog/listing.h"
#include "chanlog/run_names.h"

namespace chanlog {
namespace {

// What one read takes from the start of each file: a page, which holds the text part of a
// recording of up to about 250 channels.
constexpr std::size_t first_read_bytes = 4096;
// Longer text parts are read on in pieces of this size: the reader's buffer, set aside (and
// cleared) for each file, costs more than the reads where it is as large as for a whole file.
constexpr std::size_t text_buffer_bytes = 16 * 1024;

class descriptor {
 public:
  explicit descriptor(int fd) : fd_(fd) {}
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;
  ~descriptor() {
    if (fd_ >= 0) ::close(fd_);  // read-only: nothing is lost if this fails
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

ssize_t pread_retrying(int fd, void* bytes, std::size_t n, std::uint64_t offset) {
  ssize_t got;
  do got = ::pread(fd, bytes, n, off_t(offset));
  while (got < 0 && errno == EINTR);
  return got;
}

// The bytes of the first read, then the rest of the file from where they end. Its size is kept
// from the reader, which would otherwise check the sample block itself: here a block of the
// wrong size is told apart from a text part that does not parse.
class first_bytes_source final : public byte_source {
 public:
  first_bytes_source(std::span<const std::byte> first, int fd, const std::string& name)
      : first_(first), fd_(fd), name_(name), offset_(first.size()) {}

  std::size_t read_some(std::span<std::byte> buffer) override {
    if (!first_.empty()) {
      std::size_t n = std::min(buffer.size(), first_.size());
      std::memcpy(buffer.data(), first_.data(), n);
      first_ = first_.subspan(n);
      return n;
    }
    ssize_t n = pread_retrying(fd_, buffer.data(), buffer.size(), offset_);
    if (n < 0) read_failure(name_, errno);
    offset_ += std::uint64_t(n);
    return std::size_t(n);
  }
  std::optional<std::uint64_t> bytes_left() const override { return std::nullopt; }

 private:
  std::span<const std::byte> first_;
  int fd_;
  const std::string& name_;
  std::uint64_t offset_;
};

// Whether `text` begins with a header line as the writer writes it ("%d %d %d %f\n"): whole
// numbers, single spaces, a rate in fixed notation with six decimals, or an infinity or NaN as
// the writer spells them. A line of this shape is taken to be meant as a data file's.
bool starts_with_written_header_line(std::string_view text) {
  auto take = [&](std::string_view s) {
    if (!text.starts_with(s)) return false;
    text.remove_prefix(s.size());
    return true;
  };
  auto digits = [&](std::size_t at_least, std::size_t at_most) {
    std::size_t n = 0;
    while (n < text.size() && n < at_most && text[n] >= '0' && text[n] <= '9') ++n;
    text.remove_prefix(n);
    return n >= at_least;
  };
  auto integer = [&] {
    take("-");
    return digits(1, 20);
  };
  for (int i = 0; i < 3; ++i)
    if (!integer() || !take(" ")) return false;
  take("-");
  bool rate = take("inf") || take("nan") || (digits(1, 50) && take(".") && digits(6, 6));
  return rate && take("\n");
}

bool is_regular(const struct stat& status) {
  return S_ISREG(status.st_mode);
}

file_stamp stamp_of(const struct stat& status) {
  return {std::uint64_t(status.st_dev), std::uint64_t(status.st_ino),
          std::int64_t(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
}

// Failures that tell of the process rather than of the file: every other file would fail the
// same way, so they end the listing instead of leaving files out.
bool of_the_process(int error_number) {
  return error_number == EMFILE || error_number == ENFILE || error_number == ENOMEM;
}

error open_failure(const std::string& path, int error_number) {
  return error("Couldn't open " + path + " file for read.", error_kind::system, error_number);
}

// Why a file is not a recording, and whether that makes it a broken one.
struct refusal {
  error failure;
  bool broken;
};

catalogue_entry broken_entry(const std::string& name, const std::string& path, error failure) {
  catalogue_entry entry;
  entry.path = path;
  entry.name = name;
  entry.failure = std::move(failure);
  return entry;
}

// The file open as `fd`, a regular file of `status`: a recording, or why not.
std::variant<catalogue_entry, refusal> examine_open(int fd, const struct stat& status,
                                                    const std::string& name,
                                                    const std::string& path) {
  std::array<std::byte, first_read_bytes> first;
  ssize_t got = pread_retrying(fd, first.data(), first.size(), 0);
  if (got < 0) {
    if (of_the_process(errno)) read_failure(path, errno);
    return refusal{error("Couldn't read " + path + " file.", error_kind::system, errno),
                   run_number(name).has_value()};
  }
  auto bytes = std::span(first).first(std::size_t(got));
  bool written_shape = starts_with_written_header_line(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  catalogue_entry entry;
  entry.path = path;
  entry.name = name;
  entry.size = std::uint64_t(status.st_size);
  entry.stamp = stamp_of(status);
  try {
    first_bytes_source source(bytes, fd, path);
    reader input(source, path, text_buffer_bytes);
    text_part text = read_text_part(input, {});
    entry.header.n_points = text.line.n_points;
    entry.header.frequency = text.line.frequency;
    entry.header.channels = std::move(text.channels);
    entry.block_offset = input.text_bytes();
  } catch (const error& e) {
    if (e.kind() == error_kind::out_of_memory) throw;
    if (e.kind() == error_kind::system && of_the_process(e.error_number())) throw;
    bool broken = written_shape || (e.kind() == error_kind::system && run_number(name));
    return refusal{e, broken};
  }
  // The whole text part parsed: the file is meant to be a recording, whatever its size.
  std::uint64_t expected = entry.block_offset + std::uint64_t(entry.header.n_values()) * 4;
  if (entry.size < expected) return refusal{short_block_error(path), true};
  if (entry.size > expected) return refusal{long_block_error(path), true};
  return entry;
}

// `hint` is the directory entry's type, DT_UNKNOWN where it is not known.
std::optional<catalogue_entry> examine_in(int directory_fd, const std::string& name,
                                          const std::string& path, unsigned char hint) {
  auto unreadable = [&](int error_number) -> std::optional<catalogue_entry> {
    if (of_the_process(error_number)) throw open_failure(path, error_number);
    if (error_number == ENOENT || !run_number(name)) return std::nullopt;  // gone, or not ours
    return broken_entry(name, path, open_failure(path, error_number));
  };
  // Only regular files are opened: opening a device can act on it, and a FIFO can block. The
  // type is checked again once the file is open, in case it was replaced in between.
  if (hint != DT_REG) {
    if (hint != DT_UNKNOWN && hint != DT_LNK) return std::nullopt;
    struct stat status;
    if (::fstatat(directory_fd, name.c_str(), &status, 0) != 0) return unreadable(errno);
    if (!is_regular(status)) return std::nullopt;
  }
  descriptor file(
      ::openat(directory_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) return unreadable(errno);
  struct stat status;
  if (::fstat(file.get(), &status) != 0) return unreadable(errno);
  if (!is_regular(status)) return std::nullopt;
  auto found = examine_open(file.get(), status, name, path);
  if (auto* entry = std::get_if<catalogue_entry>(&found)) return std::move(*entry);
  auto& why = std::get<refusal>(found);
  if (!why.broken) return std::nullopt;
  return broken_entry(name, path, std::move(why.failure));
}

std::string base_name(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

struct directory_closer {
  void operator()(DIR* d) const { (void)::closedir(d); }
};

}  // namespace

std::optional<catalogue_entry> examine_file(int directory_fd, const std::string& name,
                                            const std::string& path) {
  return reporting_as_error([&] { return examine_in(directory_fd, name, path, DT_UNKNOWN); });
}

catalogue_entry examine_named_file(const std::string& path) {
  return reporting_as_error([&] {
    std::string name = base_name(path);
    auto unreadable = [&](int error_number) {
      if (of_the_process(error_number)) throw open_failure(path, error_number);
      return broken_entry(name, path, open_failure(path, error_number));
    };
    auto checked = [&](const struct stat& status) -> std::optional<catalogue_entry> {
      if (S_ISDIR(status.st_mode)) return unreadable(EISDIR);
      if (!is_regular(status))
        return broken_entry(name, path,
                            error(path + " is not a regular file", error_kind::bad_file));
      return std::nullopt;
    };
    // Looked at before it is opened, as in a directory: a device named is never opened either.
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) return unreadable(errno);
    if (auto refused = checked(status)) return std::move(*refused);
    descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.get() < 0) return unreadable(errno);
    if (::fstat(file.get(), &status) != 0) return unreadable(errno);
    if (auto refused = checked(status)) return std::move(*refused);
    auto found = examine_open(file.get(), status, name, path);
    if (auto* entry = std::get_if<catalogue_entry>(&found)) return std::move(*entry);
    return broken_entry(name, path, std::move(std::get<refusal>(found).failure));
  });
}

void for_each_recording(const std::string& directory,
                        const std::function<void(catalogue_entry&&)>& found) {
  reporting_as_error([&] {
    auto failure = [&](int error_number) {
      return error("Couldn't read directory " + directory + ".", error_kind::system, error_number);
    };
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw failure(errno);
    std::unique_ptr<DIR, directory_closer> d(::fdopendir(fd));
    if (!d) {
      int e = errno;
      ::close(fd);
      throw failure(e);
    }
    // The names first, sorted, so that each file is examined and handed on in turn and none is
    // kept: memory grows with the names, not with what the files hold.
    struct listed_name {
      std::optional<std::int64_t> run;
      std::string name;
      unsigned char type;
    };
    std::vector<listed_name> names;
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(d.get());
      if (!e) {
        if (errno != 0) throw failure(errno);
        break;
      }
      // Hidden names, "." and ".." among them, are left out as ls(1) leaves them out; files
      // being written hide so beside their targets until they are complete.
      if (e->d_name[0] == '.') continue;
      names.push_back({run_number(e->d_name), e->d_name, e->d_type});
    }
    // run_order, with each name's number read once rather than at every comparison.
    std::sort(names.begin(), names.end(), [](const listed_name& a, const listed_name& b) {
      if (a.run.has_value() != b.run.has_value()) return a.run.has_value();
      if (a.run != b.run) return *a.run < *b.run;
      return a.name < b.name;
    });
    std::string prefix = directory == "." ? "" : directory;
    if (!prefix.empty() && !prefix.ends_with('/')) prefix += '/';
    for (const auto& n : names)
      if (auto entry = examine_in(fd, n.name, prefix + n.name, n.type)) found(std::move(*entry));
  });
}

std::vector<catalogue_entry> list_recordings(const std::string& directory) {
  std::vector<catalogue_entry> entries;
  for_each_recording(directory, [&](catalogue_entry&& e) { entries.push_back(std::move(e)); });
  return entries;
}

bool listed_before(const catalogue_entry& a, const catalogue_entry& b) {
  if (run_order(a.name, b.name)) return true;
  if (run_order(b.name, a.name)) return false;
  return a.path < b.path;
}

}  // namespace chanlog
