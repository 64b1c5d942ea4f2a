/*
 * Opens a recording, makes sure a summary file matching it exists, and serves ranges of its bins
 * or samples. The opening step first tries the summary on disk; when that doesn't match, a builder
 * has worker threads reduce chunks of rows and one writer thread store the results. Workers share
 * a chunk counter, a turn that orders the folding into the coarsest levels, and a bounded queue of
 * writes. The header is written after the bins, once the recording is found unchanged, and the
 * finished file then passes the same check as an old one. Later reads compare the recording's
 * identity before and after, so that data from a changed file is reported and not returned as
 * good.
 */
#include "view/summary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

#include "chanlog/data_reader.h"
#include "chanlog/error.h"
#include "chanlog/file_writer.h"

#if defined(__x86_64__) && defined(__has_attribute)
#if __has_attribute(target_clones)
// Marked functions are compiled twice, for AVX2 and for the baseline processor, and the version to
// run is picked at load time. Elsewhere the macro is empty and the plain function is used.
#define CHANLOG_VIEW_CLONES __attribute__((target_clones("avx2", "default")))
#endif
#endif
#ifndef CHANLOG_VIEW_CLONES
#define CHANLOG_VIEW_CLONES
#endif

namespace chanlog::view {

namespace {

constexpr char magic[8] = {'c', 'h', 'l', 'g', 'v', 'i', 'e', 'w'};
constexpr std::uint32_t format_version = 1;
// The header's fixed fields end here: the last is the four-byte level count at 76. The channels'
// extents follow, eight bytes each.
constexpr std::uint64_t fixed_header_bytes = 80;
// What a thread reads at once: it stays in the processor's cache while its bins are taken.
constexpr std::uint64_t piece_budget = std::uint64_t{256} << 10;
// Reads for a tile: whole rows while they fit, otherwise row by row.
constexpr std::uint64_t tile_read_budget = std::uint64_t{1} << 20;
// The longest stretch of a row, from the lowest to the highest channel wanted, that is read in one
// piece when whole rows are too much.
constexpr std::uint64_t span_read_budget = std::uint64_t{64} << 10;
// Finished bins of the levels above the chunk level come one at a time, so they are gathered to at
// least this size before they are queued.
constexpr std::uint64_t write_buffer_bytes = std::uint64_t{64} << 10;
// A float32 with all of these bits set is an infinity or a NaN.
constexpr std::uint32_t exponent_bits = 0x7f800000u;
constexpr float quiet_nan = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();

[[noreturn]] void changed_while_summarised(const std::string& name) {
  throw error(name + " changed while it was summarised: open it again", error_kind::mismatch);
}

[[noreturn]] void changed_while_viewed(const std::string& name) {
  throw error(name + " changed while it was viewed: open it again", error_kind::mismatch);
}

// Samples stand big-endian in the recording, while the summary is little-endian; the two
// conversions must not be mixed up.
std::uint32_t from_big_endian(std::uint32_t word) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap32(word);
  return word;
}

// Swapping is its own inverse, so the same function serves for storing and for loading.
std::uint32_t host_word(std::uint32_t little_endian) {
  if constexpr (std::endian::native == std::endian::big) return __builtin_bswap32(little_endian);
  return little_endian;
}

void put_u32(std::byte* at, std::uint32_t value) {
  value = host_word(value);
  std::memcpy(at, &value, 4);
}
void put_u64(std::byte* at, std::uint64_t value) {
  // The low word goes first, which together with put_u32 makes the eight bytes little-endian on
  // any host.
  put_u32(at, std::uint32_t(value));
  put_u32(at + 4, std::uint32_t(value >> 32));
}
std::uint32_t get_u32(const std::byte* at) {
  std::uint32_t value;
  std::memcpy(&value, at, 4);
  return host_word(value);
}

// Whole reads at an offset; false when the file ends first.
bool pread_all(int fd, std::span<std::byte> into, std::uint64_t offset, int& error_number) {
  // A read may return less than was asked for, so the loop goes on from where it stopped. On
  // failure error_number tells the callers which case it is: errno for a real error, 0 for the end
  // of the file, which they report as a recording or summary that changed.
  while (!into.empty()) {
    ssize_t n = ::pread(fd, into.data(), into.size(), off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_number = n < 0 ? errno : 0;
      return false;
    }
    into = into.subspan(std::size_t(n));
    offset += std::uint64_t(n);
  }
  return true;
}

void pwrite_all(int fd, std::span<const std::byte> bytes, std::uint64_t offset,
                const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    // Since the loop never asks for zero bytes, a write that takes none would repeat forever; it
    // is reported as a full disk instead.
    if (n <= 0)
      throw error("Couldn't write " + path + " file.", error_kind::system, n < 0 ? errno : ENOSPC);
    bytes = bytes.subspan(std::size_t(n));
    offset += std::uint64_t(n);
  }
}

