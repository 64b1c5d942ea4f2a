#include "chanlog/merging.h"

#include <sched.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "chanlog/api_guard.h"
#include "chanlog/byte_source.h"
#include "chanlog/error.h"
#include "chanlog/format.h"
#include "chanlog/listing.h"
#include "chanlog/number_text.h"
#include "chanlog/output_file.h"
#include "chanlog/record.h"
#include "chanlog/run_counter.h"

namespace chanlog {
namespace {

file_source open_input(const std::string& path, bool dash_is_standard_input) {
  if (dash_is_standard_input && path == "-") return file_source(STDIN_FILENO, path);
  return file_source(path);
}

// An input read up to the end of its sample block before anything else happens: an input whose
// size is unknown has its block copied to a temporary file for that, so that a short block is
// refused before the run number is taken, as for a regular file.
struct input {
  file_source source;
  reader samples;
  channel_lines text;

  input(const std::string& path, const merge_options& options)
      : source(open_input(path, options.dash_is_standard_input)),
        samples(source, path),
        text(read_channel_lines(samples, options.listing, true)) {}
  std::size_t row_bytes() const { return std::size_t(text.line.n_channels) * value_bytes; }
};

[[noreturn]] void frequency_mismatch(float first, float second) {
  std::string line = "Frequency mismatch: ";
  append_general6(line, first);
  line += ' ';
  append_general6(line, second);
  throw error(line, error_kind::mismatch);
}

[[noreturn]] void points_mismatch(std::int32_t first, std::int32_t second) {
  std::string line = "n_points mismatch: ";
  append_decimal(line, first);
  line += ' ';
  append_decimal(line, second);
  throw error(line, error_kind::mismatch);
}

// A run name that names an existing file other than the inputs means the counter was reset or
// edited; writing would destroy an unrelated run. Replacing an input (however it is named) is the
// intended case of merging a file with the most recent run when there is no counter yet. Any
// other run file is created new: the creation itself refuses a name that is taken, even by a
// file that appears while the merge writes.
output_mode mode_for(file_system& fs, const std::string& run, const input& first,
                     const input& second) {
  struct stat status;
  if (fs.stat(run.c_str(), &status) != 0) return output_mode::create_new;
  file_identity existing{status.st_dev, status.st_ino};
  bool an_input = existing == first.source.identity() || existing == second.source.identity();
  return an_input ? output_mode::replace : output_mode::create_new;
}

template <class Operation>
void refusing_taken_run(const std::string& run, Operation&& operation) {
  try {
    operation();
  } catch (const error& failure) {
    if (failure.kind() != error_kind::exists) throw;
    throw error("Run file " + run + " already exists.", error_kind::exists, EEXIST);
  }
}

std::uint64_t product(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) throw error("Out of memory.", error_kind::out_of_memory);
  return a * b;
}

// Rows of a few channels make memcpy's per-call dispatch on the size the main cost of the
// interleave (bench/README.md). Halves of up to 64 bytes are therefore copied by a loop made for
// their width, each half as one fixed-size copy: of exactly its bytes up to 12, otherwise of its
// bytes rounded up to whole 16-byte chunks. Wider halves up to 256 bytes are copied as whole
// chunks by a general loop. A rounded copy may read and write up to a chunk past the end of its
// half: what it writes there is overwritten by the next copy or lands in the slack after the
// buffer, and what it reads there lies in the same block or in the slack after it.
constexpr std::size_t chunk_bytes = 16;
constexpr std::size_t chunked_row_bytes = 256;
constexpr std::array<std::size_t, 8> fixed_copy_bytes = {0, 4, 8, 12, 16, 32, 48, 64};

using interleave_function = void (*)(std::byte* to, const std::byte* first, const std::byte* second,
                                     std::size_t rows, std::size_t first_row,
                                     std::size_t second_row);

template <std::size_t first_copy, std::size_t second_copy>
void interleave_fixed(std::byte* to, const std::byte* first, const std::byte* second,
                      std::size_t rows, std::size_t first_row, std::size_t second_row) {
  const std::size_t row = first_row + second_row;
  for (std::size_t i = 0; i < rows; ++i, to += row, first += first_row, second += second_row) {
    std::memcpy(to, first, first_copy);
    std::memcpy(to + first_row, second, second_copy);
  }
}

inline void copy_in_chunks(std::byte* to, const std::byte* from, std::size_t bytes) {
  for (std::size_t k = 0; k < bytes; k += chunk_bytes) std::memcpy(to + k, from + k, chunk_bytes);
}

void interleave_any(std::byte* to, const std::byte* first, const std::byte* second,
                    std::size_t rows, std::size_t first_row, std::size_t second_row) {
  const std::size_t row = first_row + second_row;
  if (first_row <= chunked_row_bytes && second_row <= chunked_row_bytes) {
    for (std::size_t i = 0; i < rows; ++i, to += row) {
      copy_in_chunks(to, first + i * first_row, first_row);
      copy_in_chunks(to + first_row, second + i * second_row, second_row);
    }
  } else {
    for (std::size_t i = 0; i < rows; ++i, to += row) {
      std::memcpy(to, first + i * first_row, first_row);
      std::memcpy(to + first_row, second + i * second_row, second_row);
    }
  }
}

// The index in fixed_copy_bytes of the copy for a half of `bytes`, or nothing.
std::optional<std::size_t> fixed_copy_for(std::size_t bytes) {
  for (std::size_t k = 0; k < fixed_copy_bytes.size(); ++k) {
    std::size_t copy = fixed_copy_bytes[k];
    bool exact = copy <= 12 && bytes == copy;
    bool rounded = copy >= chunk_bytes && bytes > copy - chunk_bytes && bytes <= copy;
    if (exact || rounded) return k;
  }
  return std::nullopt;
}

constexpr std::size_t fixed_copies = fixed_copy_bytes.size();
using interleave_table = std::array<interleave_function, fixed_copies * fixed_copies>;

template <std::size_t first, std::size_t... second>
constexpr void fill_row(interleave_table& table, std::index_sequence<second...>) {
  ((table[first * fixed_copies + second] =
        &interleave_fixed<fixed_copy_bytes[first], fixed_copy_bytes[second]>),
   ...);
}

template <std::size_t... first>
constexpr interleave_table fixed_interleaves(std::index_sequence<first...>) {
  interleave_table table{};
  (fill_row<first>(table, std::make_index_sequence<fixed_copies>{}), ...);
  return table;
}

constexpr interleave_table fixed_interleave =
    fixed_interleaves(std::make_index_sequence<fixed_copies>{});

interleave_function interleave_for(std::size_t first_row, std::size_t second_row) {
  auto first = fixed_copy_for(first_row), second = fixed_copy_for(second_row);
  if (!first || !second) return &interleave_any;
  return fixed_interleave[*first * fixed_copies + *second];
}

// The kernel's copies between the page cache and a buffer run several times slower on some
// processors when the buffer's bytes do not share their offset within a cache line with the
// file offsets they come from (bench/README.md). A buffer is therefore placed anew for each
// piece: at(offset) is where bytes that lie at `offset` in the file start.
constexpr std::size_t line_bytes = 64;

class aligned_buffer {
 public:
  // With slack for the placement and for the rounded copies, which may run past the end.
  explicit aligned_buffer(std::size_t bytes)
      : storage_(std::make_unique_for_overwrite<std::byte[]>(bytes + line_bytes + chunk_bytes)) {}
  std::byte* at(std::uint64_t file_offset) {
    auto address = reinterpret_cast<std::uintptr_t>(storage_.get());
    return storage_.get() + std::size_t((file_offset - address) % line_bytes);
  }

