/*
 * Checks a recording's header, writes its text part and then passes sample rows on to a file, a
 * descriptor or a buffer in memory. The text part goes out as soon as the writer's state is built,
 * so the factories check the header before that. write_rows, write_raw and copy_rows then add to
 * the sample block in sequence, and commit() finishes the output before it puts the file or the
 * caller's buffer in place. After a commit these calls are refused. write_record does all of this
 * in one call for a record in memory, with the same checks on tokens and rate.
 */
#include "chanlog/data_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <optional>

#include "chanlog/api_guard.h"
#include "chanlog/data_reader_state.h"
#include "chanlog/data_writer_state.h"
#include "chanlog/descriptor_sink.h"
#include "chanlog/format.h"
#include "chanlog/number_text.h"
#include "chanlog/output_file.h"

namespace chanlog {
namespace {

// Keeps what is written until the commit hands it over.
class memory_target final : public byte_sink {
 public:
  void write(std::span<const std::byte> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }
  std::vector<std::byte>& bytes() { return bytes_; }

 private:
  std::vector<std::byte> bytes_;
};

// The shortest text that reads back as the same float, so that messages show 0.0000001 as a rate
// above zero, where six decimals would show 0.000000.
std::string float_text(float value) {
  char text[32];
  auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

// The header as it is written: its rate as the header's text holds it, where `check` allows.
recording_header checked_header(recording_header header, const std::string& name,
                                rate_check check) {
  header.frequency = checked_rate(header.frequency, check, name);
  return header;
}

void check_header(const recording_header& header, const std::string& name) {
  check_recording_size(std::int64_t(header.channels.size()), header.n_points, name);
  for (const channel& c : header.channels)
    if (!is_writable_token(c.name) || !is_writable_token(c.unit))
      throw error("Bad channel name or unit for " + name, error_kind::invalid_argument);
}

// The narrowing casts lean on check_header, which each factory runs before it builds the state
// that calls this.
header_line line_of(const recording_header& header) {
  auto n_channels = std::int32_t(header.channels.size());
  return {n_channels, header.n_points, std::int32_t(header.n_values()), header.frequency};
}

}  // namespace

void check_recording_size(std::int64_t n_channels, std::int64_t n_points, const std::string& path) {
  // The channel count needs its own bound, since the product says nothing of it where there are no
  // points: 3,000,000,000 channels of 0 points are 0 values, yet the header line holds the count
  // in 32 bits.
  if (n_channels <= INT32_MAX && value_count(n_channels, n_points)) return;
  std::string line = "Can't write a recording of ";
  append_decimal(line, n_channels);
  line += " channels and ";
  append_decimal(line, n_points);
  line += " points to " + path;
  throw error(line, error_kind::invalid_argument);
}

struct data_writer::impl {
  impl(std::unique_ptr<byte_sink> target, std::string target_name, recording_header layout)
      : sink(std::move(target)),
        output(*sink),
        header(std::move(layout)),
        name(std::move(target_name)) {
    output.write_text(line_of(header), header.channels);
  }

  // Declared before `output`, which is built on it and has to be destroyed first.
  std::unique_ptr<byte_sink> sink;
  writer output;
  recording_header header;
  std::string name;
  // Points into what `sink` owns, and stays null for standard output and other descriptors, where
  // commit() has nothing to put in place.
  output_file* file = nullptr;               // when the sink is a file to put in place
  std::vector<std::byte>* memory = nullptr;  // when the sink keeps the bytes for the caller
  bool committed = false;