// Bins are kept as (min, max) with an empty bin (+inf, -inf), so that merging them needs no test
// for NaN; they become (NaN, NaN) only in the file.
struct bins {
  std::vector<float> min, max;  // bin by bin, channel by channel
  void resize(std::size_t n) {
    min.resize(n);
    max.resize(n);
  }
};

// Level 1 of `rows` rows of samples as they stand in the file, at any alignment: bin b of channel
// c is mins[b * channels + c].
CHANLOG_VIEW_CLONES void first_level(const std::byte* __restrict samples, std::int64_t rows,
                                     std::int64_t channels, float* __restrict mins,
                                     float* __restrict maxs) {
  const std::int64_t width = std::int64_t{1} << level_shift;
  // The last bin may cover fewer than 16 rows: 40 rows give bins of 16, 16 and 8.
  for (std::int64_t row = 0, bin = 0; row < rows; row += width, ++bin) {
    float* __restrict lo = mins + bin * channels;
    float* __restrict hi = maxs + bin * channels;
    for (std::int64_t c = 0; c < channels; ++c) {
      lo[c] = infinity;
      hi[c] = -infinity;
    }
    const std::int64_t end = std::min(rows, row + width);
    for (std::int64_t r = row; r < end; ++r) {
      const std::byte* __restrict row_start = samples + r * channels * 4;
      for (std::int64_t c = 0; c < channels; ++c) {
        std::uint32_t word;
        // Copying the word avoids a misaligned float access, as the samples start wherever the
        // recording's header happens to end.
        std::memcpy(&word, row_start + 4 * c, 4);
        std::uint32_t bits = from_big_endian(word);
        float v = std::bit_cast<float>(bits);
        // The test is on the bits because comparisons alone would drop NaN but let an infinity
        // become the minimum or maximum.
        bool finite = (bits & exponent_bits) != exponent_bits;
        // Both lines store on every pass and choose only the value, which keeps the loop over
        // channels free of branches and fit for vector instructions.
        lo[c] = finite && v < lo[c] ? v : lo[c];
        hi[c] = finite && v > hi[c] ? v : hi[c];
      }
    }
  }
}

// The next level up of `n` bins (of `channels` each): ceil(n / 16) bins into `up`.
CHANLOG_VIEW_CLONES void next_level(const float* __restrict mins, const float* __restrict maxs,
                                    std::int64_t n, std::int64_t channels,
                                    float* __restrict up_mins, float* __restrict up_maxs) {
  const std::int64_t width = std::int64_t{1} << level_shift;
  for (std::int64_t bin = 0, up = 0; bin < n; bin += width, ++up) {
    float* __restrict lo = up_mins + up * channels;
    float* __restrict hi = up_maxs + up * channels;
    for (std::int64_t c = 0; c < channels; ++c) {
      lo[c] = infinity;
      hi[c] = -infinity;
    }
    const std::int64_t end = std::min(n, bin + width);
    for (std::int64_t b = bin; b < end; ++b) {
      const float* __restrict l = mins + b * channels;
      const float* __restrict h = maxs + b * channels;
      for (std::int64_t c = 0; c < channels; ++c) {
        // An empty bin below, (+inf, -inf), changes nothing here, and a bin made only of empty
        // ones stays empty.
        lo[c] = std::min(lo[c], l[c]);
        hi[c] = std::max(hi[c], h[c]);
      }
    }
  }
}

// `n` values of bins as they stand in the file: pairs of little-endian floats, NaN when empty.
void file_pairs(const float* mins, const float* maxs, std::size_t n, std::vector<std::byte>& out) {
  out.resize(n * 8);
  for (std::size_t i = 0; i < n; ++i) {
    float lo = mins[i], hi = maxs[i];
    // Only an empty bin has its minimum above its maximum; a bin with a single finite sample has
    // the two equal and is kept.
    if (lo > hi) lo = hi = quiet_nan;
    put_u32(out.data() + 8 * i, std::bit_cast<std::uint32_t>(lo));
    put_u32(out.data() + 8 * i + 4, std::bit_cast<std::uint32_t>(hi));
  }
}

// A byte buffer whose start lies within a cache line as the file offset read into it does: the
// kernel copies out of the page cache several times faster when the two agree.
class aligned_buffer {
 public:
  // The returned span points into storage_ and is good until the next call, which may move or
  // overwrite it.
  std::span<std::byte> for_offset(std::uint64_t offset, std::size_t n) {
    // The shift is at most 63, so 64 spare bytes always leave room for n. The address must be
    // taken after this, since resizing can move the storage.
    storage_.resize(n + 64);
    auto address = reinterpret_cast<std::uintptr_t>(storage_.data());
    // With an address 16 bytes into its cache line and an offset 40 into one, the shift is 24.
    // When the address is the larger number the subtraction wraps, which does no harm because 64
    // divides the range of the type.
    std::size_t shift = (std::size_t(offset) - std::size_t(address)) % 64;
    return std::span(storage_).subspan(shift, n);
  }