 private:
  std::unique_ptr<std::byte[]> storage_;
};

// An input's sample block as it lies in its file.
struct block_in_file {
  int fd = -1;
  std::uint64_t offset = 0;
  std::size_t row_bytes = 0;
  const std::string* name = nullptr;
};

block_in_file block_of(input& in) {
  block_in_file block{-1, 0, in.row_bytes(), &in.samples.name()};
  if (block.row_bytes == 0) return block;
  auto range = in.samples.positional_block();
  // A block of samples always lies in a regular file, spooled there if need be.
  if (!range)
    throw error("Couldn't read " + in.samples.name() + " file.", error_kind::system, ESPIPE);
  block.fd = range->fd;
  block.offset = range->offset;
  return block;
}

void read_at(file_system& fs, const block_in_file& from, std::byte* to, std::size_t bytes,
             std::uint64_t offset) {
  while (bytes > 0) {
    ssize_t got = fs.pread(from.fd, to, bytes, off_t(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw error("Couldn't read " + *from.name + " file.", error_kind::system, errno);
    // The size was checked before the run was named: the file has been cut since.
    if (got == 0) throw error("Sample block too short reading " + *from.name, error_kind::bad_file);
    to += got;
    bytes -= std::size_t(got);
    offset += std::uint64_t(got);
  }
}

unsigned usable_processors() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return unsigned(std::max(CPU_COUNT(&set), 1));
}

// The writer has the kernel start writing the output back to the disk after this many units
// (bench/README.md).
constexpr std::uint64_t writeback_units = 8;

// Rows at least this wide are not interleaved in a buffer: the writer has the kernel gather
// each row's halves from where they were read, which costs less than copying them once more.
constexpr std::size_t gathered_row_bytes = 64 * 1024;

// The sample blocks of both inputs, interleaved into the output's, in pieces ("units") in file
// order. Writing them into the output's pages costs the kernel more than reading and
// interleaving them, and the kernel takes writes into one file one at a time anyway, so one
// writer, the caller, writes every unit in order while helper threads prepare the units ahead of
// it: each helper claims the next unit, reads its rows from both inputs and interleaves them
// into a free slot, and hands the slot over. With processors for the helpers the merge takes
// about as long as its writes alone (bench/README.md); with one, or where no thread can be had,
// the caller prepares each unit itself, as it does any unit that no helper has claimed by the
// time it is to be written.
//
// The hand-over: slot u % n_slots holds unit u from the moment a helper has filled it until the
// writer has written it, and a helper fills it for unit u only once the writer is done with unit
// u - n_slots. A unit that could not be prepared is handed over with its failure, thrown when
// its turn to be written comes, so failures come in file order as if one thread did everything:
// for each unit, reading the first input, then the second, then writing.
//
// Rows that fit the budget are copied a block of rows at a time: read into a buffer for each
// input and interleaved into the slot, or, when they are wide, read into the slot's two buffers
// and gathered by the writer. Wider rows are copied as pieces of one half of a row, read into
// the slot and written from there.
class sample_copy {
 public:
  sample_copy(file_system& fs, input& first, input& second, std::size_t n_points, output_file& out,
              std::uint64_t out_offset, std::size_t buffer_bytes)
      : fs_(fs),
        first_(block_of(first)),
        second_(block_of(second)),
        out_(out),
        out_offset_(out_offset),
        n_points_(n_points),
        row_(first_.row_bytes + second_.row_bytes) {
    // Room for each row twice: once as read, once interleaved. Products of a count of rows and a
    // row's bytes are at most the bytes of the sample block, which record_size has bounded.
    rows_per_block_ = buffer_bytes / (2 * row_);
    if (rows_per_block_ > 0) {
      units_ = n_points_ / rows_per_block_ + (n_points_ % rows_per_block_ != 0);
      gathered_ = row_ >= gathered_row_bytes;
      interleave_ = interleave_for(first_.row_bytes, second_.row_bytes);
    } else {
      piece_bytes_ = std::max<std::size_t>(buffer_bytes, 1);  // pieces of nothing never end
      first_pieces_ = pieces_of(first_.row_bytes);
      pieces_per_row_ = first_pieces_ + pieces_of(second_.row_bytes);
      units_ = product(n_points_, pieces_per_row_);
    }
  }

  // Copies every unit with up to `workers` threads, the caller's included (0: as many as the
  // processors allow); throws the failure that comes first in file order.
  void run(unsigned workers) {
    if (workers == 0) workers = std::min(usable_processors(), merge_max_workers);
    // Buffers are filled in fresh memory the first time, at the cost of a page fault for each
    // page: a helper only pays when its slots are used again and again.
    const auto n_helpers = std::size_t(std::min<std::uint64_t>(workers - 1, units_ / 8));
    // Two slots for each helper, so that each has one to fill while the writer writes another.
    slots_.resize(std::max<std::size_t>(2 * n_helpers, 1));
    for (auto& s : slots_) make_buffers(s);
    helpers_.reserve(n_helpers);
    for (std::size_t i = 0; i < n_helpers; ++i) helpers_.push_back(make_reading());
    reading own = make_reading();
    team started(*this);
    for (auto& reading : helpers_)
      if (!started.add(fs_, reading)) break;
    for (std::uint64_t unit = 0; unit < units_; ++unit) {
      slot& s = slots_[unit % slots_.size()];
      bool unclaimed;
      {
        std::unique_lock lock(mutex_);
        // A unit that no helper has claimed yet (there may be none, or none may have had a
        // processor) is prepared here rather than waited for.
        unclaimed = next_unit_ == unit;
        if (unclaimed)
          ++next_unit_;
        else
          changed_.wait(lock, [&] { return s.ready_unit == unit; });
      }
      if (unclaimed)
        prepare(unit, own, s);
      else if (s.failure)
        std::rethrow_exception(s.failure);
      put(unit, s);
      {
        std::lock_guard lock(mutex_);
        written_ = unit + 1;
      }
      changed_.notify_all();
    }
  }

 private:
  // One unit, ready to be written at `offset`: `size` bytes from `start`, or, gathered, `rows`
  // rows with their halves at `start` and `second_start`.
  struct slot {
    std::optional<aligned_buffer> bytes, second_bytes;
    std::byte* start = nullptr;
    std::byte* second_start = nullptr;
    std::size_t size = 0;
    std::size_t rows = 0;
    std::uint64_t offset = 0;
    std::uint64_t ready_unit = UINT64_MAX;  // the unit it holds, once a helper has prepared it
    std::exception_ptr failure;
  };
  // What a thread that interleaves units reads into.
  struct reading {
    std::optional<aligned_buffer> first, second;
  };

  // The helper threads, stopped and joined however the writer leaves.
  class team {
   public:
    explicit team(sample_copy& copy) : copy_(copy) {}
    team(const team&) = delete;
    team& operator=(const team&) = delete;
    ~team() {
      {
        std::lock_guard lock(copy_.mutex_);
        copy_.stopping_ = true;
      }
      copy_.changed_.notify_all();
      for (auto& thread : threads_) thread.join();
    }
    // Starts one more helper; false where no thread can be had.
    bool add(file_system& fs, reading& own) {
      try {
        threads_.reserve(threads_.size() + 1);
        threads_.push_back(fs.start_thread([this, &own] { copy_.help(own); }));
        return true;
      } catch (const std::system_error&) {
      } catch (const std::bad_alloc&) {
      }
      return false;
    }
    std::size_t size() const { return threads_.size(); }

   private:
    sample_copy& copy_;
    std::vector<std::thread> threads_;
  };

  std::uint64_t pieces_of(std::size_t bytes) const {
    return bytes / piece_bytes_ + (bytes % piece_bytes_ != 0);
  }
  void make_buffers(slot& s) const {
    if (rows_per_block_ == 0) {
      s.bytes.emplace(piece_bytes_);
    } else if (gathered_) {
      s.bytes.emplace(rows_per_block_ * first_.row_bytes);
      s.second_bytes.emplace(rows_per_block_ * second_.row_bytes);
    } else {
      s.bytes.emplace(rows_per_block_ * row_);
    }
  }
  reading make_reading() const {
    reading r;
    if (rows_per_block_ > 0 && !gathered_) {
      r.first.emplace(rows_per_block_ * first_.row_bytes);
      r.second.emplace(rows_per_block_ * second_.row_bytes);
    }
    return r;
  }

  void help(reading& own) noexcept {
    for (;;) {
      std::uint64_t unit;
      {
        std::unique_lock lock(mutex_);
        if (stopping_ || next_unit_ == units_) return;
        unit = next_unit_++;
        // The slot's previous unit is unit - n_slots: it must have been written.
        changed_.wait(lock, [&] { return stopping_ || unit < written_ + slots_.size(); });
        if (stopping_) return;
      }
      slot& s = slots_[unit % slots_.size()];
      s.failure = nullptr;
      try {
        prepare(unit, own, s);
      } catch (...) {
        s.failure = std::current_exception();
      }
      bool failed = s.failure != nullptr;
      {
        std::lock_guard lock(mutex_);
        s.ready_unit = unit;
      }
      changed_.notify_all();
      if (failed) return;  // nothing after it will be written
    }
  }

  void put(std::uint64_t unit, const slot& s) {
    write(s);
    if ((unit + 1) % writeback_units == 0) {
      std::uint64_t end = s.offset + (s.rows == 0 ? s.size : s.rows * row_);
      out_.start_writeback(end);
    }
  }

  void write(const slot& s) {
    if (s.rows == 0) {
      if (out_.writes_at_offsets())
        out_.write_at({s.start, s.size}, s.offset);
      else
        out_.write({s.start, s.size});  // in file order, as the units come
      return;
    }
    std::vector<iovec> halves;
    halves.reserve(2 * s.rows);
    for (std::size_t i = 0; i < s.rows; ++i) {
      halves.push_back({s.start + i * first_.row_bytes, first_.row_bytes});
      halves.push_back({s.second_start + i * second_.row_bytes, second_.row_bytes});
    }
    if (out_.writes_at_offsets()) {
      out_.write_at(halves, s.offset);
      return;
    }
    for (const iovec& half : halves)
      out_.write({static_cast<std::byte*>(half.iov_base), half.iov_len});
  }

  void prepare(std::uint64_t unit, reading& own, slot& s) const {
    if (rows_per_block_ > 0)
      prepare_block(unit, own, s);
    else
      prepare_piece(unit, s);
  }

  void prepare_block(std::uint64_t unit, reading& own, slot& s) const {
    const std::uint64_t first_row = unit * rows_per_block_;
    const auto rows = std::size_t(std::min<std::uint64_t>(rows_per_block_, n_points_ - first_row));
    auto read = [&](const block_in_file& in, aligned_buffer& buffer) {
      std::uint64_t at = in.offset + first_row * in.row_bytes;
      std::byte* bytes = buffer.at(at);
      if (in.row_bytes > 0) read_at(fs_, in, bytes, rows * in.row_bytes, at);
      return bytes;
    };
    s.offset = out_offset_ + first_row * row_;
    if (gathered_) {
      s.start = read(first_, *s.bytes);
      s.second_start = read(second_, *s.second_bytes);
      s.rows = rows;
      return;
    }
    const std::byte* from_first = read(first_, *own.first);
    const std::byte* from_second = read(second_, *own.second);
    s.start = s.bytes->at(s.offset);
    s.size = rows * row_;
    interleave_(s.start, from_first, from_second, rows, first_.row_bytes, second_.row_bytes);
  }

  void prepare_piece(std::uint64_t unit, slot& s) const {
    const std::uint64_t point = unit / pieces_per_row_;
    std::uint64_t piece = unit % pieces_per_row_;
    const bool of_first = piece < first_pieces_;
    const block_in_file& in = of_first ? first_ : second_;
    if (!of_first) piece -= first_pieces_;
    const std::uint64_t in_row = piece * piece_bytes_;
    const std::uint64_t at = in.offset + point * in.row_bytes + in_row;
    s.size = std::size_t(std::min<std::uint64_t>(piece_bytes_, in.row_bytes - in_row));
    s.start = s.bytes->at(at);
    s.offset = out_offset_ + point * row_ + (of_first ? 0 : first_.row_bytes) + in_row;
    read_at(fs_, in, s.start, s.size, at);
  }

  file_system& fs_;
  const block_in_file first_, second_;
  output_file& out_;
  const std::uint64_t out_offset_;
  const std::uint64_t n_points_;
  const std::size_t row_;
  std::size_t rows_per_block_ = 0;
  bool gathered_ = false;
  interleave_function interleave_ = nullptr;
  std::size_t piece_bytes_ = 0;
  std::uint64_t first_pieces_ = 0;
  std::uint64_t pieces_per_row_ = 0;
  std::uint64_t units_ = 0;

  std::vector<slot> slots_;
  std::vector<reading> helpers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Units in order: claimed by a helper, and written.
  std::uint64_t next_unit_ = 0, written_ = 0;
  bool stopping_ = false;
};

}  // namespace

std::string merge_recordings(const std::string& first_path, const std::string& second_path,
                             const merge_options& options, file_system& fs,
                             std::size_t buffer_bytes, unsigned workers) {
  return reporting_as_error([&] {
    if (options.listing) options.listing("Reading: " + first_path + "\n");
    input first(first_path, options);
    if (options.listing) options.listing("Reading: " + second_path + "\n");
    input second(second_path, options);
    const header_line& a = first.text.line;
    const header_line& b = second.text.line;
    std::int64_t n_channels = std::int64_t{a.n_channels} + b.n_channels;
    std::int32_t n_points = a.n_points;
    std::int32_t total = record_size(n_channels, n_points);

    if (options.before_naming) options.before_naming();
    // The run number is used up from here on, even when the checks below fail.
    std::string run = run_name(take_run_number(fs));
    // Exact comparison: 0 matches -0, and a NaN matches nothing.
    const bool same_rate = a.frequency == b.frequency;
    if (options.mismatch_line && (!same_rate || a.n_points != b.n_points))
      throw error(
          options.mismatch_line({a.n_points, a.frequency, {}}, {b.n_points, b.frequency, {}}),
          error_kind::mismatch);
    if (!same_rate) frequency_mismatch(a.frequency, b.frequency);
    if (a.n_points != b.n_points) points_mismatch(a.n_points, b.n_points);

    std::optional<output_file> out;
    refusing_taken_run(run, [&] { out.emplace(run, fs, mode_for(fs, run, first, second)); });
    writer output(*out);
    output.write_text({std::int32_t(n_channels), n_points, total, a.frequency},
                      std::size_t(n_channels), first.text.lines, second.text.lines);
    // record_size has checked that all the values, and so these bytes, can be counted.
    std::uint64_t sample_bytes = std::uint64_t(total) * value_bytes;
    if (sample_bytes > 0) {
      sample_copy copy(fs, first, second, std::size_t(n_points), *out, output.text_bytes(),
                       buffer_bytes);
      copy.run(workers);
      output.count_written(sample_bytes);
    }
    output.finish();
    refusing_taken_run(run, [&] { out->commit(); });
    return run;
  });
}

std::string merge_into_next_run(const std::string& first, const std::string& second,
                                const merge_options& options) {
  return merge_recordings(first, second, options);
}

}  // namespace chanlog
