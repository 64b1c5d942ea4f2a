// EDF and BDF through EDFlib, below the format that chanlog export and import see: the choices
// an export makes before EDFlib is called (the data-record duration, each channel's physical
// range as the 8 characters of the header hold it, the rounding of samples to the digital
// range), a reader that checks what the fixed part of a header says before EDFlib reads it, and
// the handles of EDFlib, closed whatever happens.
//
// EDFlib opens files by path, with its own FILE*. The program hands it the descriptors it already
// has, as /proc/self/fd/N: the temporary file beside the target, or an unnamed scratch file, so
// that a file is still written complete or not at all, and what came through a pipe is read.
#pragma once

#include <edflib.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace chanlog::cli::edf {

// The path under which a process's own descriptor opens again.
std::string descriptor_path(int fd);

// EDF holds 16-bit samples, BDF 24-bit; every export uses the whole digital range.
struct sample_form {
  bool bdf;
  std::int32_t digital_min, digital_max;
  int bytes;
  const char* name;  // "EDF", "BDF"
};
inline constexpr sample_form edf_form{false, -32768, 32767, 2, "EDF"};
inline constexpr sample_form bdf_form{true, -8388608, 8388607, 3, "BDF"};

// Signals EDFlib writes besides the one of annotations that every EDF+ file has.
inline constexpr std::size_t max_signals = EDFLIB_MAXSIGNALS - 1;
// The bytes of annotations EDFlib adds to each data record.
inline constexpr std::size_t annotation_bytes = 114;
// Records are held whole before EDFlib writes them; this bounds them well below EDFlib's own
// limit (10 MB for EDF, 15 for BDF) and keeps memory flat.
inline constexpr std::size_t max_record_bytes = std::size_t{4} << 20;
// The record counts and sample counts of a header are 8 characters.
inline constexpr std::int64_t max_field_number = 99999999;

// The text EDFlib puts in an 8-character header field for `value`: it truncates, digit by digit,
// rather than rounding, so that a double just below 0.3 may come out as 0.299999.
std::string edflib_text(double value);

// How the samples are cut into data records.
struct record_plan {
  std::int32_t samples = 0;         // of each channel in a record
  std::int32_t duration_units = 0;  // of 10 microseconds, as edf_set_datarecord_duration takes
  std::int64_t records = 0;
  std::string duration_text;  // as the header gives it, in seconds
};

// The record duration of at least 1 s (else the longest below it) that holds a whole number of
// samples at `rate`, says the rate exactly (the float a reader computes from the samples and the
// duration is `rate`), cuts `points` into whole records and keeps a record of `channels`
// channels within max_record_bytes; nothing when there is none.
std::optional<record_plan> choose_records(float rate, std::int64_t points, std::size_t channels,
                                          const sample_form& form);

// A channel's physical range as the header holds it: decimal text of at most 8 characters that
// EDFlib writes as given, its value, and the double to hand EDFlib for it.
struct range_end {
  std::string text;
  double value = 0;   // what the text reads as
  double edflib = 0;  // what EDFlib is given, so that it writes `text`
};
struct physical_range {
  range_end min, max;
};
// The narrowest range of 8-character decimals that holds [lowest, highest] (finite, lowest <=
// highest) with min < max; nothing when one end needs more than 8 characters.
std::optional<physical_range> choose_range(double lowest, double highest);

// Rounds samples of a range to the nearest digital value.
class quantiser {
 public:
  quantiser(const physical_range& range, const sample_form& form);
  double step() const { return step_; }
  double low() const { return low_; }
  double inverse() const { return inverse_; }
  std::int32_t digital_min() const { return digital_min_; }
  std::int32_t digital_max() const { return digital_max_; }
  // The digital value nearest `value`, and in `error` how far from it it is, in steps.
  std::int32_t digital(double value, double& error) const {
    double x = (value - low_) * inverse_ + double(digital_min_);
    // To the nearest whole number (ties to even) by adding and taking away 1.5 * 2^52, which
    // leaves no fraction bits: some ten times faster than a call of nearbyint without SSE4.1.
    constexpr double shifter = 6755399441055744.0;
    double rounded = (x + shifter) - shifter;
    rounded = std::min(std::max(rounded, double(digital_min_)), double(digital_max_));
    error = std::fabs(x - rounded);
    return std::int32_t(rounded);
  }

 private:
  double low_, step_, inverse_;
  std::int32_t digital_min_, digital_max_;
};

