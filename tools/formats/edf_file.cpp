/*
 * Carries recordings to and from EDF and BDF through EDFlib, whose limits shape most of it. For
 * writing, choose_records and choose_range pick a record length and physical ranges whose text
 * EDFlib writes digit for digit, the quantisers turn floats into digital integers over such a
 * range, and writer holds the EDFlib handle. For reading, check_header tests the raw header
 * against the file's size, reader opens the file through EDFlib, and reader::layout finds where
 * each signal lies in a record, for decode_signal to work on the bytes. layout needs the facts
 * check_header gave for the same file.
 */
#include "formats/edf_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include "chanlog/error.h"
#include "program/number_text.h"

namespace chanlog::cli::edf {
namespace {

constexpr std::int64_t units_per_second = 100000;  // of edf_set_datarecord_duration
constexpr int max_decimals = 7;

std::string digits(std::uint64_t value) {
  char text[24];
  auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return {text, end};
}

// `count` / 10^decimals as the shortest decimal text: "-0.00123", "12.5", "3".
std::string decimal_text(std::int64_t count, int decimals) {
  std::uint64_t magnitude = count < 0 ? std::uint64_t(-count) : std::uint64_t(count);
  std::uint64_t scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  std::string text = count < 0 ? "-" : "";
  text += digits(magnitude / scale);
  std::uint64_t fraction = magnitude % scale;
  if (fraction == 0) return text;
  std::string tail = digits(fraction);
  // Leading zeros of the fraction are lost in the division: -123 with 5 decimals leaves 123,
  // padded to "00123" for "-0.00123". The fraction is not 0 here, so dropping trailing zeros stops
  // at a digit.
  tail.insert(0, std::size_t(decimals) - tail.size(), '0');
  while (tail.back() == '0') tail.pop_back();
  return text + "." + tail;
}

// The whole text must be one number: an empty field or anything left over gives nullopt. NaN can
// come through, so callers compare in a way that NaN fails.
std::optional<double> parse_double(std::string_view text) {
  double value = 0;
  auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failure != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A double that EDFlib writes as `text`: the nearest one, or one a few steps away from zero,
// since EDFlib truncates.
std::optional<range_end> end_of(const std::string& text) {
  auto value = parse_double(text);
  if (!value) return std::nullopt;
  double given = *value;
  // 2.3 shows why: its nearest double lies just below it, so truncation gives "2.299999", while
  // the next double up gives "2.3". The text's own value is kept beside the one to hand over,
  // because a reader of the header sees only the text.
  for (int step = 0; step < 16; ++step) {
    if (edflib_text(given) == text) return range_end{text, *value, given};
    given = std::nextafter(given, *value < 0 ? -HUGE_VAL : HUGE_VAL);
  }
  return std::nullopt;
}

// A view into `bytes`, so it lives no longer than they do. The caller makes sure that `at` +
// `length` lies within them; nothing here checks it.
std::string_view field(std::span<const std::byte> bytes, std::size_t at, std::size_t length) {
  auto chars = reinterpret_cast<const char*>(bytes.data());
  std::string_view text(chars + at, length);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.remove_suffix(1);
  return text;
}

std::optional<std::int64_t> integer_field(std::string_view text) {
  std::int64_t value = 0;
  // from_chars takes a minus sign but no plus, so the plus goes first. A text that was only "+" is
  // empty afterwards and is refused below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || failure != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

[[noreturn]] void refuse(const std::string& name, const std::string& what) {
  throw error(name + ": " + what, error_kind::bad_file);
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  // A damaged header can hold any byte, so whatever is not printable ASCII becomes '?' and the
  // message stays on one line.
  for (char c : text) out += (c >= 32 && c < 127) ? c : '?';
  return out + "\"";
}

}  // namespace

// Lets a library that takes only paths open a file already held as a descriptor. The path is good
// only in this process and while `fd` stays open.
std::string descriptor_path(int fd) {
  return "/proc/self/fd/" + digits(std::uint64_t(fd));
}

std::string edflib_text(double value) {
  // EDFlib's own digits: the integer part, then nine decimals of what is left, each cut off
  // rather than rounded, trailing zeros dropped, all of it cut to the field's 8 characters.
  auto whole = std::int64_t(value);
  double rest = value - double(whole);
  // The sign comes from the value and not from `whole`, which is 0 for -0.5 and would lose it.
  std::string text = value < 0 ? "-" : "";
  text += digits(std::uint64_t(whole < 0 ? -whole : whole));
  auto fraction = std::int64_t(rest * 1e9);
  if (fraction != 0) {
    std::string tail = digits(std::uint64_t(fraction < 0 ? -fraction : fraction));
    tail.insert(0, 9 - std::min<std::size_t>(tail.size(), 9), '0');
    while (tail.back() == '0') tail.pop_back();
    text += "." + tail;
  }
  // The sign and the point count among the 8 characters: -1234.5678 becomes "-1234.56".
  return text.substr(0, 8);
}

// Tries record lengths from one second up to a minute, then from just under a second down to 1 ms,
// and takes the first that fits, so the order of the loops decides. 1000 points at rate 500 give 2
// records of 500 samples and 1 s; 750 points do not divide by 500, and the search goes on to one
// record of 750 samples and 1.5 s.
std::optional<record_plan> choose_records(float rate, std::int64_t points, std::size_t channels,
                                          const sample_form& form) {
  if (!(rate > 0) || !std::isfinite(rate) || channels == 0) return std::nullopt;
  auto fits = [&](std::int64_t units) -> std::optional<record_plan> {
    double exact = double(rate) * double(units) / double(units_per_second);
    // Turned away before rounding, so that llround never gets a number too large for its result.
    if (exact > double(max_field_number) + 1) return std::nullopt;
    std::int64_t samples = std::llround(exact);
    if (samples < 1 || samples > max_field_number) return std::nullopt;
    // What a reader computes: the samples over the duration, in 100 ns as EDFlib keeps it.
    if (float(double(samples) * 1e7 / double(units * 100)) != rate) return std::nullopt;
    // Records are written whole, so the points must fill the last one exactly; a length that
    // leaves a remainder is passed over.
    if (points % samples != 0 || points / samples > max_field_number) return std::nullopt;
    if (std::uint64_t(samples) * channels * std::uint64_t(form.bytes) + annotation_bytes >
        max_record_bytes)
      return std::nullopt;
    std::string text = decimal_text(units, 5);
    // The duration must reach the header undamaged. 2.3 s is passed over, since EDFlib would write
    // it as "2.299999" and a reader would compute another rate.
    if (units != units_per_second && edflib_text(double(units * 100) / 1e7) != text)
      return std::nullopt;
    return record_plan{std::int32_t(samples), std::int32_t(units), points / samples, text};
  };
  // EDFlib takes 1 ms to 60 s in steps of 10 microseconds.
  constexpr std::int64_t shortest = 100, longest = 60 * units_per_second;
  for (std::int64_t units = units_per_second; units <= longest; ++units)
    if (auto plan = fits(units)) return plan;
  for (std::int64_t units = units_per_second - 1; units >= shortest; --units)
    if (auto plan = fits(units)) return plan;
  return std::nullopt;
}

// Finds the finest decimal range around the values whose ends both fit the header's 8 characters,
// rounding outwards so that no value falls outside. For 0 to 3.1415927 the seventh decimal gives
// "3.1415928", 9 characters; six decimals give "3.141593", which fits. Values that need more than
// 8 characters even as whole numbers give nullopt.
std::optional<physical_range> choose_range(double lowest, double highest) {
  double scale = 1e7;
  for (int decimals = max_decimals; decimals >= 0; --decimals, scale /= 10) {
    // A float times a power of ten below 2^24 is exact in a double, so these bounds are too.
    double low = std::floor(lowest * scale), high = std::ceil(highest * scale);
    // Keeps the casts to 64 bits in range. Written as a negation so that NaN is passed over too;
    // NaN or infinite ends fail at every scale and end in nullopt.
    if (!(std::fabs(low) < 1e17 && std::fabs(high) < 1e17)) continue;
    auto low_count = std::int64_t(low), high_count = std::int64_t(high);
    // A constant signal would give a range of no width, and the quantiser divides by the step. For
    // a constant 5 the range becomes 5 to 5.000001.
    if (high_count == low_count) ++high_count;
    std::string low_text = decimal_text(low_count, decimals);
    std::string high_text = decimal_text(high_count, decimals);
    if (low_text.size() > 8 || high_text.size() > 8) continue;
    auto min = end_of(low_text), max = end_of(high_text);
    if (min && max && min->value < max->value) return physical_range{*min, *max};
  }
  return std::nullopt;
}

// Scales by the values the header text reads back as, not by those handed to EDFlib, so that a
// reader undoes exactly this scale. A range of -1 to 1 over digital -100 to 100 has a step of
// 0.01. inverse_ is computed from step_, so step_ must stay declared before it.
quantiser::quantiser(const physical_range& range, const sample_form& form)
    : low_(range.min.value),
      step_((range.max.value - range.min.value) / double(form.digital_max - form.digital_min)),
      inverse_(1 / step_),
      digital_min_(form.digital_min),
      digital_max_(form.digital_max) {}

namespace {

// Lanes of the rounding loop taken together: eight doubles fill two AVX2 registers, and a table
// of lanes is a whole number of rows and of these.
constexpr std::size_t lane_group = 8;

// Without AVX2 the loop runs two doubles at a time; the machine the program runs on picks the
// version. Neither contracts the arithmetic, so that both give quantiser::digital's values.
#if defined(__x86_64__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define CHANLOG_EDF_CLONES __attribute__((target_clones("avx2", "default")))
#endif
#endif
#ifndef CHANLOG_EDF_CLONES
#define CHANLOG_EDF_CLONES
#endif

// `count` values (a multiple of lane_group) against the lanes' tables from the first lane.
CHANLOG_EDF_CLONES void round_lanes(const float* __restrict in, std::size_t count,
                                    const double* __restrict low, const double* __restrict inverse,
                                    double digital_min, double digital_max, double replacement,
                                    std::int32_t* __restrict out, double* __restrict worst) {
  constexpr double shifter = 6755399441055744.0;  // as in quantiser::digital
  constexpr double largest_finite = std::numeric_limits<double>::max();
  for (std::size_t k = 0; k < count; k += lane_group) {
    double x[lane_group], rounded[lane_group];
    for (std::size_t j = 0; j < lane_group; ++j) {
      double v = in[k + j];
      // NaN fails the comparison as the infinities do, and all of them become the replacement,
      // which is then scaled, clamped and measured like any other value.
      v = std::fabs(v) <= largest_finite ? v : replacement;
      x[j] = (v - low[k + j]) * inverse[k + j] + digital_min;
    }
    for (std::size_t j = 0; j < lane_group; ++j) {
      // Adding 1.5 * 2^52 leaves a double no room for a fraction, so the sum is rounded to a whole
      // number, ties to even: 2.5 gives 2 and 3.5 gives 4. Compiler options that let arithmetic be
      // reordered would cancel the two steps and the rounding with them.
      double r = (x[j] + shifter) - shifter;
      rounded[j] = std::min(std::max(r, digital_min), digital_max);
    }
    for (std::size_t j = 0; j < lane_group; ++j) {
      // The error is in digital steps: up to 0.5 from rounding, more where a value was clamped.
      // With a digital maximum of 32767, a value scaled to 32769.2 counts as 2.2.
      worst[k + j] = std::max(worst[k + j], std::fabs(x[j] - rounded[j]));
      out[k + j] = std::int32_t(rounded[j]);
    }
  }
}

}  // namespace

// Lays the channels' scales out lane by lane, repeated over whole rows, so that the loop needs no
// channel index. Three channels get 8 * 85 = 680 rows, 2040 lanes; 300 channels get the least, 8
// rows. The digital limits come from the first channel, so all channels must share one sample
// form.
row_quantiser::row_quantiser(const std::vector<quantiser>& channels, double replacement)
    : width_(channels.size()),
      rows_(lane_group * std::max<std::size_t>(1, 256 / std::max<std::size_t>(width_, 1))),
      low_(width_ * rows_),
      inverse_(width_ * rows_),
      worst_(width_ * rows_, 0),
      padded_(lane_group),
      digital_min_(channels.empty() ? 0 : double(channels.front().digital_min())),
      digital_max_(channels.empty() ? 0 : double(channels.front().digital_max())),
      replacement_(replacement) {
  for (std::size_t k = 0; k < low_.size(); ++k) {
    low_[k] = channels[k % width_].low();
    inverse_[k] = channels[k % width_].inverse();
  }
}

// `values` starts at the first channel of a row and holds at most width_ * rows_ floats, since
// lane k of the tables serves value k. `digital` needs room for as many and must not overlap it.
void row_quantiser::round(std::span<const float> values, std::span<std::int32_t> digital) {
  const std::size_t whole = values.size() / lane_group * lane_group;
  round_lanes(values.data(), whole, low_.data(), inverse_.data(), digital_min_, digital_max_,
              replacement_, digital.data(), worst_.data());
  if (whole == values.size()) return;
  // The last lanes, padded, with errors of their own so that the padding counts for nothing.
  const std::size_t rest = values.size() - whole;
  std::fill(padded_.begin(), padded_.begin() + lane_group, 0.0f);
  std::copy(values.begin() + std::ptrdiff_t(whole), values.end(), padded_.begin());
  std::int32_t tail[lane_group];
  double errors[lane_group] = {};
  // Reads eight lanes of the tables even when fewer values are left. That stays inside them,
  // because their length is a multiple of eight.
  round_lanes(padded_.data(), lane_group, low_.data() + whole, inverse_.data() + whole,
              digital_min_, digital_max_, replacement_, tail, errors);
  for (std::size_t j = 0; j < rest; ++j) {
    digital[whole + j] = tail[j];
    worst_[whole + j] = std::max(worst_[whole + j], errors[j]);
  }
}

// Covers every call of round so far, in digital steps, as nothing here sets worst_ back. Channel c
// owns each width_-th lane from c on.
double row_quantiser::largest_error(std::size_t c) const {
  double largest = 0;
  for (std::size_t k = c; k < worst_.size(); k += width_) largest = std::max(largest, worst_[k]);
  return largest;
}

// Each check makes the next one possible: the number of signals bounds the header's size, that
// size bounds what is read, and the samples of each signal give the record size that the file's
// length is held against. `read_at` returns fewer bytes than asked where the input ends.
header_facts check_header(
    std::uint64_t size, const std::string& name,
    const std::function<std::size_t(std::uint64_t, std::span<std::byte>)>& read_at) {
  std::vector<std::byte> fixed(256);
  if (size < fixed.size() || read_at(0, fixed) < fixed.size())
    refuse(name, "cut short: " + number_text(std::int64_t(size)) +
                     " bytes, less than the 256 of the fixed part of an EDF or BDF header");
  auto form = form_of(fixed);
  if (!form)
    refuse(name, "no EDF or BDF file: its first 8 bytes are " + quoted(field(fixed, 0, 8)));
  header_facts facts;
  facts.bdf = form->bdf;
  auto signals = integer_field(field(fixed, 252, 4));
  if (!signals || *signals < 1 || *signals > EDFLIB_MAXSIGNALS)
    refuse(name, "its header gives " + quoted(field(fixed, 252, 4)) +
                     " as its number of signals, where EDFlib reads 1 to " +
                     number_text(std::int64_t{EDFLIB_MAXSIGNALS}));
  facts.signals = *signals;
  auto header_bytes = integer_field(field(fixed, 184, 8));
  if (!header_bytes || *header_bytes != 256 * (facts.signals + 1))
    refuse(name, "its header gives " + quoted(field(fixed, 184, 8)) +
                     " as its size, where the header of " + number_text(facts.signals) +
                     " signals takes " + number_text(256 * (facts.signals + 1)) + " bytes");
  facts.header_bytes = *header_bytes;
  auto records = integer_field(field(fixed, 236, 8));
  if (records && *records == -1)
    refuse(name, "its header gives -1 data records: its writer did not finish it");
  if (!records || *records < 0)
    refuse(name,
           "its header gives " + quoted(field(fixed, 236, 8)) + " as its number of data records");
  facts.records = *records;
  auto duration = parse_double(field(fixed, 244, 8));
  if (!duration || !(*duration >= 0))
    refuse(name, "its header gives " + quoted(field(fixed, 244, 8)) +
                     " as the duration of a data record");
  // Must come before the subtraction further down, which would wrap round in unsigned arithmetic.
  if (size < std::uint64_t(facts.header_bytes))
    refuse(name, "cut short: its header of " + number_text(facts.header_bytes) +
                     " bytes ends after " + number_text(std::int64_t(size)));
  std::vector<std::byte> signal_part(std::size_t(facts.header_bytes - 256));
  if (read_at(256, signal_part) < signal_part.size()) refuse(name, "cut short in its header");
  const std::size_t count = std::size_t(facts.signals);
  // The header stores each field for all signals before the next field, so the sample counts
  // follow 216 bytes per signal. With 2 signals they start at byte 432 of this part, 8 bytes each.
  // reader::layout relies on the same sum.
  const std::size_t samples_at = count * (16 + 80 + 8 + 8 + 8 + 8 + 8 + 80);
  std::uint64_t record_bytes = 0;
  for (std::size_t s = 0; s < count; ++s) {
    auto samples = integer_field(field(signal_part, samples_at + 8 * s, 8));
    if (!samples || *samples < 1 || *samples > max_field_number)
      refuse(name, "its header gives " + quoted(field(signal_part, samples_at + 8 * s, 8)) +
                       " as the samples in a data record of signal " +
                       quoted(field(signal_part, 16 * s, 16)));
    record_bytes += std::uint64_t(*samples) * std::uint64_t(form->bytes);
  }
  std::uint64_t limit = std::uint64_t(form->bdf ? 15 : 10) << 20;
  if (record_bytes > limit)
    refuse(name, "its data records are " + number_text(std::int64_t(record_bytes)) +
                     " bytes each, more than the " + number_text(std::int64_t(limit)) +
                     " EDFlib reads");
  facts.record_bytes = record_bytes;
  std::uint64_t after_header = size - std::uint64_t(facts.header_bytes);
  // record_bytes is at least 2 here, as every signal has a sample. Dividing rounds down, so a last
  // record short of one byte is refused, while bytes beyond the last record are let through.
  if (after_header / record_bytes < std::uint64_t(facts.records))
    refuse(name, "cut short: its header gives " + number_text(facts.records) + " data records of " +
                     number_text(std::int64_t(record_bytes)) + " bytes, and " +
                     number_text(std::int64_t(after_header)) + " bytes follow the header");
  return facts;
}

reader::reader(const std::string& path, const std::string& name)
    : header_(std::make_unique<edf_hdr_struct>()), name_(name) {
  // Cleared first so that a value left by an earlier call is not reported as the reason for this
  // failure, and saved before building a message can change it.
  errno = 0;
  if (edfopen_file_readonly(path.c_str(), header_.get(), EDFLIB_READ_ALL_ANNOTATIONS) == 0) {
    handle_ = header_->handle;
    return;
  }
  int saved = errno;
  // When opening fails, EDFlib leaves its error code in filetype, the field that otherwise holds
  // the kind of file.
  switch (header_->filetype) {
    case EDFLIB_MALLOC_ERROR:
      throw error("Out of memory reading " + name + ".", error_kind::out_of_memory);
    case EDFLIB_NO_SUCH_FILE_OR_DIRECTORY:
      throw error("Couldn't open " + name + " file for read.", error_kind::system, saved);
    case EDFLIB_FILE_READ_ERROR:
      throw error("Couldn't read " + name + " file.", error_kind::system, saved);
    case EDFLIB_FILE_IS_DISCONTINUOUS:
      refuse(name,
             "EDF+D or BDF+D, with gaps between its data records, which EDFlib does not read");
    case EDFLIB_FILE_CONTAINS_FORMAT_ERRORS:
      refuse(name, "EDFlib finds its header or its annotations out of the format");
    default:
      refuse(name, "EDFlib does not read it (error " +
                       number_text(std::int64_t{header_->filetype}) + ")");
  }
}

reader::~reader() {
  if (handle_ >= 0) edfclose_file(handle_);
}

std::string reader::kind() const {
  switch (header_->filetype) {
    case EDFLIB_FILETYPE_EDF:
      return "EDF";
    case EDFLIB_FILETYPE_EDFPLUS:
      return "EDF+";
    case EDFLIB_FILETYPE_BDF:
      return "BDF";
    default:
      return "BDF+";
  }
}

// EDFlib keeps the duration in units of 100 ns: 500 samples over 10000000 units are 500 a second.
// choose_records tests its plans with the same formula.
double reader::rate(int s) const {
  return double(header_->signalparam[s].smp_in_datarecord) * 1e7 /
         double(header_->datarecord_duration);
}

std::vector<annotation> reader::annotations() const {
  std::vector<annotation> list;
  for (long long i = 0; i < header_->annotations_in_file; ++i) {
    edf_annotation_struct a;
    if (edf_get_annotation(handle_, int(i), &a) != 0) break;
    annotation out{.onset = double(a.onset) / 1e7, .duration = std::nullopt, .text = a.annotation};
    // A negative duration means that the annotation gives none, which is not the same as a
    // duration of 0.
    if (a.duration_l >= 0) out.duration = double(a.duration_l) / 1e7;
    list.push_back(std::move(out));
  }
  return list;
}

// Goes on from where EDFlib stands in signal `s`, in pieces because its count is an int. A short
// piece means the signal has ended, so a result below values.size() is the end and not an error.
std::size_t reader::read_digital(int s, std::span<int> values) {
  std::size_t done = 0;
  while (done < values.size()) {
    std::size_t n = std::min<std::size_t>(values.size() - done, 1 << 30);
    int got = edfread_digital_samples(handle_, s, int(n), values.data() + done);
    if (got < 0) throw error("Couldn't read " + name_ + " file.", error_kind::bad_file);
    done += std::size_t(got);
    if (std::size_t(got) < n) break;
  }
  return done;
}

writer::writer(const std::string& path, const sample_form& form, int signals,
               const std::string& name)
    : name_(name) {
  errno = 0;
  handle_ = edfopen_file_writeonly(
      path.c_str(), form.bdf ? EDFLIB_FILETYPE_BDFPLUS : EDFLIB_FILETYPE_EDFPLUS, signals);
  if (handle_ == EDFLIB_MALLOC_ERROR)
    throw error("Out of memory writing " + name + ".", error_kind::out_of_memory);
  if (handle_ == EDFLIB_NO_SUCH_FILE_OR_DIRECTORY)
    throw error("Couldn't open " + name + " file for write.", error_kind::system, errno);
  if (handle_ < 0)
    throw error(
        "EDFlib refused to start " + name + " (error " + number_text(std::int64_t{handle_}) + ")",
        error_kind::invalid_argument);
}

writer::~writer() {
  // A destructor cannot report a failed close, so what it returns is dropped; call close() to
  // learn whether the file was written.
  if (handle_ >= 0) edfclose_file(handle_);
}

// errno tells a failed write from a refused argument, so it has to be cleared before the EDFlib
// call whose status is passed here.
void writer::check(int status, std::string_view what) const {
  if (status == 0) return;
  if (status == -1 && errno != 0)
    throw error("Couldn't write " + name_ + " file.", error_kind::system, errno);
  throw error("EDFlib refused " + std::string(what) + " of " + name_ + " (error " +
                  number_text(std::int64_t{status}) + ")",
              error_kind::invalid_argument);
}

void writer::close() {
  int handle = handle_;
  // Given up before closing, so that the destructor does not close the handle again when this
  // throws.
  handle_ = -1;
  errno = 0;
  if (edfclose_file(handle) != 0)
    throw error("Couldn't write " + name_ + " file.", error_kind::system, errno);
}

// Reads the signal headers again and compares them with what EDFlib made of them. Any disagreement
// gives nullopt rather than offsets that might point at another signal's samples.
std::optional<record_layout> reader::layout(int fd, const header_facts& facts) const {
  const std::size_t count = std::size_t(facts.signals);
  std::vector<char> part(count * 256);
  if (::pread(fd, part.data(), part.size(), 256) != ssize_t(part.size())) return std::nullopt;
  auto trimmed = [](std::string_view text) {
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    return text;
  };
  const bool plus =
      header_->filetype == EDFLIB_FILETYPE_EDFPLUS || header_->filetype == EDFLIB_FILETYPE_BDFPLUS;
  const std::string_view annotations = facts.bdf ? "BDF Annotations" : "EDF Annotations";
  const std::size_t samples_at = count * (16 + 80 + 8 + 8 + 8 + 8 + 8 + 80);
  const std::uint64_t bytes = facts.bdf ? 3 : 2;
  record_layout layout{std::uint64_t(facts.header_bytes), facts.record_bytes, {}};
  std::uint64_t at = 0;
  for (std::size_t h = 0; h < count; ++h) {
    std::string_view label = trimmed(std::string_view(part.data() + 16 * h, 16));
    auto samples = integer_field(trimmed(std::string_view(part.data() + samples_at + 8 * h, 8)));
    if (!samples) return std::nullopt;
    // EDFlib leaves annotation signals out of its numbering, so `s` can lag behind `h`. Their
    // bytes still count: in an EDF+ file with signals of 500, 60 (annotations) and 500 samples,
    // the offsets are 0 and 1120.
    if (!(plus && label == annotations)) {
      const int s = int(layout.offsets.size());
      if (s >= signals() || signal(s).smp_in_datarecord != *samples ||
          trimmed(signal(s).label) != label)
        return std::nullopt;
      layout.offsets.push_back(at);
    }
    at += std::uint64_t(*samples) * bytes;
  }
  if (layout.offsets.size() != std::size_t(signals()) || at != facts.record_bytes ||
      header_->datarecords_in_file != facts.records)
    return std::nullopt;
  return layout;
}

// Writes every `stride`-th float, so that calls with neighbouring `to` build rows of channels. Any
// `bytes` other than 2 is read as 3. The arithmetic stays in double and is rounded to float once.
void decode_signal(const std::byte* from, std::size_t samples, int bytes, double bitvalue,
                   double offset, float* to, std::size_t stride) {
  const auto* b = reinterpret_cast<const unsigned char*>(from);
  if (bytes == 2) {
    for (std::size_t i = 0; i < samples; ++i) {
      // Low byte first: FE FF is 0xFFFE, which is -2; with a bitvalue of 0.5 and an offset of 10
      // it gives 4.
      auto digital = std::int16_t(std::uint16_t(b[2 * i] | (b[2 * i + 1] << 8)));
      to[i * stride] = float(bitvalue * (offset + double(digital)));
    }
  } else {
    for (std::size_t i = 0; i < samples; ++i) {
      std::uint32_t u = std::uint32_t(b[3 * i]) | (std::uint32_t(b[3 * i + 1]) << 8) |
                        (std::uint32_t(b[3 * i + 2]) << 16);
      // FF FF FF is moved up to 0xFFFFFF00, -256 as a signed number, and the shift back down
      // leaves -1.
      auto digital = std::int32_t(u << 8) >> 8;  // the sign of the 24th bit
      to[i * stride] = float(bitvalue * (offset + double(digital)));
    }
  }
}

header_facts check_header_of(int fd, const std::string& name) {
  struct stat status;
  if (::fstat(fd, &status) != 0)
    throw error("Couldn't read " + name + " file.", error_kind::system, errno);
  return check_header(std::uint64_t(status.st_size), name,
                      [fd, &name](std::uint64_t at, std::span<std::byte> bytes) {
                        // pread leaves the descriptor's position alone, so whoever shares it is
                        // not disturbed.
                        ssize_t n = ::pread(fd, bytes.data(), bytes.size(), off_t(at));
                        if (n < 0)
                          throw error("Couldn't read " + name + " file.", error_kind::system,
                                      errno);
                        return std::size_t(n);
                      });
}

}  // namespace chanlog::cli::edf
