/*
 * Turns a file, an open descriptor or a block of memory into a parsed header followed by rows of
 * samples. Building the reader's state parses the whole text part at once, so the header and the
 * block's offset are known before a row is read. From then on read_rows, read_raw and skip_rows
 * advance one shared position, and the rows left are worked out from the bytes left in the block.
 * A recording without channels has no bytes to count, so a separate row counter stands in for it.
 * read_record uses the same state to fill a whole record, and refuses a reader whose row count has
 * already dropped.
 */
#include "chanlog/data_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "chanlog/api_guard.h"
#include "chanlog/byte_source.h"
#include "chanlog/data_reader_state.h"
#include "chanlog/format.h"
#include "chanlog/listing.h"
#include "chanlog/record_memory.h"

namespace chanlog {
namespace {

// From an input of unknown size (a pipe) the sample block is read into an array that grows with
// what arrives, so that a header announcing billions of values costs nothing until they come.
sample_array read_growing(reader& input, std::int32_t total) {
  // 262,144 values, 1 MiB of floats: the most that is set aside before any sample has arrived.
  constexpr std::int32_t first_values = 1 << 18;
  sample_array values = allocate_samples(std::min(total, first_values));
  std::size_t filled = 0;
  for (;;) {
    std::size_t n = values.size() - filled;
    input.read_values(std::span(values.data() + filled, n));
    filled += n;
    if (filled == std::size_t(total)) return values;
    // Doubling keeps the copying in proportion to the total, and the cap makes the last array
    // exactly full. For 1,000,000 values the sizes are 262,144, then 524,288, then 1,000,000. The
    // product is compared in 64 bits, so it can pass the 32-bit range before the cap brings it
    // back.
    auto larger = allocate_samples(std::int32_t(std::min<std::int64_t>(total, 2 * filled)));
    std::memcpy(larger.data(), values.data(), filled * sizeof(float));
    values = std::move(larger);
  }
}

}  // namespace

// The members are initialised in the order of their declaration: `source` has to exist before
// `input`, which reads from it. The size is asked for before the text part is parsed, so it is
// that of the whole input.
data_reader::impl::impl(std::unique_ptr<byte_source> from, const std::string& name,
                        const read_options& options)
    : source(std::move(from)), input(*source, name), input_size(source->bytes_left()) {
  text_part text = read_text_part(input, options.listing, options.check_whole_block);
  header.n_points = text.line.n_points;
  header.frequency = text.line.frequency;
  header.channels = std::move(text.channels);
  rows_without_channels = header.channels.empty() ? header.n_points : 0;
}

// Rounds up, so a row that a raw read has begun still counts. With 3 channels a row is 12 bytes,
// and 28 bytes left give (28 + 11) / 12 = 3 rows.
std::int32_t data_reader::impl::rows_left() const {
  if (header.channels.empty()) return rows_without_channels;
  std::uint64_t row = header.row_bytes();
  return std::int32_t((input.block_bytes_left() + row - 1) / row);
}

void data_reader::impl::need_row_boundary() const {
  if (!header.channels.empty() && input.block_bytes_left() % header.row_bytes() != 0)
    out_of_order("Rows are read from part way through a row.");
}

data_reader::data_reader(std::unique_ptr<impl> state) : impl_(std::move(state)) {}
data_reader::data_reader(data_reader&&) noexcept = default;
data_reader& data_reader::operator=(data_reader&&) noexcept = default;
data_reader::~data_reader() = default;

data_reader data_reader::impl::open(const std::string& path, const read_options& options,
                                    file_system& fs) {
  return reporting_as_error([&] {
    // Without the option, "-" goes on to be opened as a file of that name.
    if (options.dash_is_standard_input && path == "-")
      return from_descriptor(STDIN_FILENO, path, options);
    return data_reader(
        std::make_unique<impl>(std::make_unique<file_source>(path, fs), path, options));
  });
}

data_reader data_reader::open(const std::string& path, const read_options& options) {
  return impl::open(path, options, system_file_system());
}

data_reader data_reader::from_descriptor(int fd, const std::string& name,
                                         const read_options& options) {
  return reporting_as_error([&] {
    return data_reader(
        std::make_unique<impl>(std::make_unique<file_source>(fd, name), name, options));
  });
}

data_reader data_reader::from_memory(std::span<const std::byte> bytes, const std::string& name,
                                     const read_options& options) {
  return reporting_as_error([&] {
    return data_reader(
        std::make_unique<impl>(std::make_unique<memory_source>(bytes), name, options));
  });
}

const recording_header& data_reader::header() const {
  return impl_->header;
}

const std::string& data_reader::name() const {
  return impl_->input.name();
}

std::int32_t data_reader::rows_left() const {
  return impl_->rows_left();
}

bool data_reader::block_checked() const {
  return impl_->input.block_size_checked();
}

std::uint64_t data_reader::block_offset() const {
  return impl_->input.text_bytes();
}

std::optional<std::uint64_t> data_reader::input_size() const {
  return impl_->input_size;
}

std::size_t data_reader::read_rows(std::span<float> values) {
  impl& state = *impl_;
  // Rows of nothing need no buffer, so they are all reported at once. The exchange leaves zero
  // behind, and a loop that reads until 0 ends on the next call.
  if (state.header.channels.empty())
    return std::size_t(std::exchange(state.rows_without_channels, 0));
  state.need_row_boundary();
  const std::size_t n_channels = state.header.channels.size();
  // Only whole rows are read: a buffer of 10 floats takes 3 rows of 3 channels, and its last float
  // is left alone.
  std::size_t rows = std::min(values.size() / n_channels, std::size_t(state.rows_left()));
  // Returning 0 here would look like the end of the recording.
  if (rows == 0 && state.rows_left() > 0) out_of_order("The buffer holds less than one row.");
  reporting_as_error([&] { state.input.read_values(values.first(rows * n_channels)); });
  return rows;
}

std::size_t data_reader::read_raw(std::span<std::byte> bytes) {
  reader& input = impl_->input;
  std::size_t n = std::size_t(std::min<std::uint64_t>(bytes.size(), input.block_bytes_left()));
  reporting_as_error([&] { input.read_raw(bytes.first(n)); });
  return n;
}

std::int32_t data_reader::skip_rows(std::int64_t rows) {
  impl& state = *impl_;
  if (rows < 0) out_of_order("A negative number of rows is skipped.");
  // Asking for more than is left skips to the end, and the result tells how many rows that was.
  // The minimum is taken in 64 bits, so the narrowing loses nothing.
  auto n = std::int32_t(std::min<std::int64_t>(rows, state.rows_left()));
  if (state.header.channels.empty()) {
    state.rows_without_channels -= n;
    return n;
  }
  state.need_row_boundary();
  reporting_as_error([&] { state.input.skip_raw(std::uint64_t(n) * state.header.row_bytes()); });
  return n;
}

namespace {

// The rest of the reader as a record; the channel texts are moved out of its header when the
// reader is not the caller's, and copied otherwise.
std::unique_ptr<CHANLOG_DATA> record_from(data_reader::impl& state, bool take_channels) {
  return reporting_as_error([&] {
    if (state.rows_left() != state.header.n_points)
      out_of_order("A record is read from a reader that has read rows already.");
    auto record = new_record();
    record->filename = state.input.name();
    record->n_channels = state.header.n_channels();
    record->n_points = state.header.n_points;
    record->total_n_numbers = std::int32_t(state.header.n_values());
    record->frequency = state.header.frequency;
    record->names.reserve(state.header.channels.size());
    record->units.reserve(state.header.channels.size());
    for (auto& c : state.header.channels) {
      record->names.push_back(take_channels ? std::move(c.name) : c.name);
      record->units.push_back(take_channels ? std::move(c.unit) : c.unit);
    }
    std::int32_t total = record->total_n_numbers;
    if (total > 0) {
      // Where the block's size was checked against the input, the header's count can be relied on
      // and one allocation is enough.
      if (state.input.block_size_checked()) {
        record->data = allocate_samples(total);
        state.input.read_values(std::span(record->data.data(), record->data.size()));
      } else {
        record->data = read_growing(state.input, total);
      }
    }
    // Marks the rows of a recording without channels as read; with channels the counter is zero
    // already.
    state.rows_without_channels = 0;
    return record;
  });
}

}  // namespace

std::unique_ptr<CHANLOG_DATA> read_record(const std::string& path, const read_options& options) {
  auto input = data_reader::open(path, options);
  // The reader is local and ends with this call, so its channel texts can be moved out.
  return record_from(data_reader::impl::of(input), true);
}

std::unique_ptr<CHANLOG_DATA> read_record(data_reader& from) {
  return record_from(data_reader::impl::of(from), false);
}

}  // namespace chanlog
