// chanlog stats [--json|--csv] [-c NAME,...] FILE...: one pass over each file's samples, with the
// figures of every channel (or of those named) as a table, CSV or one JSON document.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "analysis/channel_stats.h"
#include "chanlog/data_reader.h"
#include "chanlog/input_file.h"
#include "commands/commands.h"
#include "formats/csv.h"
#include "program/blocks.h"
#include "program/channel_choice.h"
#include "program/inputs.h"
#include "program/number_text.h"
#include "program/output.h"
#include "program/point_range.h"
#include "program/processors.h"
#include "program/progress.h"
#include "program/read_ahead.h"
#include "program/text_table.h"

namespace chanlog::cli {
namespace {

// The blocks read ahead are what the pass holds, whatever the length of the recording.
struct stats_options {
  std::vector<std::string> files;
  channel_choice channels;
  range_choice range;
  bool json = false;
  bool csv = false;
};

// Only the channels reported are kept, so that a file of many channels is not held twice.
struct file_stats {
  // Its n_points is overwritten in gather with the size of the range, so the reports give the
  // points read and not those of the file.
  recording_header header;                  // with the channels reported, in their order
  // Kept apart because the header's own channel list is already cut down to the channels reported.
  std::int32_t n_channels = 0;              // in the file
  // Runs in step with header.channels and figures: entry i of each belongs to the same channel,
  // and the reports index them with one i.
  std::vector<std::size_t> columns;         // the file's columns of the channels reported
  std::vector<channel_figures> figures;     // one for each of them
  // Shown by the table's heading line and by JSON; the CSV rows carry no range.
  std::optional<std::int64_t> first_point;  // of a range, where one was given
};

// A regular file's blocks are read and summed by several threads, each its own blocks with
// pread, and added in their order, so that the figures are those of one thread. Each block is read
// to a buffer placed like its file offset (within a page), which on some processors makes the
// kernel's copy out of the page cache several times faster than into a buffer a few bytes off
// (bench/README.md), and a piece at a time, each piece summed while it is still in the cache.
// The blocks are those of rows_per_block(), which the figures depend on.
constexpr std::size_t page_bytes = 4096;
constexpr std::size_t piece_bytes = std::size_t{256} << 10;  // well inside a core's own cache
// A few threads keep up with the reads (7 processors: a third to half of cat's time on tmpfs);
// more would only hold more blocks.
constexpr unsigned most_threads = 8;

void read_at(int fd, std::span<std::byte> into, std::uint64_t offset, const std::string& name) {
  while (!into.empty()) {
    const ssize_t got = ::pread(fd, into.data(), into.size(), off_t(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw error("Couldn't read " + name + " file.", error_kind::system, errno);
    if (got == 0) throw error("Sample block too short reading " + name, error_kind::bad_file);
    into = into.subspan(std::size_t(got));
    offset += std::uint64_t(got);
  }
}

struct block_plan {
  int fd;
  const std::string& name;
  std::uint64_t offset;  // of the first row
  std::size_t row_bytes, rows_per_block, rows_per_piece;
  std::int64_t rows;
  std::size_t count() const {
    return std::size_t((rows + std::int64_t(rows_per_block) - 1) / std::int64_t(rows_per_block));
  }
};

// Each thread takes the next block not yet taken, and the blocks are added in order by whichever
// thread finds the next one summed: a thread held up on a busy machine holds up no other, while
// no block is taken more than a few ahead of the blocks added.
class parallel_sums {
 public:
  parallel_sums(const block_plan& plan, channel_stats& stats, progress& bar)
      : plan_(plan), stats_(stats), bar_(bar) {}

  void run(unsigned threads) {
    for (std::size_t i = 0; i < window_per_thread * threads; ++i) ring_.emplace_back(stats_);
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads; ++t) {
      try {
        helpers.emplace_back(&parallel_sums::work, this);
      } catch (const std::system_error&) {
        break;  // no more threads to be had: fewer do the work
      }
    }
    work();
    for (std::thread& h : helpers) h.join();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  static constexpr std::size_t window_per_thread = 2;

  struct summed_block {
    explicit summed_block(const channel_stats& stats) : sums(stats) {}
    block_sums sums;
    std::size_t bytes = 0;
    bool ready = false;
    std::exception_ptr failure;
  };

  void work() noexcept {
    std::vector<std::byte> storage;
    try {
      storage.resize(plan_.rows_per_block * plan_.row_bytes + page_bytes);
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
      stopping_ = true;
      changed_.notify_all();
      return;
    }
    for (;;) {
      std::size_t b;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || taken_ < added_ + ring_.size(); });
        if (stopping_ || taken_ == plan_.count()) return;
        b = taken_++;
      }
      summed_block& slot = ring_[b % ring_.size()];
      try {
        slot.bytes = sum_block(b, slot.sums, storage);
      } catch (...) {
        slot.failure = std::current_exception();
      }
      std::lock_guard lock(mutex_);
      slot.ready = true;
      // The blocks summed next in order, whoever summed them; the first failure in order ends
      // the pass, as it would a plain loop of reads.
      for (summed_block* next = &ring_[added_ % ring_.size()]; next->ready && !stopping_;
           next = &ring_[added_ % ring_.size()]) {
        next->ready = false;
        if (next->failure) {
          failure_ = next->failure;
          stopping_ = true;
          break;
        }
        stats_.add(next->sums);
        bar_.advance(next->bytes);
        if (++added_ == plan_.count()) stopping_ = true;
      }
      changed_.notify_all();
    }
  }