 private:
  std::vector<std::byte> storage_;
};

// Bytes for the summary file, and where they go.
struct write_job {
  std::uint64_t offset = 0;
  std::vector<std::byte> bytes;
};

// Everything one build of a summary shares between its threads. Workers take chunks of rows in
// order, each reads its chunk and takes its bins of every level the chunk holds whole; the bin
// of the chunk's own level is then folded, in the order of the chunks, into the levels above.
// One thread writes everything: the kernel takes writes into one file one at a time, and
// threads waiting for its lock spent more time than they saved.
class builder {
 public:
  // Needs a geometry with at least one level, and hence at least one channel. The descriptors are
  // borrowed and the strings and progress are held by reference, so all of them must outlive the
  // builder.
  builder(int recording_fd, std::uint64_t block_offset, const summary_geometry& geometry,
          int summary_fd, const std::string& name, const std::string& summary_path,
          build_progress& progress, std::uint64_t chunk_bytes)
      : fd_(recording_fd),
        block_offset_(block_offset),
        g_(geometry),
        out_fd_(summary_fd),
        name_(name),
        summary_path_(summary_path),
        progress_(progress) {
    const std::uint64_t row_bytes = std::uint64_t(g_.channels) * 4;
    chunk_level_ = 1;
    // Picks the coarsest level whose single bin still fits in chunk_bytes. With 100 channels a row
    // is 400 bytes; a level 3 bin of 4096 rows takes 1,638,400 bytes and fits in 2 MiB, a level 4
    // bin of 65,536 rows doesn't, so chunks are 4096 rows. Level 1 is taken even when it doesn't
    // fit, so a very wide recording has chunks above the budget.
    while (chunk_level_ < g_.levels &&
           std::uint64_t(summary_geometry::bin_points(chunk_level_ + 1)) * row_bytes <= chunk_bytes)
      ++chunk_level_;
    chunk_rows_ = summary_geometry::bin_points(chunk_level_);
    chunks_ = (g_.points + chunk_rows_ - 1) / chunk_rows_;
    const auto channels = std::size_t(g_.channels);
    extents_.min.assign(channels, infinity);
    extents_.max.assign(channels, -infinity);
    // One entry for each level above the chunk level, finest first; combine relies on that order
    // to carry bins upwards. There are none when the chunk level is already the top one.
    for (int level = chunk_level_ + 1; level <= g_.levels; ++level) {
      upper& u = upper_.emplace_back();
      u.level = level;
      u.partial.min.assign(channels, infinity);
      u.partial.max.assign(channels, -infinity);
    }
  }

  // Runs the whole build and returns only when all threads have ended. The calling thread is one
  // of the workers, so the pool gets one fewer than the count.
  void run(unsigned threads) {
    const auto workers = unsigned(std::clamp<std::int64_t>(threads, 1, chunks_));
    std::thread writer([this] { write_all(); });
    std::vector<std::thread> pool;
    try {
      for (unsigned i = 1; i < workers; ++i) pool.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Fewer threads than asked for: the ones there are do all the chunks.
    }
    work();
    for (auto& thread : pool) thread.join();
    // With the pool joined nobody else touches the upper levels, so what is left in their buffers
    // can be taken without the lock. The writer must still be running to receive it.
    if (!stopped_)
      for (upper& u : upper_) flush(u);
    {
      std::lock_guard lock(write_mutex_);
      // Set after the last enqueue: the writer ends once this is set and the queue is empty, so
      // everything queued before is still written.
      writes_closed_ = true;
    }
    write_ready_.notify_all();
    writer.join();
    // Reading the failure needs no lock now that all threads are joined. It comes before the test
    // for a stop, so a real error is the one reported.
    if (failure_) std::rethrow_exception(failure_);
    if (progress_.stop) throw error("Summarising " + name_ + " was stopped", error_kind::system);
  }

  const bins& extents() const { return extents_; }

 private:
  struct upper {
    int level = 0;
    bins partial;            // the bin being gathered
    std::int64_t parts = 0;  // bins of the level below in it
    std::int64_t next_bin = 0;
    std::int64_t first_buffered = 0;  // the bin that starts `buffered`
    std::vector<std::byte> buffered;  // finished bins, as in the file
  };

  // Records the first failure and makes the other threads give up. The two mutexes are taken one
  // after the other and never together, here as elsewhere in the class, so they can't deadlock.
  void fail(std::exception_ptr failure) {
    {
      std::lock_guard lock(write_mutex_);
      // Changed under the mutex although it is atomic: otherwise a thread in enqueue could test
      // it, miss the change and the notification, and then sleep.
      stopped_ = true;
    }
    write_room_.notify_all();
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = failure;
    turn_.notify_all();
  }

