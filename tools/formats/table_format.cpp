// CSV and TSV: a heading row "time [s],x [m],...", then one row a point, every value as the
// shortest text that reads back to the same float. Export makes the text on worker threads;
// import reads the whole table and checks it before a run number is taken or anything is
// written, its rows waiting in a temporary file until their count is known, so that memory stays
// at a block of rows whatever the size.
#include "formats/table_format.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <deque>
#include <future>
#include <optional>
#include <thread>

#include "chanlog/data_writer.h"
#include "chanlog/scratch_file.h"
#include "formats/csv.h"
#include "formats/time_grid.h"
#include "program/blocks.h"
#include "program/channel_choice.h"
#include "program/number_text.h"
#include "program/progress.h"

namespace chanlog::cli {
namespace {

// Rows become text in pieces of about this many bytes of samples, on at most this many threads:
// the shortest text of a float (std::to_chars) takes some 60 ns, ten times what reading the float
// and writing its text take.
constexpr std::size_t piece_bytes = std::size_t{256} << 10;
constexpr unsigned max_formatting_threads = 4;

// Both come from the same text. 0.1 as a float is about 1.5e-8 too large, so row 1,000,000 would
// be expected near 9999999.85 s instead of 10000000 s; the double keeps such a drift out of the
// time check.
struct table_rate {
  float value;     // what the data file holds
  double precise;  // what the times are checked against
};

// The whole of `text` as a rate, or nothing.
std::optional<table_rate> parse_rate(const std::string& text) {
  // Both parses have to use up the text: "48000Hz" stops at the H and gives nothing. "1e39" fails
  // because it is beyond a float, though a double could hold it. "inf" and "nan" do parse, so the
  // check on --rate turns them away itself.
  const char* end = text.data() + text.size();
  table_rate rate{};
  auto as_float = std::from_chars(text.data(), end, rate.value);
  auto as_double = std::from_chars(text.data(), end, rate.precise);
  if (as_float.ec != std::errc() || as_float.ptr != end || as_double.ec != std::errc() ||
      as_double.ptr != end)
    return std::nullopt;
  return rate;
}

// A view of the first n values, for the last block of a table, which may fill only part of its
// buffer. It holds only as long as the vector keeps its memory.
template <class Value>
std::span<const std::byte> bytes_of(const std::vector<Value>& values, std::size_t n) {
  return std::as_bytes(std::span(values).first(n));
}

[[noreturn]] void off_grid(const std::string& name, std::uint64_t row, double time, double rate,
                           const std::string& rate_source, double start) {
  // Row 0 is expected at exactly 0 when no start is taken off, so a miss there means a shifted
  // column and gets the advice about --shift-time. Any other miss means uneven times.
  if (row == 0 && start == 0)
    csv::refuse(name, csv::reader::line_of_row(row), 1,
                "the time column starts at " + number_text(time) +
                    ", not 0; --shift-time takes its start as 0, --no-time reads it as a channel");
  // The expected time puts the start back on, to match what stands in the table: row 3 at 10 a
  // second from a start of 5 is 5.3.
  csv::refuse(name, csv::reader::line_of_row(row), 1,
              "the time column is not uniform: " + number_text(time) + " where " +
                  number_text(start + double(row) / rate) + " was expected at " + rate_text(rate) +
                  " (" + rate_source + "); --no-time reads it as a channel");
}

// The first few of `items` and how many more, for a note: "a, b and 3 more".
std::string listed(const std::vector<std::string>& items) {
  constexpr std::size_t shown = 4;
  std::string text;
  for (std::size_t i = 0; i < items.size() && i < shown; ++i) {
    // " and " goes only before the last item of the whole list: three give "a, b and c", four "a,
    // b, c and d". With five the fourth isn't the last, so it gets a comma and the line below adds
    // " and 1 more".
    if (i > 0) text += i + 1 == items.size() ? " and " : ", ";
    text += items[i];
  }
  if (items.size() > shown)
    text += " and " + number_text(std::int64_t(items.size() - shown)) + " more";
  return text;
}

// Returns the trouble as text, or empty text where there is none, which is how a CLI11 validator
// reports. Both --unit and --units use it, so the two accept the same units.
std::string unit_problem(const std::string& text) {
  return is_valid_token(text) ? std::string()
                              : "not a unit a data file can carry (1 to 999 bytes, no "
                                "whitespace): \"" +
                                    text + "\"";
}

CLI::Validator unit_token() {
  return CLI::Validator([](std::string& text) { return unit_problem(text); }, "UNIT");
}

// Carries one run of rows from the reading loop through a formatting thread to the writer. It may
// be moved while its thread is at work, as moving a vector hands over its memory without changing
// the address the thread holds. Resizing either buffer in that time would not be allowed.
struct piece {
  std::vector<float> values;
  std::vector<char> text;
  // Kept apart from values.size(), which is 0 for a table of times alone.
  std::size_t rows = 0;
  std::future<std::size_t> text_bytes;  // last, so that the buffers outlive its thread
};

unsigned formatting_threads() {
  // hardware_concurrency may return 0 when it can't tell, which the lower bound turns into one
  // thread; eight cores give four.
  return std::clamp(std::thread::hardware_concurrency(), 1u, max_formatting_threads);
}

// The options write straight into the members, and export_recording and import_recording read them
// afterwards, so the command line has to be parsed before either runs.
class table_format final : public format {
 public:
  std::vector<std::string> names() const override { return {"csv", "tsv"}; }
  std::string description() const override {
    return "CSV or TSV tables: a heading row of name [unit], a time column, a row a point";
  }
  bool writes() const override { return true; }
  bool reads() const override { return true; }
  std::optional<file_kind> kind_of(std::span<const std::byte> head) const override;