  std::size_t sum_block(std::size_t b, block_sums& sums, std::vector<std::byte>& storage) const {
    const std::int64_t first_row = std::int64_t(b) * std::int64_t(plan_.rows_per_block);
    const std::size_t rows =
        std::size_t(std::min<std::int64_t>(plan_.rows - first_row, plan_.rows_per_block));
    const std::uint64_t offset = plan_.offset + std::uint64_t(first_row) * plan_.row_bytes;
    const std::size_t shift =
        std::size_t(offset - reinterpret_cast<std::uintptr_t>(storage.data())) % page_bytes;
    const auto block = std::span(storage).subspan(shift, rows * plan_.row_bytes);
    for (std::size_t done = 0; done < rows;) {
      const std::size_t n = std::min(plan_.rows_per_piece, rows - done);
      auto piece = block.subspan(done * plan_.row_bytes, n * plan_.row_bytes);
      read_at(plan_.fd, piece, offset + done * plan_.row_bytes, plan_.name);
      sums.add(piece, done == 0);
      done += n;
    }
    sums.finish(block);
    return block.size();
  }

  const block_plan& plan_;
  channel_stats& stats_;
  progress& bar_;
  std::vector<summed_block> ring_;  // block b's sums in ring_[b % size]
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t taken_ = 0, added_ = 0;
  bool stopping_ = false;
  std::exception_ptr failure_;
};

// The file stays open beside its reader, so that a regular file can also be read at offsets.
struct opened_input {
  input_file file;
  data_reader input;
};

opened_input open_input(const std::string& path) {
  input_file file = input_file::open(path);
  data_reader input = data_reader::from_descriptor(file.descriptor(), path);
  return {std::move(file), std::move(input)};
}

file_stats gather(const std::string& path, const stats_options& options, const context& shared) {
  auto [file, input] = open_input(path);
  const recording_header& h = input.header();
  const point_range points = options.range.points_of(h, path);
  file_stats result{
      options.channels.chosen(h, path), h.n_channels(), options.channels.columns(h, path), {}, {}};
  result.header.n_points = std::int32_t(points.size());
  if (options.range.given()) result.first_point = points.first;
  channel_stats stats(h.channels.size());
  if (!h.channels.empty() && points.size() > 0) {
    progress bar(shared, "stats " + path, std::uint64_t(points.size()) * h.row_bytes());
    // Standard input is read as a stream even when it is a file: where it starts is the shell's.
    if (path != "-" && file.size()) {
      const std::size_t row = h.row_bytes();
      const std::size_t unit = stats.piece_rows();
      block_plan plan{file.descriptor(),
                      path,
                      input.block_offset() + std::uint64_t(points.first) * row,
                      row,
                      rows_per_block(h),
                      std::max<std::size_t>(piece_bytes / row / unit, 1) * unit,
                      points.size()};
      const auto threads =
          unsigned(std::min<std::size_t>({usable_processors(), most_threads, plan.count()}));
      parallel_sums(plan, stats, bar).run(threads);
    } else {
      input.skip_rows(points.first);
      read_ahead blocks(input, points.size(), rows_per_block(h));
      for (auto words = blocks.next(); !words.empty(); words = blocks.next()) {
        stats.add(words);
        bar.advance(words.size() * 4);
      }
    }
  }
  for (std::size_t c : result.columns) result.figures.push_back(stats.figures(c));
  return result;
}

// The figures are given to the precision of the samples: that of a float.
std::string figure_text(double value, const std::string& none) {
  // NaN means there is no such figure; the caller picks the text for that, "-" in the table and
  // nothing in CSV.
  return std::isnan(value) ? none : number_text(float(value));
}

// Hides the two-argument count_text of the enclosing namespace from unqualified calls here, which
// is why text_report writes cli::count_text for counts with a noun.
std::string count_text(std::int64_t value) {
  return number_text(value);
}

std::string text_report(const std::string& path, const file_stats& s) {
  const recording_header& h = s.header;
  std::string range;
  // The end is exclusive: a first point of 100 with 150 points reads 100:250.
  if (s.first_point)
    range = " (points " + count_text(*s.first_point) + ":" +
            count_text(*s.first_point + h.n_points) + ")";
  std::string text = path + ": " + cli::count_text(h.n_points, "point") + range + ", " +
                     cli::count_text(s.n_channels, "channel") + ", " + rate_text(h.frequency) +
                     "\n";
  // Without channels to report, the heading line stands alone, with no empty table under it.
  if (s.columns.empty()) return text;
  // One flag a column: false for the two of text, true for the eight of numbers. A new column
  // needs its flag, its heading and its cell in each row.
  text_table table({false, false, true, true, true, true, true, true, true, true});
  table.add_row({"channel", "unit", "count", "min", "max", "mean", "rms", "std", "nan", "inf"});
  for (std::size_t i = 0; i < s.columns.size(); ++i) {
    const channel& c = h.channels[i];
    const channel_figures& f = s.figures[i];
    table.add_row({c.name, c.unit, count_text(f.count), figure_text(f.min, "-"),
                   figure_text(f.max, "-"), figure_text(f.mean, "-"), figure_text(f.rms, "-"),
                   figure_text(f.std, "-"), count_text(f.nan), count_text(f.infinite)});
  }
  return text + table.text("  ");
}

// Gives rows only. The header line is printed once by run_stats, and its names must stay in the
// order of the fields here.
std::string csv_rows(const std::string& path, const file_stats& s) {
  std::string text;
  for (std::size_t i = 0; i < s.columns.size(); ++i) {
    const channel& c = s.header.channels[i];
    const channel_figures& f = s.figures[i];
    // Each field in the list is followed by a comma, so the last one, the count of infinities, is
    // added after the loop with the line end.
    for (const std::string& field :
         {csv::field(path), csv::field(c.name), csv::field(c.unit), count_text(f.count),
          figure_text(f.min, ""), figure_text(f.max, ""), figure_text(f.mean, ""),
          figure_text(f.rms, ""), figure_text(f.std, ""), count_text(f.nan)})
      text += field + ',';
    text += count_text(f.infinite) + '\n';
  }
  return text;
}

nlohmann::json json_report(const std::string& path, const file_stats& s) {
  nlohmann::json channels = nlohmann::json::array();
  for (std::size_t i = 0; i < s.columns.size(); ++i) {
    const channel& c = s.header.channels[i];
    const channel_figures& f = s.figures[i];
    // The index is the column in the file, not the place in this array, so it still identifies a
    // channel when only some are reported.
    channels.push_back({{"index", s.columns[i]},
                        {"name", c.name},
                        {"unit", c.unit},
                        {"count", f.count},
                        {"min", json_float(float(f.min))},
                        {"max", json_float(float(f.max))},
                        {"mean", json_float(float(f.mean))},
                        {"rms", json_float(float(f.rms))},
                        {"std", json_float(float(f.std))},
                        {"nan", f.nan},
                        {"inf", f.infinite}});
  }
  nlohmann::json report = {{"path", path},
                           {"points", s.header.n_points},
                           {"rate", json_number(s.header.frequency)},
                           {"channels", channels}};
  // The key is absent, not null, when no range was given.
  if (s.first_point) report["first_point"] = *s.first_point;
  return report;
}

// Table and CSV text is printed as each file is done, while JSON is gathered and printed after the
// last file, since it must be one document.
void run_stats(const stats_options& options, context& shared) {
  nlohmann::json reports = nlohmann::json::array();
  if (options.csv) print("file,channel,unit,count,min,max,mean,rms,std,nan,inf\n");
  bool first = true;
  report_each_file(options.files, shared, options.json ? &reports : nullptr,
                   [&](const std::string& path) {
                     file_stats s = gather(path, options, shared);
                     if (options.json) {
                       reports.push_back(json_report(path, s));
                     } else if (options.csv) {
                       print(csv_rows(path, s));
                     } else {
                       // A blank line separates reports. The flag is cleared only after a report
                       // is printed, so a file that throws in gather leaves no stray blank line
                       // before the first one.
                       print((first ? "" : "\n") + text_report(path, s));
                       first = false;
                     }
                   });
  if (options.json) print_json(reports);
}

}  // namespace