  bool stopping() const { return stopped_ || progress_.stop; }

  void work() {
    try {
      aligned_buffer buffer;
      bins level_bins[2];
      for (;;) {
        // Chunks are handed out in rising order, each to one thread. A thread waiting for its turn
        // in combine therefore waits only for chunks that others have already taken.
        std::int64_t chunk = next_chunk_.fetch_add(1);
        if (chunk >= chunks_) return;
        if (stopping()) {
          // Those waiting for the turn of a chunk that will not come must see that.
          std::lock_guard lock(mutex_);
          turn_.notify_all();
          return;
        }
        summarise_chunk(chunk, buffer, level_bins);
      }
    } catch (...) {
      fail(std::current_exception());
    }
  }

  // Reads one chunk in pieces, builds its levels from 1 up to the chunk level, queues each for
  // writing, and passes the single bin left at the top to combine. The buffers belong to the
  // calling worker and are reused from chunk to chunk.
  void summarise_chunk(std::int64_t chunk, aligned_buffer& buffer, bins (&level_bins)[2]) {
    const std::int64_t channels = g_.channels;
    const std::uint64_t row_bytes = std::uint64_t(channels) * 4;
    const std::int64_t first_row = chunk * chunk_rows_;
    const std::int64_t rows = std::min(chunk_rows_, g_.points - first_row);
    const std::int64_t bin_rows = summary_geometry::bin_points(1);
    // Pieces are whole numbers of level 1 bins, so that no bin is split between two reads. With
    // 100 channels a bin is 6400 bytes, 40 of them fit in 256 KiB, and a piece is 640 rows.
    const std::int64_t piece_rows =
        std::max<std::int64_t>(1, std::int64_t(piece_budget / (row_bytes * bin_rows))) * bin_rows;

    bins* level = &level_bins[0];
    level->resize(std::size_t((rows + bin_rows - 1) / bin_rows * channels));
    for (std::int64_t done = 0; done < rows; done += piece_rows) {
      const std::int64_t n = std::min(piece_rows, rows - done);
      const std::uint64_t offset = block_offset_ + std::uint64_t(first_row + done) * row_bytes;
      auto bytes = buffer.for_offset(offset, std::size_t(std::uint64_t(n) * row_bytes));
      int error_number = 0;
      if (!pread_all(fd_, bytes, offset, error_number)) {
        if (error_number != 0)
          throw error("Couldn't read " + name_ + " file.", error_kind::system, error_number);
        changed_while_summarised(name_);
      }
      const std::size_t first_bin = std::size_t(done / bin_rows * channels);
      first_level(bytes.data(), n, channels, level->min.data() + first_bin,
                  level->max.data() + first_bin);
      progress_.rows_done += n;
      if (stopping()) return;
    }
    std::int64_t first_bin = first_row / bin_rows;
    std::int64_t count = std::int64_t(level->min.size()) / channels;
    for (int l = 1;; ++l) {
      write_job job;
      // Where these bins go follows from the chunk's number alone, so chunks can queue them in any
      // order without waiting for each other.
      job.offset = g_.level_offset(l) + std::uint64_t(first_bin * channels) * 8;
      file_pairs(level->min.data(), level->max.data(), level->min.size(), job.bytes);
      enqueue(std::move(job));
      // By now the level holds exactly one bin, also for a short last chunk, because a chunk is
      // one bin of this level: 4096 rows give 256, then 16, then 1.
      if (l == chunk_level_) break;
      // The two buffers take turns as source and target, since next_level requires that they don't
      // overlap.
      bins* up = level == &level_bins[0] ? &level_bins[1] : &level_bins[0];
      const std::int64_t up_count = (count + 15) / 16;
      up->resize(std::size_t(up_count * channels));
      next_level(level->min.data(), level->max.data(), count, channels, up->min.data(),
                 up->max.data());
      level = up;
      // Exact, because every chunk starts on a bin boundary of each level up to the chunk level.
      first_bin /= 16;
      count = up_count;
    }
    std::vector<write_job> jobs = combine(chunk, *level);
    // Queued only after combine has released its lock, so a full queue doesn't hold up the other
    // workers' folding.
    for (auto& job : jobs) enqueue(std::move(job));
  }

