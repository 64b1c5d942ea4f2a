#include "chanlog/merging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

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
  text_part text;

  input(const std::string& path, const merge_options& options)
      : source(open_input(path, options.dash_is_standard_input)),
        samples(source, path),
        text(read_text_part(samples, options.listing, true)) {}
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

std::unique_ptr<std::byte[]> buffer_of(std::size_t bytes) {
  return std::make_unique_for_overwrite<std::byte[]>(bytes);
}

// Rows of a few channels make memcpy's per-call dispatch on the size the main cost of the
// interleave (bench/README.md). Up to this many bytes per half, each half is copied instead as
// whole chunks of fixed size, which the compiler turns into plain vector moves. A copy may then read and write up to a chunk past the end of its half: what
// it writes there is overwritten by the next copy or lands in the slack after the buffer, and what
// it reads there lies in the same block or in the slack after it.
constexpr std::size_t chunk_bytes = 16;
constexpr std::size_t chunked_row_bytes = 256;

inline void copy_in_chunks(std::byte* to, const std::byte* from, std::size_t bytes) {
  for (std::size_t k = 0; k < bytes; k += chunk_bytes) std::memcpy(to + k, from + k, chunk_bytes);
}

// Blocks of rows read raw from both inputs in file order, each block holding the first input's
// rows, then the second's. Reading (copying the bytes out of the page cache) costs less than
// writing them, so when both inputs are regular files a helper thread reads the next block while
// the caller interleaves and writes the current one, and the merge takes about as long as its
// writes alone (bench/README.md). The helper only reads: every write, and every failure, still happens
// on the caller's thread in the order of reading one block after the other, since a block that
// could not be read is handed over with its failure, rethrown when its turn comes. Reads from a
// pipe are not worth it, and could keep the helper waiting after a failure, so they are made
// when each block is needed.
class row_blocks {
 public:
  struct block {
    const std::byte* first;
    const std::byte* second;
    std::size_t rows;
  };

  row_blocks(input& first, input& second, std::size_t n_points, std::size_t rows_per_block)
      : first_(first), second_(second), points_left_(n_points), rows_per_block_(rows_per_block) {
    // With slack for the chunked copy, which may read past the last row.
    std::size_t bytes = rows_per_block * (first.row_bytes() + second.row_bytes()) + chunk_bytes;
    slots_[0].bytes = buffer_of(bytes);
    if (n_points <= rows_per_block || !first.samples.block_size_checked() ||
        !second.samples.block_size_checked())
      return;
    slots_[1].bytes = buffer_of(bytes);
    try {
      helper_ = std::thread(&row_blocks::read_ahead, this);
    } catch (const std::system_error&) {
      // No thread to be had: read each block when it is needed.
    }
  }

