// The viewer's summary of a recording: for every channel, the smallest and largest finite sample
// of each bin of 16 points, of each bin of 256, and so on, each level 16 times coarser than the
// one below, until a level fits in one tile. Drawing a pixel column from the bins it covers can
// never lose a sample, however far out the view is, and no request reads more than a tile of a
// level. The samples themselves are level 0 and stay in the recording.
//
// A summary file holds a header (what it summarises: the recording's device, inode, size and
// modification time, its shape, and each channel's overall extent), then the levels from the
// finest up, each bin by bin and within a bin channel by channel, every bin a pair (min, max) of
// little-endian float32; a bin without a finite sample is (NaN, NaN). Level 1 takes an eighth of
// the samples' bytes and the levels above it a fifteenth of that, so a summary is under 15 % of
// its recording. It is written in one pass over the samples, on several threads, through
// chanlog::file_writer, so that it is there complete or not at all, and it is read with pread
// only: a summary or recording cut short under the reader gives an error, never a fault.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "chanlog/recording_header.h"

namespace chanlog::view {

// The tiles every request is cut into: bins of one level, for any channels.
inline constexpr std::int64_t tile_bins = 2048;
inline constexpr int level_shift = 4;  // 16 bins of a level make one of the next

// Which file, and which version of it: a recording replaced, rewritten or cut has another.
struct file_identity {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const file_identity&) const = default;
};

// An open file descriptor, closed with its holder.
class file_descriptor {
 public:
  explicit file_descriptor(int fd = -1) : fd_(fd) {}
  file_descriptor(file_descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  file_descriptor& operator=(file_descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~file_descriptor();
  int get() const { return fd_; }

 private:
  int fd_;
};

// The identity of an open file, and of whatever the path names now.
file_identity identity_of(int fd, const std::string& name);
file_identity identity_at(const std::string& path);

struct summary_geometry {
  std::int64_t points = 0;
  std::int64_t channels = 0;
  int levels = 0;  // above level 0, the samples

  static summary_geometry of(std::int64_t points, std::int64_t channels);
  static std::int64_t bin_points(int level) { return std::int64_t{1} << (level_shift * level); }
  // Bins of `level`; level 0 has one a point.
  std::int64_t bins(int level) const;
  std::int64_t tiles(int level) const { return (bins(level) + tile_bins - 1) / tile_bins; }
  std::uint64_t header_bytes() const;
  std::uint64_t level_offset(int level) const;  // levels 1 to `levels` + 1 (the end)
  std::uint64_t file_bytes() const { return level_offset(levels + 1); }
};

// A channel's smallest and largest finite sample, NaN where it has none.
struct extent {
  float min, max;
};

// How far a summary has got, for a progress display: rows summarised of the total.
struct build_progress {
  std::atomic<std::int64_t> rows_total{0};  // once the text part has been read
  std::atomic<std::int64_t> rows_done{0};
  std::atomic<bool> stop{false};  // set to give up: the summary is then not written
};

// An open recording and its summary, for reading tiles from any number of threads at once.
// Recordings whose summary would have no level need no file: their extents are found by reading
// the samples when they are opened.
class summarised_recording {
 public:
  const recording_header& header() const { return header_; }
  const summary_geometry& geometry() const { return geometry_; }
  const std::vector<extent>& extents() const { return extents_; }
  const file_identity& identity() const { return identity_; }
  std::uint64_t summary_bytes() const { return geometry_.levels > 0 ? geometry_.file_bytes() : 0; }

  // Fills `pairs` with (min, max) of bins [first, first + count) of `level` for each of
  // `channels` in turn: count pairs for the first channel, then for the next. Level 0 gives each
  // sample as both. Throws chanlog::error when the recording or the summary is no longer the
  // one opened ("<name> changed while it was viewed: open it again").
  void read_bins(int level, std::int64_t first, std::int64_t count,
                 std::span<const std::int32_t> channels, std::span<float> pairs) const;

  // Whether the recording at its path is still the one summarised.
  bool is_current() const;

 private:
  friend summarised_recording open_summarised(const std::string&, const std::string&,
                                              const std::string&, build_progress&, unsigned,
                                              std::uint64_t);
  summarised_recording() = default;
  void check_current() const;
  void read_exact(int fd, std::span<std::byte> into, std::uint64_t offset) const;
  void read_rows(int fd, std::uint64_t base, std::uint64_t row_bytes, std::size_t value_bytes,
                 std::int64_t first, std::int64_t count, std::span<const std::int32_t> channels,
                 std::span<float> pairs, bool samples) const;

  std::string path_, name_;
  file_descriptor recording_fd_, summary_fd_;
  recording_header header_;
  std::uint64_t block_offset_ = 0;
  summary_geometry geometry_;
  std::vector<extent> extents_;
  file_identity identity_;
};

// What a thread summarises at a time: whole bins of the levels it covers, about this many bytes.
inline constexpr std::uint64_t default_chunk_bytes = std::uint64_t{2} << 20;

// Opens the recording at `path` (`name` in messages) and its summary `summary_path`, building
// and writing that first when it is missing, belongs to another version of the recording or is
// not whole. Building reads the recording once, on up to `threads` threads, in chunks of about
// `chunk_bytes` (at least 16 rows), whose bins of the levels above are put together in order.
// Throws chanlog::error: the recording's own messages, "<name> changed while it was summarised",
// "Couldn't write <summary_path> file.", ...
summarised_recording open_summarised(const std::string& path, const std::string& name,
                                     const std::string& summary_path, build_progress& progress,
                                     unsigned threads,
                                     std::uint64_t chunk_bytes = default_chunk_bytes);

}  // namespace chanlog::view