  // The chunk's one bin of the chunk level, folded into the levels above and the extents in the
  // order of the chunks; what that finishes, to be written.
  std::vector<write_job> combine(std::int64_t chunk, const bins& top) {
    std::vector<write_job> jobs;
    std::unique_lock lock(mutex_);
    // The extents could be folded in any order, but an upper bin must get the 16 chunks that
    // follow one another in the file, so each chunk waits for its predecessor.
    turn_.wait(lock, [&] { return combined_ == chunk || stopping(); });
    if (stopping()) return jobs;
    const auto channels = std::size_t(g_.channels);
    for (std::size_t c = 0; c < channels; ++c) {
      extents_.min[c] = std::min(extents_.min[c], top.min[c]);
      extents_.max[c] = std::max(extents_.max[c], top.max[c]);
    }
    const bins* below = &top;
    const bool last_chunk = chunk + 1 == chunks_;
    for (upper& u : upper_) {
      for (std::size_t c = 0; c < channels; ++c) {
        u.partial.min[c] = std::min(u.partial.min[c], below->min[c]);
        u.partial.max[c] = std::max(u.partial.max[c], below->max[c]);
      }
      // Works like the carry of a counter: a level passes a bin on only when its sixteenth part
      // arrives. The last chunk closes every level, full or not: with 40 chunks, chunks 15 and 31
      // finish the first two bins and chunk 39 finishes a third made of 8.
      if (++u.parts < 16 && !last_chunk) break;
      finish_bin(u, jobs);
      below = &finished_;
    }
    ++combined_;
    turn_.notify_all();
    return jobs;
  }

  // Called with mutex_ held. Leaves the bin in finished_ for the level above, since the partial
  // one is reset here for the next bin.
  void finish_bin(upper& u, std::vector<write_job>& jobs) {
    finished_ = u.partial;
    std::vector<std::byte> pairs;
    file_pairs(u.partial.min.data(), u.partial.max.data(), u.partial.min.size(), pairs);
    // The buffer holds consecutive bins, so the number of its first is enough to place all of them
    // in the file.
    if (u.buffered.empty()) u.first_buffered = u.next_bin;
    u.buffered.insert(u.buffered.end(), pairs.begin(), pairs.end());
    ++u.next_bin;
    std::fill(u.partial.min.begin(), u.partial.min.end(), infinity);
    std::fill(u.partial.max.begin(), u.partial.max.end(), -infinity);
    u.parts = 0;
    if (u.buffered.size() >= write_buffer_bytes) jobs.push_back(take_buffered(u));
  }

  write_job take_buffered(upper& u) {
    write_job job;
    job.offset = g_.level_offset(u.level) + std::uint64_t(u.first_buffered * g_.channels) * 8;
    // The swap leaves the level's buffer empty, which makes the next finished bin record a new
    // starting number.
    job.bytes.swap(u.buffered);
    return job;
  }

  void flush(upper& u) {
    if (!u.buffered.empty()) enqueue(take_buffered(u));
  }

  // Hands bytes to the writer, waiting while it has enough to do.
  void enqueue(write_job job) {
    std::unique_lock lock(write_mutex_);
    write_room_.wait(lock, [&] { return writes_.size() < max_queued_writes || stopped_; });
    if (stopped_) return;
    writes_.push_back(std::move(job));
    write_ready_.notify_one();
  }

  void write_all() {
    try {
      for (;;) {
        write_job job;
        {
          std::unique_lock lock(write_mutex_);
          write_ready_.wait(lock, [&] { return !writes_.empty() || writes_closed_ || stopped_; });
          // An empty queue here means that the writes were closed, so leaving loses nothing. After
          // a failure the remaining jobs are abandoned.
          if (stopped_ || writes_.empty()) return;
          job = std::move(writes_.front());
          writes_.pop_front();
        }
        write_room_.notify_one();
        // Written without holding the lock, so workers can go on queueing meanwhile.
        pwrite_all(out_fd_, job.bytes, job.offset, summary_path_);
      }
    } catch (...) {
      fail(std::current_exception());
    }
  }

  // Counts jobs, not bytes: the memory waiting also depends on how large the chunks are.
  static constexpr std::size_t max_queued_writes = 32;

  int fd_;
  std::uint64_t block_offset_;
  summary_geometry g_;
  int out_fd_;
  const std::string& name_;
  const std::string& summary_path_;
  build_progress& progress_;
  int chunk_level_ = 1;
  std::int64_t chunk_rows_ = 0, chunks_ = 0;
  std::atomic<std::int64_t> next_chunk_{0};
  std::atomic<bool> stopped_{false};

  std::mutex mutex_;  // the order of the chunks, what is folded in, the first failure
  std::condition_variable turn_;
  // Chunks folded in so far, which is also the number of the chunk whose turn it is.
  std::int64_t combined_ = 0;
  std::exception_ptr failure_;
  bins extents_;
  std::vector<upper> upper_;
  bins finished_;

  std::mutex write_mutex_;  // what waits to be written
  std::condition_variable write_ready_, write_room_;
  std::deque<write_job> writes_;
  bool writes_closed_ = false;
};

}  // namespace