  void add_export_options(CLI::App& command) override {
    // Shares its member with the import option of the same name, where it means that the first
    // column is a channel.
    own(command.add_flag("--no-time", no_time_, "Tables: leave out the time column"));
  }

  void add_import_options(CLI::App& command) override {
    // Kept as text and parsed again in import_recording, which needs the rate both as a float and
    // as a double.
    own(command
            .add_option("--rate", rate_,
                        "Tables: samples per second, where there is no time column or to check it "
                        "against")
            ->check(CLI::Validator(
                [](std::string& text) {
                  auto rate = parse_rate(text);
                  if (!rate) return "not a number a float can hold: " + text;
                  // Text can parse and still be no rate: "inf", "nan", 0 and negative numbers end
                  // here.
                  if (!std::isfinite(rate->value) || !(rate->value > 0))
                    return "not a rate above 0: " + text;
                  return std::string();
                },
                "HZ")));
    own(command.add_flag("--no-time", no_time_,
                         "Tables: the first column is a channel even when headed time [s]"));
    // Only the form is checked here. Whether the character clashes with the decimal separator is
    // left to import_dialect, when both options are known.
    own(command
            .add_option("--delimiter", delimiter_,
                        "Tables: the character between fields (tab for a tab); default , (; with "
                        "--decimal ,), and a tab for TSV")
            ->check(CLI::Validator(
                [](std::string& text) {
                  return text.size() == 1 || text == "tab" ? std::string() : "one character or tab";
                },
                "C")));
    own(command.add_option("--decimal", decimal_, "Tables: the decimal separator, . or ,")
            ->check(CLI::IsMember({".", ","})));
    auto* unit = own(command
                         .add_option("--unit", told_.unit,
                                     "Tables: the unit of each heading that gives none (default " +
                                         std::string(csv::default_unit) + ")")
                         ->check(unit_token()));
    own(add_list_option(command, "--units", told_.units,
                        "Tables: the unit of every channel column, in order, for headings that "
                        "give none (one that gives another is refused)",
                        "unit", unit_problem)
            ->type_name("UNIT,...")
            ->excludes(unit));
    own(command.add_flag("--tidy-names", told_.tidy_names,
                         "Tables: rewrite a name or unit a data file cannot carry (whitespace "
                         "becomes _, an empty name c<column>), keeping names distinct"));
    // One text per --na, so that a file name after it isn't taken for another; the option can be
    // repeated instead. The callback turns on missing_values along with the first text, as empty
    // fields then count as missing too.
    own(command
            .add_option("--na", told_.missing,
                        "Tables: empty fields, and fields TEXT (NA, -, ...; again for more), are "
                        "NaN")
            ->type_name("TEXT")
            ->allow_extra_args(false)
            ->each([this](const std::string&) { told_.missing_values = true; }));
    own(command.add_flag("--shift-time", shift_time_,
                         "Tables: a time column may start elsewhere than 0; its start is taken as "
                         "0, the rate checked from there"));
    own(command.add_flag("--exact", told_.exact,
                         "Tables: refuse a value that loses digits as a float (19580329 becomes "
                         "19580328) instead of noting it"));
  }