// The parser fills the options after this function has returned, so the callback's shared pointer
// keeps them alive. The context is held by reference and must outlive the program object.
void add_stats(CLI::App& program, context& shared) {
  auto options = std::make_shared<stats_options>();
  CLI::App* command = program.add_subcommand(
      "stats",
      "Per channel: minimum, maximum, mean, RMS and standard deviation, NaN and infinities");
  command->footer([] {
    return std::string(
        "For each channel: the count of its finite samples, their minimum, maximum, mean, RMS "
        "(the\n"
        "root of the mean of squares) and standard deviation (the population's: divided by the\n"
        "count), and the counts of NaN and infinite samples, which are kept out of the other\n"
        "figures. The figures are given to the precision of the samples (float); a channel "
        "without\n"
        "finite samples has none (- in the table, empty in CSV, null in JSON).\n" +
        std::string(range_help) + "\n");
  });
  command->add_option("FILE", options->files, "Data files (- for standard input)")->required();
  options->channels.add_to(*command, "to report");
  options->range.add_to(*command);
  auto* json = command->add_flag("--json", options->json,
                                 "One JSON document: an array with one object a file");
  command
      ->add_flag("--csv", options->csv, "CSV with a header line: one line a channel of each file")
      ->excludes(json);
  command->callback([options, &shared] { run_stats(*options, shared); });
}

}  // namespace chanlog::cli