file_identity identity_of(int fd, const std::string& name) {
  struct stat status;
  if (::fstat(fd, &status) != 0)
    throw error("Couldn't read " + name + " file.", error_kind::system, errno);
  return {std::uint64_t(status.st_dev), std::uint64_t(status.st_ino), std::uint64_t(status.st_size),
          std::int64_t(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec};
}

file_identity identity_at(const std::string& path) {
  struct stat status;
  // A path that can't be examined gives the default, all-zero identity and no exception; callers
  // compare the result with that of an open file.
  if (::stat(path.c_str(), &status) != 0) return {};
  return {std::uint64_t(status.st_dev), std::uint64_t(status.st_ino), std::uint64_t(status.st_size),
          std::int64_t(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec};
}

summary_geometry summary_geometry::of(std::int64_t points, std::int64_t channels) {
  summary_geometry g{points, channels, 0};
  if (channels > 0)
    while (g.bins(g.levels) > tile_bins) ++g.levels;
  return g;
}

std::int64_t summary_geometry::bins(int level) const {
  const std::int64_t width = bin_points(level);
  // Rounds up, so a short last bin counts: 5000 points make 313 bins of 16.
  return (points + width - 1) / width;
}

std::uint64_t summary_geometry::header_bytes() const {
  return fixed_header_bytes + std::uint64_t(channels) * 8;
}

std::uint64_t summary_geometry::level_offset(int level) const {
  std::uint64_t offset = header_bytes();
  // Each bin takes 8 bytes a channel. Two channels of 5000 points have a 96-byte header and one
  // level of 313 bins, so level 1 starts at 96 and the end, asked for as level 2, is 5104.
  for (int l = 1; l < level; ++l) offset += std::uint64_t(bins(l)) * std::uint64_t(channels) * 8;
  return offset;
}

namespace {

// Serves both for writing the header and for checking one, so a field added here is compared
// automatically. A change of layout needs a new format_version, and fixed_header_bytes must keep
// up with the fields.
std::vector<std::byte> header_bytes(const summary_geometry& g, const file_identity& identity,
                                    std::uint64_t block_offset, float rate,
                                    const std::vector<extent>& extents) {
  std::vector<std::byte> h(g.header_bytes());
  std::memcpy(h.data(), magic, sizeof magic);
  put_u32(&h[8], format_version);
  put_u32(&h[12], level_shift);
  put_u64(&h[16], identity.device);
  put_u64(&h[24], identity.inode);
  put_u64(&h[32], identity.size);
  put_u64(&h[40], std::uint64_t(identity.modified_ns));
  put_u64(&h[48], block_offset);
  put_u64(&h[56], std::uint64_t(g.points));
  put_u64(&h[64], std::uint64_t(g.channels));
  put_u32(&h[72], std::bit_cast<std::uint32_t>(rate));
  put_u32(&h[76], std::uint32_t(g.levels));
  for (std::size_t c = 0; c < extents.size(); ++c) {
    put_u32(&h[fixed_header_bytes + 8 * c], std::bit_cast<std::uint32_t>(extents[c].min));
    put_u32(&h[fixed_header_bytes + 8 * c + 4], std::bit_cast<std::uint32_t>(extents[c].max));
  }
  return h;
}

std::vector<extent> as_extents(const bins& b) {
  std::vector<extent> out(b.min.size());
  for (std::size_t c = 0; c < out.size(); ++c)
    out[c] = b.min[c] > b.max[c] ? extent{quiet_nan, quiet_nan} : extent{b.min[c], b.max[c]};
  return out;
}

// The summary at `path` when it is whole and of this version of the recording, with the extents
// it holds; otherwise no descriptor.
file_descriptor open_existing(const std::string& path, const summary_geometry& g,
                              const file_identity& identity, std::uint64_t block_offset, float rate,
                              std::vector<extent>& extents) {
  file_descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  struct stat status;
  // The exact size is compared first, so a file cut short or made for another shape is turned down
  // before its header is read.
  if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      std::uint64_t(status.st_size) != g.file_bytes())
    return file_descriptor();
  std::vector<std::byte> h(g.header_bytes());
  int error_number = 0;
  if (!pread_all(fd.get(), h, 0, error_number)) return file_descriptor();
  std::vector<extent> stored(std::size_t(g.channels));
  for (std::size_t c = 0; c < stored.size(); ++c)
    stored[c] = {std::bit_cast<float>(get_u32(&h[fixed_header_bytes + 8 * c])),
                 std::bit_cast<float>(get_u32(&h[fixed_header_bytes + 8 * c + 4]))};
  // Everything but the extents must be what this version of the recording gives.
  if (header_bytes(g, identity, block_offset, rate, stored) != h) return file_descriptor();
  extents = std::move(stored);
  return fd;
}

// Extents of a recording too short to have a summary file, read from its samples.
std::vector<extent> extents_by_reading(int fd, std::uint64_t block_offset,
                                       const summary_geometry& g, const std::string& name) {
  // Without channels a row has no bytes, and the division below would be by zero.
  if (g.channels == 0) return {};
  bins all;
  all.min.assign(std::size_t(g.channels), infinity);
  all.max.assign(std::size_t(g.channels), -infinity);
  const std::uint64_t row_bytes = std::uint64_t(g.channels) * 4;
  const std::int64_t piece_rows =
      std::max<std::int64_t>(1, std::int64_t(piece_budget / (row_bytes * 16))) * 16;
  std::vector<std::byte> bytes;
  bins piece;
  for (std::int64_t row = 0; row < g.points; row += piece_rows) {
    const std::int64_t n = std::min(piece_rows, g.points - row);
    bytes.resize(std::size_t(std::uint64_t(n) * row_bytes));
    int error_number = 0;
    if (!pread_all(fd, bytes, block_offset + std::uint64_t(row) * row_bytes, error_number)) {
      if (error_number != 0)
        throw error("Couldn't read " + name + " file.", error_kind::system, error_number);
      changed_while_summarised(name);
    }
    piece.resize(std::size_t((n + 15) / 16 * g.channels));
    first_level(bytes.data(), n, g.channels, piece.min.data(), piece.max.data());
    for (std::size_t i = 0; i < piece.min.size(); ++i) {
      // Bins lie one after another with their channels side by side, so the remainder is the
      // channel: with 3 channels, value 7 belongs to channel 1.
      std::size_t c = i % std::size_t(g.channels);
      all.min[c] = std::min(all.min[c], piece.min[i]);
      all.max[c] = std::max(all.max[c], piece.max[i]);
    }
  }
  return as_extents(all);
}

// One (min, max) pair of a tile from the bytes of a value: a sample is both.
void decode_pair(const std::byte* at, bool sample, float* pair) {
  if (sample) {
    std::uint32_t word;
    std::memcpy(&word, at, 4);
    // A sample is passed on as it stands, so a NaN or an infinity left out of the bins still
    // appears at level 0.
    pair[0] = pair[1] = std::bit_cast<float>(from_big_endian(word));
  } else {
    pair[0] = std::bit_cast<float>(get_u32(at));
    pair[1] = std::bit_cast<float>(get_u32(at + 4));
  }
}

}  // namespace

file_descriptor::~file_descriptor() {
  // A negative number marks a holder that owns nothing, as after being moved from.
  if (fd_ >= 0) (void)::close(fd_);
}

summarised_recording open_summarised(const std::string& path, const std::string& name,
                                     const std::string& summary_path, build_progress& progress,
                                     unsigned threads, std::uint64_t chunk_bytes) {
  summarised_recording r;
  r.path_ = path;
  r.name_ = name;
  r.recording_fd_ = file_descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  const int fd = r.recording_fd_.get();
  if (fd < 0) throw error("Couldn't open " + name + " file for read.", error_kind::system, errno);
  struct stat status;
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
    throw error(name + " is not a regular file", error_kind::invalid_argument);
  // Taken before the header and samples are read, so that a change at any time during the build
  // shows in the comparison afterwards.
  r.identity_ = identity_of(fd, name);
  {
    auto reader = data_reader::from_descriptor(fd, name);
    r.header_ = reader.header();
    r.block_offset_ = reader.block_offset();
  }
  const summary_geometry& g = r.geometry_ =
      summary_geometry::of(r.header_.n_points, r.header_.n_channels());
  progress.rows_total = g.points;
  if (g.levels == 0) {
    r.extents_ = extents_by_reading(fd, r.block_offset_, g, name);
    return r;
  }
  const float rate = r.header_.frequency;
  // A summary that matches is used as it is, and its header supplies the extents without a pass
  // over the samples.
  r.summary_fd_ = open_existing(summary_path, g, r.identity_, r.block_offset_, rate, r.extents_);
  if (r.summary_fd_.get() >= 0) return r;

  auto out = file_writer::create(summary_path, {.dash_is_standard_output = false});
  if (out.is_direct())
    throw error(summary_path + " is not a regular file", error_kind::invalid_argument);
  builder build(fd, r.block_offset_, g, out.descriptor(), name, summary_path, progress,
                chunk_bytes);
  build.run(threads);
  // Both are needed: the descriptor shows a rewrite in place, the path shows that another file has
  // taken the name. Throwing here comes before the commit.
  if (identity_of(fd, name) != r.identity_ || identity_at(path) != r.identity_)
    changed_while_summarised(name);
  auto extents = as_extents(build.extents());
  // Goes in last because the extents are known only when every chunk has been folded in. The bins
  // were placed behind the room this header takes.
  pwrite_all(out.descriptor(), header_bytes(g, r.identity_, r.block_offset_, rate, extents), 0,
             summary_path);
  out.commit();
  // Opens the committed file by its path through the usual check, so new and old summaries are
  // read in the same way.
  r.summary_fd_ = open_existing(summary_path, g, r.identity_, r.block_offset_, rate, r.extents_);
  if (r.summary_fd_.get() < 0)
    throw error("Couldn't open " + summary_path + " file for read.", error_kind::system, errno);
  return r;
}

bool summarised_recording::is_current() const {
  try {
    // The descriptor goes on reading the old file after a replacement, so the path has to be
    // looked up again.
    return identity_at(path_) == identity_ && identity_of(recording_fd_.get(), name_) == identity_;
  } catch (const error&) {
    return false;
  }
}

void summarised_recording::check_current() const {
  if (!is_current()) changed_while_viewed(name_);
}

void summarised_recording::read_exact(int fd, std::span<std::byte> into,
                                      std::uint64_t offset) const {
  int error_number = 0;
  if (pread_all(fd, into, offset, error_number)) return;
  if (error_number != 0)
    throw error("Couldn't read " + name_ + " file.", error_kind::system, error_number);
  changed_while_viewed(name_);
}

void summarised_recording::read_bins(int level, std::int64_t first, std::int64_t count,
                                     std::span<const std::int32_t> channels,
                                     std::span<float> pairs) const {
  // The range is tested by subtraction, since first + count could overflow.
  if (level < 0 || level > geometry_.levels || first < 0 || count < 0 ||
      first > geometry_.bins(level) - count ||
      pairs.size() != std::size_t(count) * channels.size() * 2)
    throw error("No such bins", error_kind::invalid_argument);
  for (std::int32_t c : channels)
    if (c < 0 || c >= geometry_.channels)
      throw error("No such channel", error_kind::invalid_argument);
  // Must come before read_rows, which takes the smallest and largest of the channels and so needs
  // at least one.
  if (count == 0 || channels.empty()) return;
  check_current();
  const auto n_channels = std::uint64_t(geometry_.channels);
  if (level == 0)
    read_rows(recording_fd_.get(), block_offset_, n_channels * 4, 4, first, count, channels, pairs,
              true);
  else
    read_rows(summary_fd_.get(), geometry_.level_offset(level), n_channels * 8, 8, first, count,
              channels, pairs, false);
  // A file rewritten in place while it was read shows in its modification time.
  check_current();
}

// Chooses between three ways of reading by how many bytes they cost: all rows at once, one stretch
// of each row, or single values. Channels may come in any order and may repeat, as each is looked
// up by its own position.
void summarised_recording::read_rows(int fd, std::uint64_t base, std::uint64_t row_bytes,
                                     std::size_t value_bytes, std::int64_t first,
                                     std::int64_t count, std::span<const std::int32_t> channels,
                                     std::span<float> pairs, bool samples) const {
  const auto low = std::uint64_t(*std::min_element(channels.begin(), channels.end()));
  const auto high = std::uint64_t(*std::max_element(channels.begin(), channels.end()));
  const std::uint64_t span_bytes = (high - low + 1) * value_bytes;
  auto pair_of = [&](std::size_t k, std::int64_t row) {
    // The file runs row by row but the result channel by channel. With a count of 2048, row 3 of
    // the second channel wanted goes to pairs[4102] and the float after it.
    return &pairs[2 * (k * std::size_t(count) + std::size_t(row))];
  };
  std::vector<std::byte> bytes;
  // A full tile of 2048 bins with 64 channels has rows of 512 bytes and comes to exactly 1 MiB, so
  // it is read at once; with 100 channels it is not.
  if (row_bytes * std::uint64_t(count) <= tile_read_budget) {
    bytes.resize(std::size_t(row_bytes * std::uint64_t(count)));
    read_exact(fd, bytes, base + std::uint64_t(first) * row_bytes);
    for (std::int64_t r = 0; r < count; ++r)
      for (std::size_t k = 0; k < channels.size(); ++k)
        decode_pair(&bytes[std::uint64_t(r) * row_bytes + std::uint64_t(channels[k]) * value_bytes],
                    samples, pair_of(k, r));
  } else if (span_bytes <= span_read_budget) {
    bytes.resize(std::size_t(span_bytes));
    for (std::int64_t r = 0; r < count; ++r) {
      // Starts at the lowest channel wanted: for channels 10 and 14 of a summary level, 40 bytes
      // are read from 80 bytes into each row.
      read_exact(fd, bytes, base + std::uint64_t(first + r) * row_bytes + low * value_bytes);
      for (std::size_t k = 0; k < channels.size(); ++k)
        decode_pair(&bytes[(std::uint64_t(channels[k]) - low) * value_bytes], samples,
                    pair_of(k, r));
    }
  } else {
    // Channels far apart in a wide recording: each value read by itself.
    bytes.resize(value_bytes);
    for (std::int64_t r = 0; r < count; ++r)
      for (std::size_t k = 0; k < channels.size(); ++k) {
        read_exact(
            fd, bytes,
            base + std::uint64_t(first + r) * row_bytes + std::uint64_t(channels[k]) * value_bytes);
        decode_pair(bytes.data(), samples, pair_of(k, r));
      }
  }
}

}  // namespace chanlog::view