  void export_recording(export_job& job) override;
  void import_recording(import_job& job) override;

 private:
  csv::dialect import_dialect(const std::string& format) const;
  void note_what_was_made_of(const csv::reader& table, double start, const import_job& job) const;

  bool no_time_ = false;
  bool shift_time_ = false;
  // What the options say about reading a table, handed as a whole to csv::reader.
  csv::reading told_;
  // Empty when --rate wasn't given; otherwise its check has already found it good.
  std::string rate_;
  std::string delimiter_;
  std::string decimal_ = ".";
};

// Text (no NUL or other control bytes than tabs and line ends) whose first line holds a comma,
// semicolon or tab: no proof of a table, which import is the judge of, but what one looks like.
// Import reads any file it does not recognise as a table anyway, so this only names it.
std::optional<file_kind> table_format::kind_of(std::span<const std::byte> head) const {
  std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    // char may be signed, and a UTF-8 byte such as 0xc3 would then be negative and pass for a
    // control byte. As unsigned it is 195 and is let through.
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t' && c != '\n' && c != '\r') || byte == 0x7f) return std::nullopt;
  }
  // Without a line end in the head, find gives npos and substr takes all of it, so a heading
  // longer than the head is still judged.
  std::string_view first_line = text.substr(0, text.find('\n'));
  if (first_line.find_first_of(",;\t") == std::string_view::npos) return std::nullopt;
  return file_kind{"a table", {"csv", "tsv", "txt"}};
}

// Reads in this thread, formats in others and writes here again. Pieces are queued in row order
// and written from the front, so the table comes out in order whichever thread is done first.
void table_format::export_recording(export_job& job) {
  const recording_header& header = job.header;
  const std::size_t width = header.channels.size();
  const bool time_column = !no_time_;
  const char delimiter = job.format == "tsv" ? '\t' : ',';
  // With neither times nor channels a row would have no fields at all.
  if (!time_column && width == 0)
    throw error("Can't export " + job.input_name + " without its time column: it has no channels",
                error_kind::invalid_argument);
  // Fewer than two times give no rate, so such a table carries it in its time heading.
  std::optional<float> carried_rate;
  // A rate that is zero, negative or not finite is left out of the heading.
  if (time_column && header.n_points < 2 && std::isfinite(header.frequency) && header.frequency > 0)
    carried_rate = header.frequency;
  file_writer out = job.start_output();
  auto write_text = [&](std::span<const char> text) { out.write(std::as_bytes(text)); };
  write_text(csv::heading_row(header.channels, time_column, delimiter, carried_rate));

  // The threads share this one by reference. It is declared before `pending`, so on an exception
  // the queue goes first, its futures wait for their threads, and the formatter is still there
  // until then.
  const csv::row_formatter rows(width, time_column, double(header.frequency), delimiter);
  const std::size_t piece_rows = rows_per_block(header, piece_bytes);
  // Sized so that one block is one piece of rows.
  auto blocks = job.blocks(true, piece_rows * header.row_bytes());
  const unsigned threads = formatting_threads();
  std::deque<piece> pending;
  // Written pieces, kept for their buffers, so that after the first few rounds little new memory
  // is needed.
  std::vector<piece> spare;
  progress bar(job.shared, "Exporting " + job.input_name, std::uint64_t(header.n_points));
  // get() waits for the oldest piece and passes on an exception from its thread. The piece is
  // moved to `spare` before pop_front, which ends the life of what `oldest` refers to.
  auto write_oldest = [&] {
    piece& oldest = pending.front();
    std::size_t bytes = oldest.text_bytes.get();
    write_text({oldest.text.data(), bytes});
    bar.advance(oldest.rows);
    spare.push_back(std::move(oldest));
    pending.pop_front();
  };
  const std::int64_t end = job.points.end;
  for (std::int64_t first = job.points.first; first < end;) {
    piece next;
    if (!spare.empty()) {
      next = std::move(spare.back());
      spare.pop_back();
    }
    if (width) {
      auto values = blocks->next_values();
      if (values.empty()) break;
      // Copied, so that the piece owns what its thread reads while this loop goes on to the next
      // block.
      next.values.assign(values.begin(), values.end());
      next.rows = values.size() / width;
    } else {  // rows without channels hold nothing to read
      // The last piece takes what is left: 2500 rows in pieces of 1000 give 1000, 1000 and 500.
      next.rows = std::size_t(std::min<std::int64_t>(std::int64_t(piece_rows), end - first));
    }
    // Room for the longest text each row could have, as the true length is known only after
    // formatting; the future returns that length and only so much is written.
    next.text.resize(next.rows * rows.max_row_bytes());
    // The lambda takes the buffers' addresses and not `next`, which is moved into the queue below.
    // `first` is captured by value because the loop advances it while the thread may still be
    // running.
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
    // Holds the queue to the number of threads, and memory with it: with four, the fourth piece is
    // queued and then the oldest is waited for.
    if (pending.size() >= threads) write_oldest();
  }
  while (!pending.empty()) write_oldest();
  out.commit();
}

// A delimiter that was given wins, then a tab for TSV, then a semicolon when the decimal separator
// is a comma; otherwise the dialect keeps its default. So TSV with --decimal , still splits at
// tabs.
csv::dialect table_format::import_dialect(const std::string& format) const {
  csv::dialect dialect;
  dialect.decimal = decimal_[0];
  if (!delimiter_.empty())
    dialect.delimiter = delimiter_ == "tab" ? '\t' : delimiter_[0];
  else if (format == "tsv")
    dialect.delimiter = '\t';
  else if (dialect.decimal == ',')
    dialect.delimiter = ';';
  // "1,5" could be one number or two fields if both were a comma. The test also catches
  // --delimiter . with the decimal separator left as it is.
  if (dialect.delimiter == dialect.decimal)
    throw CLI::ValidationError("--delimiter", "can't be the decimal separator too");
  // These characters occur within numbers or around fields, so a split at them would be ambiguous:
  // "1-2" might be two fields or a misprint.
  if (dialect.delimiter == '"' || dialect.delimiter == ' ' || dialect.delimiter == '+' ||
      dialect.delimiter == '-' || (dialect.delimiter >= '0' && dialect.delimiter <= '9'))
    throw CLI::ValidationError("--delimiter", "can't be a quote, space, sign or digit");
  return dialect;
}

// Writes the rows waiting in `values` to the output, in blocks.
void write_rows(const recording_header& header, const scratch_file& values, data_output& output) {
  data_writer out = output.start(header);
  // Room for whole rows. A table without channels makes it empty, but then the spool is empty too,
  // the loop doesn't run, and the output gets its header alone.
  std::vector<float> block(rows_per_block(header) * header.channels.size());
  auto room = std::as_writable_bytes(std::span(block));
  for (std::uint64_t offset = 0; offset < values.size();) {
    std::size_t n = values.read_at(offset, room);
    // The loop runs only while bytes are left, so a read of none is a failure; going on would
    // repeat it for ever.
    if (n == 0) throw error("Couldn't read a temporary file back.", error_kind::system, EIO);
    out.write_rows(std::span(block).first(n / 4));
    offset += n;
  }
  out.commit();
  output.announce();
}

// Reads the table once into a spool, checks the times as they come or in a second pass when their
// rate is still unknown, and starts the output last. A refusal on the way therefore leaves no data
// file begun.
void table_format::import_recording(import_job& job) {
  // Comes first, so that clashing options are refused before any input is read.
  const csv::dialect dialect = import_dialect(job.format);
  const std::string& name = job.input.name();
  std::optional<table_rate> rate;
  if (!rate_.empty()) rate = parse_rate(rate_);
  // A pipe may have no size to tell, and the bar then starts with a total of 0.
  progress bar(job.shared, "Importing " + name, job.input.size().value_or(0));
  auto source = [&](std::span<char> buffer) {
    std::size_t n = job.input.read(std::as_writable_bytes(buffer));
    bar.advance(n);
    return n;
  };
  csv::reader table(source, name, dialect, !no_time_, csv::reader::default_buffer_bytes, told_);
  const csv::layout& columns = table.columns();
  std::string rate_source = "--rate";
  // --rate goes before the rate in the heading; rate_source follows the choice, so that an error
  // names the rate the times were held against.
  if (!rate && columns.rate) {
    rate = table_rate{*columns.rate, double(*columns.rate)};
    rate_source = "as its time heading gives";
  }
  // With a time column the rate can still be derived after the last row, so only a table that has
  // neither is refused here.
  if (!rate && !columns.time_column)
    throw error(name + ": no rate: its first heading is not " + std::string(csv::time_heading) +
                    " and there is no --rate",
                error_kind::invalid_argument);

  const std::size_t width = columns.channels.size();
  // Rows times channels must stay within 32 bits: three channels allow 2147483647 / 3 = 715827882
  // rows. Without channels the row count itself is the limit, as n_points has 32 bits.
  const std::uint64_t max_rows = width ? INT32_MAX / width : INT32_MAX;
  // The inner max keeps a table without channels from dividing by 0; the outer one gives a row
  // wider than a block a block of its own.
  const std::size_t block_rows =
      std::max<std::size_t>(1, block_bytes / std::max<std::size_t>(width * 4, 1));
  std::vector<float> values(block_rows * width);
  std::vector<double> times(columns.time_column ? block_rows : 0);
  scratch_file value_spool;
  std::optional<scratch_file> time_spool;  // times wait for the rate their last row gives
  if (columns.time_column && !rate) time_spool.emplace();
  std::uint64_t rows = 0;
  double start = 0;  // of the time column, where --shift-time takes it off
  double last_time = 0;
  while (std::size_t n = table.read_rows(block_rows, values, times)) {
    // Rows count from 0, so max_rows is the index of the first one too many, and the error points
    // at its line.
    if (rows + n > max_rows)
      csv::refuse(name, csv::reader::line_of_row(max_rows), 1,
                  "more rows than a data file holds of " +
                      count_text(std::int64_t(width), "channel") + " (" +
                      number_text(std::int64_t(max_rows)) + ")");
    // Taken from the first row of the first block only. Without --shift-time it stays 0, and a
    // column that starts elsewhere fails the check at row 0.
    if (rows == 0 && columns.time_column && shift_time_) start = times[0];
    if (rate && columns.time_column) {
      // The index runs on over the blocks, so each time is compared with its place in the whole
      // table and small errors can't add up from row to row.
      for (std::size_t i = 0; i < n; ++i)
        if (!csv::on_grid(times[i], rows + i, rate->precise, start))
          off_grid(name, rows + i, times[i], rate->precise, rate_source, start);
    } else if (time_spool) {
      time_spool->append(bytes_of(times, n));
      last_time = times[n - 1];
    }
    value_spool.append(bytes_of(values, n * width));
    rows += n;
  }

  if (!rate) {
    // Five rows ending at 0.4 s span four steps and give 4 / 0.4 = 10 a second. Starting at 5 and
    // ending at 5.4 gives about the same once the start is taken off.
    auto derived = csv::rate_from_times(rows, last_time - start);
    if (!derived)
      throw error(name + ": its time column gives no rate: that takes two rows or more, " +
                      "rising from 0, or a time heading " + std::string(csv::time_heading) +
                      " (rate R); give --rate",
                  error_kind::bad_file);
    std::vector<double> block(block_rows);
    // The last row alone gave the rate, so every row is now held against it, or uneven times in
    // between would go unseen. The 8 is the size of a double in the spool, and the inner loop
    // advances `row` along with `i`.
    for (std::uint64_t row = 0; row < rows;) {
      std::size_t n = time_spool->read_at(row * 8, std::as_writable_bytes(std::span(block))) / 8;
      if (n == 0) throw error("Couldn't read a temporary file back.", error_kind::system, EIO);
      for (std::size_t i = 0; i < n; ++i, ++row)
        if (!csv::on_grid(block[i], row, *derived, start))
          off_grid(name, row, block[i], *derived, "as its last row gives", start);
    }
    // Narrowed only after the check, which needs the double.
    auto as_float = csv::float_rate(*derived);
    if (!as_float)
      throw error(
          name + ": the rate its time column gives, " + rate_text(*derived) + ", is beyond a float",
          error_kind::bad_file);
    rate = table_rate{*as_float, *derived};
  }
  // Told once the table has passed every check, so that a refusal isn't preceded by notes on a
  // table that isn't imported.
  note_what_was_made_of(table, start, job);
  recording_header header{
      .n_points = std::int32_t(rows), .frequency = rate->value, .channels = columns.channels};
  write_rows(header, value_spool, job.output);
}

// What the reader made of a table as people write it, told on standard error: units given,
// headings rewritten, values rounded, a start taken off.
void table_format::note_what_was_made_of(const csv::reader& table, double start,
                                         const import_job& job) const {
  const csv::layout& columns = table.columns();
  const std::string& name = job.input.name();
  // Whether a unit was given is seen from its value, so --unit with the default unit itself still
  // brings the note.
  const bool unit_given = !told_.units.empty() || told_.unit != csv::default_unit;
  if (!columns.without_unit.empty() && !unit_given) {
    std::vector<std::string> names;
    for (std::size_t c : columns.without_unit) names.push_back(columns.channels[c].name);
    job.shared.note(name + ": no unit in the heading of " + listed(names) + ", so " +
                    (names.size() == 1 ? "its" : "their") + " unit is " +
                    std::string(csv::default_unit) + " (--unit or --units gives another)");
  }
  if (!columns.rewritten.empty()) {
    std::vector<std::string> rewritten;
    for (const auto& [c, heading] : columns.rewritten)
      rewritten.push_back("\"" + heading + "\" as " + channel_label(columns.channels[c]));
    job.shared.note(name + ": headings rewritten for a data file: " + listed(rewritten));
  }
  for (const csv::digits_lost& lost : table.lost_digits()) {
    // Ample for the shortest text of a float. to_chars adds no terminating NUL, so the text is
    // taken up to `end`.
    char text[32];
    auto end = std::to_chars(text, text + sizeof text, lost.value).ptr;
    const std::string& channel = columns.channels[lost.channel].name;
    // Only the first loss in a channel is shown in full, with the count for the rest, so a long
    // column gives one note and not thousands.
    std::string more = lost.count > 1 ? ", the first of " + number_text(std::int64_t(lost.count)) +
                                            " values of " + channel + " that lose digits"
                                      : "";
    job.shared.note(name + ":" + number_text(std::int64_t(lost.line)) + ": " + lost.text + " in " +
                    channel + " becomes " + std::string(text, end) + " as a float" + more +
                    " (--exact refuses " + (lost.count > 1 ? "them)" : "it)"));
  }
  if (start != 0)
    job.shared.note(name + ": its time column starts at " + number_text(start) +
                    " seconds, which the data file takes as 0");
}

}  // namespace

std::unique_ptr<format> make_table_format() {
  return std::make_unique<table_format>();
}

}  // namespace chanlog::cli
