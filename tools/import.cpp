// chanlog import [--format F] [--rate HZ] [--no-time] [--delimiter C] [--decimal C] [-o OUT] FILE:
// a CSV or TSV table, or a sound file, as a data file. A table is read to its end and checked whole
// before a run number is taken or anything is written; its rows wait in $TMPDIR (or /tmp) until
// their count is known, so that memory stays at a block of rows whatever the size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>

#include "chanlog/sample_bytes.h"
#include "conversion_format.h"
#include "csv.h"
#include "scratch_file.h"
#include "sound_file.h"
#include "subcommands.h"
#include "time_grid.h"

namespace chanlog::cli {
namespace {

// Rows are read and converted in blocks of about this many bytes of samples.
constexpr std::size_t block_bytes = std::size_t{1} << 20;

// CLI11 fills these fields through the references that add_import registers, and run_import reads
// them once parsing is done. An empty format, rate or delimiter means that the option was not
// given; decimal starts at its default, so an explicit "--decimal ." looks the same as none.
struct import_options {
  std::string file;
  std::string format;
  std::string rate;
  bool no_time = false;
  std::string delimiter;
  std::string decimal = ".";
  output_choice output;
};

// Rounding to float can move a rate by 2^-24 of itself, a quarter of the tolerance on_grid allows,
// so the times are checked against the double instead.
struct rate_text {
  float value;     // what the data file holds
  double precise;  // what the times are checked against
};

// The whole of `text` as a rate, or nothing.
std::optional<rate_text> parse_rate(const std::string& text) {
  // from_chars ignores the locale and takes no leading space or plus sign. Both parses must reach
  // the end, so "48000Hz" is refused, and so is "1e39", which fits a double but not a float. Zero,
  // negative numbers, inf and nan do parse.
  const char* end = text.data() + text.size();
  rate_text rate{};
  auto as_float = std::from_chars(text.data(), end, rate.value);
  auto as_double = std::from_chars(text.data(), end, rate.precise);
  if (as_float.ec != std::errc() || as_float.ptr != end || as_double.ec != std::errc() ||
      as_double.ptr != end)
    return std::nullopt;
  return rate;
}

// The input, by path or standard input ("-").
class input_file {
 public:
  // Standard input is borrowed: owned_ stays false for it, so neither the destructor nor
  // open_error closes it.
  explicit input_file(const std::string& path) : name_(path) {
    if (path == "-") {
      fd_ = STDIN_FILENO;
    } else {
      fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
      if (fd_ < 0) open_error(errno);
      owned_ = true;
    }
    struct stat status;
    if (::fstat(fd_, &status) != 0) open_error(errno);
    // Opening a directory read-only succeeds, so it is turned away here rather than at the first
    // read.
    if (S_ISDIR(status.st_mode)) open_error(EISDIR);
    if (S_ISREG(status.st_mode)) size_ = std::uint64_t(status.st_size);
    (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  ~input_file() {
    if (owned_) (void)::close(fd_);  // read only: nothing to lose
  }
  // A copy would close the same descriptor a second time.
  input_file(const input_file&) = delete;
  input_file& operator=(const input_file&) = delete;

  // May return less than the buffer holds; 0 means the end, which is what the loops over it stop
  // on. A read interrupted by a signal is tried again.
  std::size_t read(std::span<char> buffer) {
    for (;;) {
      ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n >= 0) return std::size_t(n);
      if (errno != EINTR)
        throw error("Couldn't read " + name_ + " file.", error_kind::system, errno);
    }
  }
  int descriptor() const { return fd_; }
  // The size of a regular file; nothing for a pipe or terminal.
  std::optional<std::uint64_t> size() const { return size_; }

 private:
  // Closes the descriptor itself, because a constructor that throws never gets its destructor run.
  // A failed open arrives here before owned_ is set, so -1 is not closed.
  [[noreturn]] void open_error(int error_number) {
    if (owned_) (void)::close(fd_);
    throw error("Couldn't open " + name_ + " file for read.", error_kind::system, error_number);
  }

  std::string name_;
  int fd_ = -1;
  bool owned_ = false;
  std::optional<std::uint64_t> size_;
};

// Calls `read(block)`, which fills the block and returns how many values it put there (0 at
// the end), on a second thread, while `write(values)` takes the block read before: a sound file
// is then imported in about the time cat takes to copy it, rather than the time of reading and
// writing in turn. Two blocks of `block_values` floats are all the memory it takes. A failure in
// either is thrown here, once the other has finished with its block.
template <class Read, class Write>
void read_while_writing(std::size_t block_values, Read&& read, Write&& write) {
  // Declared before `pending` so that they are destroyed after it: the destructor of a future from
  // std::async waits for its thread, so when `write` throws, the reader is done with its block
  // before the memory goes.
  std::vector<float> reading(block_values), written(block_values);
  auto next = [&read](std::span<float> block) {
    return std::async(std::launch::async, [&read, block] { return std::size_t(read(block)); });
  };
  std::future<std::size_t> pending = next(reading);
  // get() waits for the reader and rethrows whatever it threw; a count of 0 ends the loop with no
  // read under way.
  while (std::size_t n = pending.get()) {
    // No read is running between get() and next(), so the buffers can change places without a
    // copy. The next read has to start before write() is called, or the two would take turns
    // instead of overlapping.
    reading.swap(written);
    pending = next(reading);
    write(std::span<const float>(written).first(n));
  }
}

// Two channels take 8 bytes a row, so a block is 1048576 / 8 = 131072 rows. A row wider than a
// block still gives 1, and a width of 0 divides by 1 rather than 0.
std::size_t rows_per_block(std::size_t width) {
  return std::max<std::size_t>(1, block_bytes / std::max<std::size_t>(width * 4, 1));
}

// A view, not a copy: `n` counts values, not bytes, must not exceed the vector's size, and the
// result holds only while the vector keeps its storage.
template <class Value>
std::span<const std::byte> bytes_of(const std::vector<Value>& values, std::size_t n) {
  return std::as_bytes(std::span(values).first(n));
}

// `row` counts data rows from 0, as on_grid does, and line_of_row turns it into a line of the
// file. The column is 1 because a time column is always the first.
[[noreturn]] void off_grid(const std::string& name, std::uint64_t row, double time, double rate,
                           const std::string& rate_source) {
  csv::refuse(name, csv::reader::line_of_row(row), 1,
              "the time column is not uniform: " + number_text(time) + " where " +
                  number_text(double(row) / rate) + " was expected at " + number_text(rate) +
                  " samples/second (" + rate_source + "); --no-time reads it as a channel");
}

// Writes the rows waiting in `values` to the output, in blocks.
void write_rows(const recording_header& header, const scratch_file& values, output_choice& output) {
  // The output is first started here, after import_table has accepted every row, so a refused
  // table never gets this far.
  data_writer out = output.start(header);
  std::vector<float> block(rows_per_block(header.channels.size()) * header.channels.size());
  auto room = std::as_writable_bytes(std::span(block));
  for (std::uint64_t offset = 0; offset < values.size();) {
    std::size_t n = values.read_at(offset, room);
    // Without this, a read that returns nothing would leave `offset` where it is and the loop
    // would never end. EIO stands in as the error number, since the read itself reported none.
    if (n == 0) throw error("Couldn't read a temporary file back.", error_kind::system, EIO);
    out.write_rows(std::span(block).first(n / 4));
    offset += n;
  }
  // Reached only when the whole spool has been written; a failure in the loop leaves by exception,
  // before the commit and the announcement.
  out.commit();
  output.announce();
}

// Values are spooled in a single pass over the table. With --rate, times are checked as they are
// read; without it, the rate depends on the last row, so times are spooled too and checked in a
// second pass. Either way the output waits until both the rate and the row count are settled.
void import_table(import_options& options, const csv::dialect& dialect, context& shared) {
  std::optional<rate_text> rate;
  // The option's validator has already run parse_rate on this text, so an empty `rate` from here
  // on means that --rate was not given.
  if (!options.rate.empty()) rate = parse_rate(options.rate);
  input_file input(options.file);
  progress bar(shared, "Importing " + options.file, input.size().value_or(0));
  // The bar counts bytes taken from the input, not rows, to match the file size it was given as
  // its total; a pipe has no size and passes 0.
  auto source = [&](std::span<char> buffer) {
    std::size_t n = input.read(buffer);
    bar.advance(n);
    return n;
  };
  csv::reader table(source, options.file, dialect, !options.no_time);
  const csv::layout& columns = table.columns();
  if (!rate && !columns.time_column)
    throw error(options.file + ": no rate: its first heading is not " +
                    std::string(csv::time_heading) + " and there is no --rate",
                error_kind::invalid_argument);

  const std::size_t width = columns.channels.size();
  // The limit is on rows times channels: 3 channels allow 2147483647 / 3 = 715827882 rows. It also
  // keeps the row count within the 32-bit n_points of the header.
  const std::uint64_t max_rows = width ? INT32_MAX / width : INT32_MAX;
  const std::size_t block_rows = rows_per_block(width);
  std::vector<float> values(block_rows * width);
  std::vector<double> times(columns.time_column ? block_rows : 0);
  scratch_file value_spool;
  std::optional<scratch_file> time_spool;  // times wait for the rate their last row gives
  if (columns.time_column && !rate) time_spool.emplace();
  std::uint64_t rows = 0;
  double last_time = 0;
  while (std::size_t n = table.read_rows(block_rows, values, times)) {
    // Tested before the block is spooled. Rows count from 0, so row max_rows, the one named in the
    // message, is the first too many.
    if (rows + n > max_rows)
      csv::refuse(options.file, csv::reader::line_of_row(max_rows), 1,
                  "more rows than a data file holds of " + number_text(std::int64_t(width)) +
                      " channels (" + number_text(std::int64_t(max_rows)) + ")");
    if (rate && columns.time_column) {
      for (std::size_t i = 0; i < n; ++i)
        if (!csv::on_grid(times[i], rows + i, rate->precise))
          off_grid(options.file, rows + i, times[i], rate->precise, "--rate");
    } else if (time_spool) {
      time_spool->append(bytes_of(times, n));
      // n is at least 1 inside the loop, so there is a last element; after the final block this is
      // the time of the table's last row.
      last_time = times[n - 1];
    }
    value_spool.append(bytes_of(values, n * width));
    rows += n;
  }

  // time_spool is sure to exist here, as a table with neither a rate nor a time column was refused
  // above. Five rows ending at 0.004 give 4 / 0.004 = 1000 samples/second, and then row 2 must
  // stand at 0.002.
  if (!rate) {
    auto derived = csv::rate_from_times(rows, last_time);
    if (!derived)
      throw error(options.file + ": its time column gives no rate: that takes two rows or more, " +
                      "rising from 0; give --rate",
                  error_kind::bad_file);
    std::vector<double> block(block_rows);
    // The inner loop advances `row`, which also places the next read: 8 bytes for each double
    // already checked.
    for (std::uint64_t row = 0; row < rows;) {
      std::size_t n = time_spool->read_at(row * 8, std::as_writable_bytes(std::span(block))) / 8;
      if (n == 0) throw error("Couldn't read a temporary file back.", error_kind::system, EIO);
      for (std::size_t i = 0; i < n; ++i, ++row)
        if (!csv::on_grid(block[i], row, *derived))
          off_grid(options.file, row, block[i], *derived, "as its last row gives");
    }
    // Narrowed only after the check, so that the times were compared with the rate at full
    // precision.
    auto as_float = csv::float_rate(*derived);
    if (!as_float)
      throw error(options.file + ": the rate its time column gives, " + number_text(*derived) +
                      " samples/second, is beyond a float",
                  error_kind::bad_file);
    rate = rate_text{*as_float, *derived};
  }
  recording_header header{
      .n_points = std::int32_t(rows), .frequency = rate->value, .channels = columns.channels};
  write_rows(header, value_spool, options.output);
}

// An empty result means no note. 16-bit and 24-bit integers need none: a float's 24 bits of
// precision hold them exactly.
std::string subtype_note(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_32:
      return "32-bit integers: each becomes the nearest float to it / 2^31";
    case SF_FORMAT_DOUBLE:
      return "64-bit floats: each is rounded to the nearest 32-bit float";
    default:
      return "";
  }
}

// Unlike a table, a sound file is not read whole first: its header is checked, then frames stream
// straight to the output, and a failure on the way throws before the commit.
void import_sound(import_options& options, context& shared) {
  input_file input(options.file);
  // libsndfile seeks; what comes through a pipe waits in a temporary file.
  std::optional<scratch_file> spool;
  int fd = input.descriptor();
  // A missing size marks input that is not a regular file. `spool` is declared outside this block
  // because `fd` refers to its file until the import ends.
  if (!input.size()) {
    spool.emplace();
    std::vector<char> block(block_bytes);
    while (std::size_t n = input.read(block))
      spool->append(std::as_bytes(std::span(block).first(n)));
    fd = spool->descriptor();
  }
  auto sound = sound_file::open(fd, options.file);
  const SF_INFO& info = sound.info();
  const auto width = std::size_t(info.channels);
  if (info.frames < 0 || std::uint64_t(info.frames) > INT32_MAX / width)
    throw error(options.file + " holds " + number_text(std::int64_t(info.frames)) + " frames of " +
                    number_text(std::int64_t(width)) +
                    " channels, more values than a data file holds",
                error_kind::bad_file);
  if (auto declared = sound.declared_frames(); declared && *declared > std::uint64_t(info.frames))
    throw error(options.file + " is cut short: " + number_text(std::int64_t(info.frames)) +
                    " of the " + number_text(std::int64_t(*declared)) +
                    " frames its header gives are there",
                error_kind::bad_file);
  // A float holds whole numbers exactly up to 2^24, so 48000 passes, while 16777217 would become
  // 16777216 and is refused.
  if (double(float(info.samplerate)) != double(info.samplerate))
    throw error(options.file + ": its rate, " + number_text(std::int64_t{info.samplerate}) +
                    " samples/second, is no float, and a data file holds its rate as one",
                error_kind::bad_file);
  recording_header header{
      .n_points = std::int32_t(info.frames), .frequency = float(info.samplerate), .channels = {}};
  // A chunk that is present but does not fit the channel count is an error; the names ch0, ch1,
  // ... are used only when there is no chunk.
  if (auto chunk = sound.chunk(channel_chunk_id)) {
    auto channels = channels_from_chunk(*chunk, width);
    if (!channels)
      throw error(options.file + ": its \"" + channel_chunk_id + "\" chunk does not name its " +
                      number_text(std::int64_t(width)) + " channels",
                  error_kind::bad_file);
    header.channels = std::move(*channels);
  } else {
    for (std::size_t c = 0; c < width; ++c)
      header.channels.push_back({"ch" + number_text(std::int64_t(c)), "1"});
  }
  if (auto note = subtype_note(info.format); !note.empty()) {
    // Buffered standard output goes first, so that the note lands after it where both streams
    // share a destination.
    std::fflush(stdout);
    std::fprintf(stderr, "chanlog import: %s holds %s\n", options.file.c_str(), note.c_str());
  }

  data_writer out = options.output.start(header);
  progress bar(shared, "Importing " + options.file, std::uint64_t(header.n_points));
  std::uint64_t frames = 0;  // read so far, on the reading thread
  // The block is a whole number of frames, so none is split between two blocks: for stereo, 131072
  // frames of 2 values make 262144 floats.
  read_while_writing(
      std::max<std::size_t>(1, block_bytes / (4 * width)) * width,
      [&](std::span<float> block) {
        // Capped at what the header still expects, so the output never gets more rows than
        // n_points; once none remain, this gives 0 and ends the loop.
        std::uint64_t n = std::min<std::uint64_t>(sound.read_frames(block),
                                                  std::uint64_t(header.n_points) - frames);
        frames += n;
        // In the file's byte order here, so that the writing thread only writes.
        encode_samples(block.first(n * width), std::as_writable_bytes(block.first(n * width)));
        return n * width;
      },
      [&](std::span<const float> values) {
        // These floats already carry the file's byte order, so they go out as raw bytes and can't
        // be used as numbers here.
        out.write_raw(std::as_bytes(values));
        bar.advance(values.size() / width);
      });
  // The reading thread has finished by now, and the last get() made its count visible to this one.
  // A shortfall has to be caught before the commit, since the header already states n_points.
  if (frames < std::uint64_t(header.n_points))
    throw error(options.file + " ended after " + number_text(std::int64_t(frames)) + " of its " +
                    number_text(std::int64_t{header.n_points}) + " frames",
                error_kind::bad_file);
  out.commit();
  options.output.announce();
}

void run_import(import_options& options, context& shared) {
  std::string format = conversion_format(options.format, options.file);
  if (format == "wav") {
    // The decimal is compared with its default because it is never empty. Without this check,
    // these options would be silently ignored for a sound file.
    for (auto [given, name] : {std::pair{!options.rate.empty(), "--rate"},
                               {options.no_time, "--no-time"},
                               {!options.delimiter.empty(), "--delimiter"},
                               {options.decimal != ".", "--decimal"}})
      if (given) throw CLI::ValidationError(name, "is for tables, not sound files");
    import_sound(options, shared);
    return;
  }
  csv::dialect dialect;
  dialect.decimal = options.decimal[0];
  // An explicit delimiter wins, then the tab of TSV, then the semicolon that goes with a decimal
  // comma; otherwise the dialect keeps its own default. The validators ensure that both strings
  // have a first character.
  if (!options.delimiter.empty())
    dialect.delimiter = options.delimiter == "tab" ? '\t' : options.delimiter[0];
  else if (format == "tsv")
    dialect.delimiter = '\t';
  else if (dialect.decimal == ',')
    dialect.delimiter = ';';
  if (dialect.delimiter == dialect.decimal)
    throw CLI::ValidationError("--delimiter", "can't be the decimal separator too");
  // Such a character can be part of a field: with '-' as the delimiter, -1.5 would be split.
  if (dialect.delimiter == '"' || dialect.delimiter == ' ' || dialect.delimiter == '+' ||
      dialect.delimiter == '-' || (dialect.delimiter >= '0' && dialect.delimiter <= '9'))
    throw CLI::ValidationError("--delimiter", "can't be a quote, space, sign or digit");
  import_table(options, dialect, shared);
}

}  // namespace

// CLI11 keeps references to the fields bound here and uses them when it parses, after this
// function has returned, so the options live on the heap. `shared` is held by reference and must
// outlive the program's parsing.
void add_import(CLI::App& program, context& shared) {
  auto options = std::make_shared<import_options>();
  CLI::App* command = program.add_subcommand(
      "import", "A CSV or TSV table, or a WAV or other sound file, as a data file");
  command->add_option("FILE", options->file, "The table or sound file (- for standard input)")
      ->required();
  command
      ->add_option("--format", options->format,
                   "csv, tsv or wav (any sound file libsndfile reads); without it, what FILE's "
                   "name ends in (.csv, .tsv, .wav), otherwise csv")
      ->check(CLI::IsMember(conversion_formats));
  command
      ->add_option("--rate", options->rate,
                   "Tables: samples per second, where there is no time column or to check it "
                   "against")
      ->check(CLI::Validator(
          [](std::string& text) {
            return parse_rate(text) ? std::string() : "not a number a float can hold: " + text;
          },
          "HZ"));
  command->add_flag("--no-time", options->no_time,
                    "Tables: the first column is a channel even when headed time [s]");
  command
      ->add_option("--delimiter", options->delimiter,
                   "Tables: the character between fields (tab for a tab); default , (; with "
                   "--decimal ,), and a tab for TSV")
      ->check(CLI::Validator(
          [](std::string& text) {
            // An empty string tells CLI11 that the value is good. The size is in bytes, so a
            // character of several UTF-8 bytes is refused.
            return text.size() == 1 || text == "tab" ? std::string() : "one character or tab";
          },
          "C"));
  command->add_option("--decimal", options->decimal, "Tables: the decimal separator, . or ,")
      ->check(CLI::IsMember({".", ","}));
  options->output.add_to(*command);
  command->footer(
      "Tables: the heading row names each column name [unit] (a missing unit is refused); a "
      "first column headed time [s] is the time column, unless --no-time. The rate is --rate, "
      "else (rows - 1) / the last time. Every time must be index / rate to within 2^-22 (two "
      "steps of a float's precision) of the larger of itself and one row's spacing, so the "
      "first is 0. Numbers may be nan, inf or -inf, quoted or with spaces around them; each is "
      "rounded to the nearest float, and one that would become an infinity or 0 is refused. CR "
      "LF line ends, a UTF-8 byte-order mark and a missing last newline are fine. A ragged row, "
      "a field that is not a number, an empty line or a name or unit a data file cannot carry "
      "is refused with FILE:LINE:COLUMN, and nothing is written.\n"
      "Sound files: float WAV is read bit for bit. Integer PCM becomes floats as libsndfile "
      "scales it: the integer divided by 2^(bits-1), so 16-bit -32768 is -1 (8-bit WAV, which "
      "is unsigned, is first moved to be signed). 64-bit floats and 32-bit integers are rounded "
      "to floats, with a note on standard error. Names and units come from the \"chlg\" chunk "
      "that chanlog export writes, otherwise ch0, ch1, ... with unit 1.");
  // Copying the shared pointer into the callback is what keeps the options alive.
  command->callback([options, &shared] { run_import(*options, shared); });
}

}  // namespace chanlog::cli