  ~row_blocks() {
    if (!helper_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    helper_.join();
  }

  row_blocks(const row_blocks&) = delete;
  row_blocks& operator=(const row_blocks&) = delete;

  // The next block, valid until the following call; throws what reading it threw.
  block next() {
    slot* next = &slots_[0];
    if (!helper_.joinable()) {
      fill(*next);
    } else {
      std::unique_lock lock(mutex_);
      released_ = taken_;  // the caller is done with the block it had
      changed_.notify_all();
      changed_.wait(lock, [&] { return read_ > taken_; });
      next = &slots_[taken_++ % 2];
    }
    if (next->failure) std::rethrow_exception(next->failure);
    return {next->bytes.get(), next->bytes.get() + next->rows * first_.row_bytes(), next->rows};
  }

 private:
  struct slot {
    std::unique_ptr<std::byte[]> bytes;
    std::size_t rows = 0;
    std::exception_ptr failure;
  };

  void fill(slot& s) {
    s.rows = std::min(rows_per_block_, points_left_);
    std::size_t first_bytes = s.rows * first_.row_bytes();
    first_.samples.read_raw({s.bytes.get(), first_bytes});
    second_.samples.read_raw({s.bytes.get() + first_bytes, s.rows * second_.row_bytes()});
    points_left_ -= s.rows;
  }

  void read_ahead() noexcept {
    for (std::size_t j = 0; points_left_ > 0; ++j) {
      {
        std::unique_lock lock(mutex_);
        // Slot j % 2 is free once the caller has moved on from block j - 2.
        changed_.wait(lock, [&] { return stopping_ || j < released_ + 2; });
        if (stopping_) return;
      }
      slot& s = slots_[j % 2];
      try {
        fill(s);
      } catch (...) {
        s.failure = std::current_exception();
      }
      {
        std::lock_guard lock(mutex_);
        ++read_;
      }
      changed_.notify_all();
      if (s.failure) return;
    }
  }

  input& first_;
  input& second_;
  std::size_t points_left_;
  const std::size_t rows_per_block_;
  slot slots_[2];
  std::thread helper_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Blocks in order: read by the helper, taken by the caller, and given back by it.
  std::size_t read_ = 0, taken_ = 0, released_ = 0;
  bool stopping_ = false;
};

// Rows that fit the budget: whole blocks of rows are read from each input and interleaved.
void interleave_blocks(input& first, input& second, std::int32_t n_points, writer& output,
                       std::size_t rows_per_block) {
  const std::size_t first_row = first.row_bytes(), second_row = second.row_bytes();
  const std::size_t row = first_row + second_row;
  const bool chunked = first_row <= chunked_row_bytes && second_row <= chunked_row_bytes;
  auto out = buffer_of(rows_per_block * row + chunk_bytes);
  row_blocks blocks(first, second, std::size_t(n_points), rows_per_block);
  for (std::size_t done = 0; done < std::size_t(n_points);) {
    auto [from_first, from_second, n] = blocks.next();
    std::byte* to = out.get();
    if (chunked) {
      for (std::size_t i = 0; i < n; ++i, to += row) {
        copy_in_chunks(to, from_first + i * first_row, first_row);
        copy_in_chunks(to + first_row, from_second + i * second_row, second_row);
      }
    } else {
      for (std::size_t i = 0; i < n; ++i, to += row) {
        std::memcpy(to, from_first + i * first_row, first_row);
        std::memcpy(to + first_row, from_second + i * second_row, second_row);
      }
    }
    output.write_raw({out.get(), n * row});
    done += n;
  }
}

// Rows wider than the budget: each row's two halves are passed through in pieces.
void pass_rows_through(input& first, input& second, std::int32_t n_points, writer& output,
                       std::size_t buffer_bytes) {
  buffer_bytes = std::max<std::size_t>(buffer_bytes, 1);  // pieces of nothing would never end
  auto piece = buffer_of(buffer_bytes);
  auto pass = [&](reader& from, std::size_t bytes) {
    while (bytes > 0) {
      std::size_t n = std::min(bytes, buffer_bytes);
      from.read_raw({piece.get(), n});
      output.write_raw({piece.get(), n});
      bytes -= n;
    }
  };
  for (std::int32_t p = 0; p < n_points; ++p) {
    pass(first.samples, first.row_bytes());
    pass(second.samples, second.row_bytes());
  }
}

}  // namespace

std::string merge_recordings(const std::string& first_path, const std::string& second_path,
                             const merge_options& options, file_system& fs,
                             std::size_t buffer_bytes) {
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
    if (!(a.frequency == b.frequency)) frequency_mismatch(a.frequency, b.frequency);
    if (a.n_points != b.n_points) points_mismatch(a.n_points, b.n_points);

    // Moved, not copied: with many channels the lists are most of what the merge holds in memory.
    std::vector<channel> channels = std::move(first.text.channels);
    channels.insert(channels.end(), std::make_move_iterator(second.text.channels.begin()),
                    std::make_move_iterator(second.text.channels.end()));
    std::optional<output_file> out;
    refusing_taken_run(run, [&] { out.emplace(run, fs, mode_for(fs, run, first, second)); });
    writer output(*out);
    output.write_text({std::int32_t(n_channels), n_points, total, a.frequency}, channels);
    std::size_t row = first.row_bytes() + second.row_bytes();
    if (row > 0 && n_points > 0) {
      // Room for each row twice: once as read, once interleaved (reading ahead adds a third).
      std::size_t rows_per_block = buffer_bytes / (2 * row);
      if (rows_per_block > 0)
        interleave_blocks(first, second, n_points, output, rows_per_block);
      else
        pass_rows_through(first, second, n_points, output, buffer_bytes);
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