  static data_writer create(const std::string& path, const recording_header& header,
                            const write_options& options, file_system& fs);
};

data_writer::data_writer(std::unique_ptr<impl> state) : impl_(std::move(state)) {}
data_writer::data_writer(data_writer&&) noexcept = default;
data_writer& data_writer::operator=(data_writer&&) noexcept = default;
data_writer::~data_writer() = default;

bool is_valid_token(std::string_view token) {
  return is_writable_token(token);
}

// Finds the rate a reader will see by writing it out and parsing it again. 44100 comes back
// unchanged, while 0.0000001 becomes "0.000000" and so 0. Text that doesn't parse gives the rate
// as it was passed.
float header_rate(float rate) {
  std::string text;
  append_fixed6(text, rate);
  return float_from_text(text).value_or(rate);
}

float checked_rate(float rate, rate_check check, const std::string& name) {
  return reporting_as_error([&] {
    float held = header_rate(rate);
    // Without a check even a NaN or a negative rate passes, in the form the header holds.
    if (check == rate_check::none) return held;
    // Never returns; the float result only lets it stand in a return statement.
    auto refuse = [&](const std::string& why) -> float {
      throw error(
          "Can't write a rate of " + float_text(rate) + " samples/second to " + name + ": " + why,
          error_kind::invalid_argument);
    };
    if (!std::isfinite(rate) || !(rate > 0)) return refuse("a rate is finite and above 0");
    // A rate of one third is held as 0.333333, a slightly different float: `exact` refuses it, the
    // other check accepts it and returns the held value. A positive rate that rounds to zero, such
    // as 0.0000001, is refused by both, as the header would no longer hold a usable rate.
    if (held != rate && (check == rate_check::exact || !(held > 0)))
      return refuse("its header would hold " + float_text(held));
    return held;
  });
}

data_writer data_writer::impl::create(const std::string& path, const recording_header& header,
                                      const write_options& options, file_system& fs) {
  return reporting_as_error([&] {
    // Both checks come before the output file is made, so a refused header never reaches the
    // target.
    check_header(header, path);
    recording_header written = checked_header(header, path, options.rate);
    if (options.dash_is_standard_output && path == "-") {
      auto target =
          std::make_unique<descriptor_sink>(STDOUT_FILENO, "Couldn't write standard output.");
      return data_writer(std::make_unique<impl>(std::move(target), path, std::move(written)));
    }
    auto mode =
        options.mode == write_mode::create_new ? output_mode::create_new : output_mode::replace;
    auto target = std::make_unique<output_file>(path, fs, mode);
    // Taken before the pointer is moved into the state; the object itself stays where it is, so
    // this remains valid.
    output_file* file = target.get();
    auto state = std::make_unique<impl>(std::move(target), path, std::move(written));
    state->file = file;
    return data_writer(std::move(state));
  });
}

data_writer data_writer::create(const std::string& path, const recording_header& header,
                                const write_options& options) {
  return impl::create(path, header, options, system_file_system());
}

data_writer create_data_writer(const std::string& path, const recording_header& header,
                               const write_options& options, file_system& fs) {
  return data_writer::impl::create(path, header, options, fs);
}

data_writer data_writer::to_descriptor(int fd, const std::string& name,
                                       const recording_header& header,
                                       const write_options& options) {
  return reporting_as_error([&] {
    check_header(header, name);
    recording_header written = checked_header(header, name, options.rate);
    auto target = std::make_unique<descriptor_sink>(fd, "Couldn't write " + name + " file.");
    return data_writer(std::make_unique<impl>(std::move(target), name, std::move(written)));
  });
}

data_writer data_writer::to_memory(std::vector<std::byte>& bytes, const recording_header& header,
                                   const write_options& options) {
  return reporting_as_error([&] {
    check_header(header, "memory");
    recording_header written = checked_header(header, "memory", options.rate);
    auto state =
        std::make_unique<impl>(std::make_unique<memory_target>(), "memory", std::move(written));
    // Only the address is kept, so the caller's vector has to outlive the commit. Until then it
    // isn't touched, and the commit replaces its contents rather than adding to them.
    state->memory = &bytes;
    return data_writer(std::move(state));
  });
}

const recording_header& data_writer::header() const {
  return impl_->header;
}

std::int32_t data_writer::rows_left() const {
  std::uint64_t row = impl_->header.row_bytes();
  // Without channels a row has no bytes, and the division below would be by zero. Otherwise a row
  // begun counts as left: with 8-byte rows, 20 bytes give 27 / 8 = 3.
  if (row == 0) return 0;
  return std::int32_t((impl_->output.block_bytes_left() + row - 1) / row);
}

void data_writer::write_rows(std::span<const float> values) {
  impl& state = *impl_;
  if (state.committed) out_of_order("The file was committed already.");
  // Without channels only an empty piece is accepted, which also keeps the remainder from being
  // taken by zero.
  if (state.header.channels.empty() ? !values.empty()
                                    : values.size() % state.header.channels.size() != 0)
    out_of_order("Rows are written in pieces that are not whole rows.");
  reporting_as_error([&] { state.output.write_values(values); });
}

void data_writer::write_raw(std::span<const std::byte> bytes) {
  impl& state = *impl_;
  if (state.committed) out_of_order("The file was committed already.");
  reporting_as_error([&] { state.output.write_raw(bytes); });
}

void data_writer::copy_rows(data_reader& from, std::int64_t rows) {
  impl& state = *impl_;
  data_reader::impl& source = data_reader::impl::of(from);
  if (state.committed) out_of_order("The file was committed already.");
  if (source.header.channels.size() != state.header.channels.size())
    out_of_order("Rows are copied between recordings of different widths.");
  // This bound also makes the narrowing of `rows` below lossless, as rows_left() fits in 32 bits.
  if (rows < 0 || rows > source.rows_left()) out_of_order("More rows are copied than are left.");
  if (state.header.channels.empty()) {
    // There are no bytes to copy, but the source still has to count these rows as read.
    source.rows_without_channels -= std::int32_t(rows);
    return;
  }
  // rows_left() counts a row begun as a whole one, so copying from part way through could ask for
  // more bytes than the block has left.
  source.need_row_boundary();
  reporting_as_error(
      [&] { state.output.copy_raw(source.input, std::uint64_t(rows) * state.header.row_bytes()); });
}

void data_writer::commit() {
  impl& state = *impl_;
  if (state.committed) out_of_order("The file was committed already.");
  // Comes before anything is put in place: if it throws, the target hasn't been committed and
  // `committed` stays false.
  state.output.finish();
  reporting_as_error([&] {
    if (state.file) state.file->commit();
    // The cast holds because `memory` is set only by to_memory, whose sink is a memory_target.
    if (state.memory) *state.memory = std::move(static_cast<memory_target&>(*state.sink).bytes());
  });
  state.committed = true;
}

void write_record(const CHANLOG_DATA& record, file_system& fs, const write_options& options) {
  reporting_as_error([&] {
    auto total = value_count(record.n_channels, record.n_points);
    // `total` is tested first, so it is read only where the counts have a valid product. The data
    // may be longer than the counts need; only the first `total` values are written.
    if (!total || record.data.size() < std::size_t(*total) ||
        record.names.size() != std::size_t(record.n_channels) ||
        record.units.size() != record.names.size())
      throw error("Record counts don't match its contents for " + record.filename,
                  error_kind::invalid_argument);
    auto writable = [](const std::string& token) { return is_writable_token(token); };
    if (!std::all_of(record.names.begin(), record.names.end(), writable) ||
        !std::all_of(record.units.begin(), record.units.end(), writable))
      throw error("Bad channel name or unit for " + record.filename, error_kind::invalid_argument);
    header_line line{record.n_channels, record.n_points, record.total_n_numbers,
                     checked_rate(record.frequency, options.rate, record.filename)};
    auto values = std::span(record.data.data(), std::size_t(*total));
    if (options.dash_is_standard_output && record.filename == "-") {
      descriptor_sink out(STDOUT_FILENO, "Couldn't write standard output.");
      writer output(out);
      output.write_text(line, record.names, record.units);
      output.write_values(values);
      return;
    }
    auto mode =
        options.mode == write_mode::create_new ? output_mode::create_new : output_mode::replace;
    output_file out(record.filename, fs, mode);
    writer output(out);
    output.write_text(line, record.names, record.units);
    output.write_values(values);
    output.finish();
    // A failure in the steps above leaves this scope without the commit, so the file under the
    // target's name is not replaced.
    out.commit();
  });
}

void write_record(const CHANLOG_DATA& record, const write_options& options) {
  write_record(record, system_file_system(), options);
}

}  // namespace chanlog