// The rounding of quantiser, over whole rows of several channels at once: the block is taken as
// a flat run of values against a table of each lane's figures, a whole number of rows long, so
// that the loop runs in vector registers (quantiser::digital gives the same values).
class row_quantiser {
 public:
  // `channels` in the order of a row's values; non-finite samples become `replacement`.
  row_quantiser(const std::vector<quantiser>& channels, double replacement);
  // The rows one call of round takes at most.
  std::size_t group_rows() const { return rows_; }
  // Rounds `values`, whole rows and at most group_rows() of them, into `digital`, row by row.
  void round(std::span<const float> values, std::span<std::int32_t> digital);
  // The largest error of channel `c` so far, in steps.
  double largest_error(std::size_t c) const;

 private:
  std::size_t width_, rows_;
  std::vector<double> low_, inverse_, worst_;
  std::vector<float> padded_;
  double digital_min_, digital_max_, replacement_;
};

// The fixed part of a header, checked before EDFlib reads the file, so that a file cut short or
// a field out of its range is refused with what is wrong rather than with EDFlib's error code.
struct header_facts {
  bool bdf = false;
  std::int64_t header_bytes = 0, records = 0, signals = 0;
  std::uint64_t record_bytes = 0;
};
// Checks the first bytes of a file of `size` bytes (`read_at` gives more of them); throws
// chanlog::error naming `name` and the field.
header_facts check_header(
    std::uint64_t size, const std::string& name,
    const std::function<std::size_t(std::uint64_t, std::span<std::byte>)>& read_at);

// The same for the whole file open as `fd`, which it reads by offset (its own offset unmoved).
header_facts check_header_of(int fd, const std::string& name);

// Whether `head` begins as an EDF ("0" and seven spaces) or a BDF (0xFF "BIOSEMI") file does.
inline std::optional<sample_form> form_of(std::span<const std::byte> head) {
  auto starts = [&](std::string_view text) {
    return head.size() >= text.size() && std::memcmp(head.data(), text.data(), text.size()) == 0;
  };
  if (starts("0       ")) return edf_form;
  if (starts("\xff"
             "BIOSEMI"))
    return bdf_form;
  return std::nullopt;
}

// Where the signals EDFlib reads lie in the data records, found from the header itself, so that
// import reads whole records at once where EDFlib reads a sample at a time.
struct record_layout {
  std::uint64_t header_bytes = 0, record_bytes = 0;
  std::vector<std::uint64_t> offsets;  // of each of EDFlib's signals in a record, in bytes
};

// Physical values from `samples` digital values of `bytes` each (2, or 3 for BDF) at `from`,
// little-endian, as float(bitvalue * (offset + digital)), into every `stride`th float of `to`.
void decode_signal(const std::byte* from, std::size_t samples, int bytes, double bitvalue,
                   double offset, float* to, std::size_t stride);

struct annotation {
  double onset = 0;                // seconds from the start
  std::optional<double> duration;  // seconds
  std::string text;
};

// A file opened for reading by EDFlib, closed with the object.
class reader {
 public:
  // `path` is what EDFlib opens; `name` is how messages name it. Throws chanlog::error.
  reader(const std::string& path, const std::string& name);
  ~reader();
  reader(const reader&) = delete;
  reader& operator=(const reader&) = delete;

  const edf_hdr_struct& header() const { return *header_; }
  // "EDF", "EDF+", "BDF" or "BDF+".
  std::string kind() const;
  int signals() const { return header_->edfsignals; }
  const edf_param_struct& signal(int s) const { return header_->signalparam[s]; }
  // Samples a second of signal `s`.
  double rate(int s) const;
  std::vector<annotation> annotations() const;
  // Reads `values.size()` samples of signal `s` from where it stands, as digital values; fewer
  // only at the end. Throws.
  std::size_t read_digital(int s, std::span<int> values);
  const std::string& name() const { return name_; }
  // The layout of the records of the file open as `fd`, which `facts` describes; nothing where
  // the header and EDFlib do not agree on which signals there are and what each record holds.
  std::optional<record_layout> layout(int fd, const header_facts& facts) const;

 private:
  std::unique_ptr<edf_hdr_struct> header_;
  std::string name_;
  int handle_ = -1;
};

// A file opened for writing by EDFlib, closed with the object.
class writer {
 public:
  writer(const std::string& path, const sample_form& form, int signals, const std::string& name);
  ~writer();
  writer(const writer&) = delete;
  writer& operator=(const writer&) = delete;
  int handle() const { return handle_; }
  // Throws naming what EDFlib refused.
  void check(int status, std::string_view what) const;
  // Finishes the file; throws when EDFlib could not.
  void close();

 private:
  std::string name_;
  int handle_ = -1;
};

}  // namespace chanlog::cli::edf
