// chanlog export [--format csv|tsv|wav] [--no-time] [-o OUT] FILE: a recording as a table for
// spreadsheets and data frames, or as a float WAV for sound tools, with every value as it is.
// Streams: memory stays at a block of rows whatever the size of the recording.
#include <algorithm>
#include <climits>
#include <cmath>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "chanlog/file_writer.h"
#include "chanlog/sample_bytes.h"
#include "conversion_format.h"
#include "csv.h"
#include "read_ahead.h"
#include "scratch_file.h"
#include "sound_file.h"
#include "subcommands.h"

namespace chanlog::cli {
namespace {

// A WAV is written in blocks of about this many bytes, each read on a thread of its own.
constexpr std::size_t wav_block_bytes = std::size_t{1} << 20;
// Rows become text in pieces of about this many bytes of samples, on at most this many threads.
constexpr std::size_t piece_bytes = std::size_t{256} << 10;
constexpr unsigned max_formatting_threads = 4;
// Room kept for libsndfile's own chunks when telling whether plain WAV can hold a recording.
constexpr std::uint64_t wav_header_room = 4096;

struct export_options {
  std::string file;
  std::string format;
  bool no_time = false;
  std::string output = "-";
};

void write_text(file_writer& out, std::span<const char> text) {
  out.write(std::as_bytes(text));
}

std::size_t rows_per_block(const recording_header& header, std::size_t bytes) {
  return std::max<std::size_t>(1, bytes / std::max<std::size_t>(header.row_bytes(), 1));
}

// Text is made on worker threads, a piece of rows each, while this thread reads the next pieces
// and writes the finished ones in order: the shortest text of a float (std::to_chars) takes some
// 60 ns, ten times what reading the float and writing its text take.
struct piece {
  std::vector<float> values;
  std::vector<char> text;
  std::size_t rows = 0;
  std::future<std::size_t> text_bytes;  // last, so that the buffers outlive its thread
};

unsigned formatting_threads() {
  return std::clamp(std::thread::hardware_concurrency(), 1u, max_formatting_threads);
}

void export_table(data_reader& input, const export_options& options, char delimiter,
                  context& shared) {
  const recording_header& header = input.header();
  const std::size_t width = header.channels.size();
  bool time_column = !options.no_time;
  if (!time_column && width == 0)
    throw error("Can't export " + input.name() + " without its time column: it has no channels",
                error_kind::invalid_argument);
  file_writer out = file_writer::create(options.output);
  write_text(out, csv::heading_row(header.channels, time_column, delimiter));

  const csv::row_formatter rows(width, time_column, double(header.frequency), delimiter);
  const std::size_t piece_rows =
      std::max<std::size_t>(1, piece_bytes / std::max<std::size_t>(header.row_bytes(), 1));
  const unsigned threads = formatting_threads();
  std::deque<piece> pending;
  std::vector<piece> spare;
  progress bar(shared, "Exporting " + input.name(), std::uint64_t(header.n_points));
  auto write_oldest = [&] {
    piece& oldest = pending.front();
    std::size_t bytes = oldest.text_bytes.get();
    write_text(out, {oldest.text.data(), bytes});
    bar.advance(oldest.rows);
    spare.push_back(std::move(oldest));
    pending.pop_front();
  };
  for (std::int64_t first = 0; first < header.n_points;) {
    piece next;
    if (!spare.empty()) {
      next = std::move(spare.back());
      spare.pop_back();
    }
    next.values.resize(piece_rows * width);
    // Rows without channels hold nothing to read.
    next.rows = width ? input.read_rows(next.values)
                      : std::min<std::size_t>(piece_rows, std::size_t(header.n_points - first));
    if (next.rows == 0) break;
    next.text.resize(next.rows * rows.max_row_bytes());
    next.text_bytes = std::async(
        std::launch::async,
        [&rows, values = next.values.data(), text = next.text.data(), n = next.rows, first, width] {
          char* at = text;
          for (std::size_t i = 0; i < n; ++i)
            at = rows.format(at, first + std::int64_t(i), values + i * width);
          return std::size_t(at - text);
        });
    first += std::int64_t(next.rows);
    pending.push_back(std::move(next));
    if (pending.size() >= threads) write_oldest();
  }
  while (!pending.empty()) write_oldest();
  out.commit();
}

// The highest rate a WAV of `channels` channels can carry: its header holds the bytes a second,
// which libsndfile computes in an int.
std::int64_t max_wav_rate(std::int32_t channels) {
  return INT_MAX / (4 * std::int64_t{channels});
}

void write_wav(data_reader& input, int fd, const std::string& name, context& shared) {
  const recording_header& header = input.header();
  std::string chunk = channel_chunk(header.channels);
  std::uint64_t data_bytes = std::uint64_t(header.n_values()) * 4;
  bool rf64 = data_bytes + chunk.size() + wav_header_room > UINT32_MAX;
  auto out = sound_file::create(fd, name, int(header.frequency), header.n_channels(), rf64,
                                std::move(chunk));
  const std::size_t width = header.channels.size();
  const std::size_t block_rows = rows_per_block(header, wav_block_bytes);
  read_ahead blocks(input, header.n_points, block_rows);
  std::vector<float> values(block_rows * width);
  progress bar(shared, "Exporting " + input.name(), std::uint64_t(header.n_points));
  for (auto words = blocks.next(); !words.empty(); words = blocks.next()) {
    auto block = std::span(values).first(words.size());
    decode_samples(std::as_bytes(words), block);
    out.write_frames(block);
    bar.advance(words.size() / width);
  }
  out.close();
}

void export_wav(data_reader& input, const export_options& options, context& shared) {
  const recording_header& header = input.header();
  if (header.channels.empty())
    throw error("Can't export " + input.name() + " to WAV: it has no channels",
                error_kind::invalid_argument);
  if (header.n_channels() > max_sound_channels)
    throw error("Can't export " + input.name() + " to WAV: it has " +
                    number_text(std::int64_t{header.n_channels()}) + " channels, and libsndfile " +
                    "writes at most " + number_text(std::int64_t{max_sound_channels}),
                error_kind::invalid_argument);
  std::int64_t max_rate = max_wav_rate(header.n_channels());
  if (!(header.frequency >= 1 && double(header.frequency) <= double(max_rate) &&
        std::floor(header.frequency) == header.frequency))
    throw error("Can't export " + input.name() + " to WAV: its rate, " +
                    number_text(header.frequency) + " samples/second, is not a whole number " +
                    "from 1 to " + number_text(max_rate) + ", the rates a WAV of " +
                    number_text(std::int64_t{header.n_channels()}) +
                    (header.n_channels() == 1 ? " channel" : " channels") + " can hold",
                error_kind::invalid_argument);
  // libsndfile writes the header last, seeking back to it: a pipe or device gets the file from
  // a temporary once it is complete.
  file_writer file = file_writer::create(options.output);
  std::string name = options.output == "-" ? "standard output" : options.output;
  if (!file.is_direct()) {
    write_wav(input, file.descriptor(), name, shared);
  } else {
    scratch_file spool;
    write_wav(input, spool.descriptor(), name, shared);
    std::vector<std::byte> block(wav_block_bytes);
    for (std::uint64_t at = 0; std::size_t n = spool.read_at(at, block); at += n)
      file.write(std::span(block).first(n));
  }
  file.commit();
}

void run_export(const export_options& options, context& shared) {
  std::string format = conversion_format(options.format, options.output);
  if (format == "wav" && options.no_time)
    throw CLI::ValidationError("--no-time", "a WAV has no time column to leave out");
  auto input = data_reader::open(options.file);
  if (format == "wav")
    export_wav(input, options, shared);
  else
    export_table(input, options, format == "tsv" ? '\t' : ',', shared);
}

}  // namespace

void add_export(CLI::App& program, context& shared) {
  auto options = std::make_shared<export_options>();
  CLI::App* command = program.add_subcommand(
      "export", "A recording as a CSV or TSV table, or as a float WAV, every value as it is");
  command->add_option("FILE", options->file, "The data file (- for standard input)")->required();
  command
      ->add_option("--format", options->format,
                   "csv, tsv or wav; without it, what OUT's name ends in (.csv, .tsv, .wav), "
                   "otherwise csv")
      ->check(CLI::IsMember(conversion_formats));
  command->add_flag("--no-time", options->no_time, "Tables: leave out the time column");
  command->add_option("-o,--output", options->output,
                      "Where to write (- for standard output, the default); a file is written "
                      "complete or not at all");
  command->footer(
      "Tables: a heading row \"time [s],x [m],...\" (cells quoted as RFC 4180 has it where they "
      "hold a comma or a quote; TSV the same with tabs), then one row a point. The time of row i "
      "is i / rate, computed in double. Each value is the shortest text that reads back to the "
      "same float, with a full stop whatever the locale; NaN is written nan (sign and payload "
      "are lost), infinities inf and -inf. chanlog import reads it back to the same data file "
      "(with --no-time, give it --no-time and --rate).\n"
      "WAV: IEEE float32, every value bit for bit (nothing normalised or clipped: values beyond "
      "+-1 stay), RF64 where a WAV would pass 4 GiB, the channel names and units in a chunk "
      "\"chlg\" that chanlog import reads back. The rate must be a whole number. Written to a "
      "pipe, the file is made in $TMPDIR (or /tmp) first, since its header comes last.");
  command->callback([options, &shared] { run_export(*options, shared); });
}

}  // namespace chanlog::cli
