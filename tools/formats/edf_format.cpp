// EDF+ and BDF+ through EDFlib (edf_file.h). Export takes each channel's physical range from a
// first pass over the samples (the figures chanlog stats gives), rounds every sample to the
// nearest of the whole digital range, and reports each channel's largest error, at most half a
// step; everything that could refuse the recording is checked before a byte is written. Import
// reads the signals of one rate, EDF, EDF+, BDF or BDF+, as floats of their physical values.
// This is the work, in the chanlog-edf module; the names, recognition and options, which the
// program holds without EDFlib, are in edf_front.cpp.
#include "formats/edf_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include "analysis/channel_stats.h"
#include "chanlog/data_writer.h"
#include "chanlog/sample_bytes.h"
#include "chanlog/scratch_file.h"
#include "formats/edf_file.h"
#include "modules/entries.h"
#include "program/blocks.h"
#include "program/channel_choice.h"
#include "program/number_text.h"
#include "program/output.h"
#include "program/progress.h"

namespace chanlog::cli {
namespace {

// Widths, in characters, of a signal's label and physical dimension fields in the header.
// fit_names holds every name and unit to them.
constexpr std::size_t label_room = 16, dimension_room = 8;

// `text` in at most `room` printable ASCII characters: each character beyond ASCII becomes one _.
std::string fitted(std::string_view text, std::size_t room) {
  // Works byte by byte: a UTF-8 lead byte gives the one _, and its continuation bytes give
  // nothing, so "µV" (C2 B5 56) becomes "_V". Spaces and control characters become _ as well. The
  // result is plain ASCII, so the cut at the end can't split a character. Two different texts can
  // come out equal, which fit_names has to settle.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80 && byte < 0xc0) continue;  // within a UTF-8 sequence already counted
    out += (byte >= 33 && byte < 127) ? char(byte) : '_';
  }
  return out.substr(0, std::min(out.size(), room));
}

// A pass over the chosen rows: the blocks, and the reader they come from where it is one of the
// pass's own (declared first, so that the blocks are done with it before it goes).
struct row_pass {
  // Null when the rows come from the scratch file. Otherwise the blocks read through a reference
  // to this reader, which stays at one address on the heap while the row_pass is moved about.
  std::shared_ptr<data_reader> input;
  std::unique_ptr<read_ahead> blocks;
};

// What export writes of each channel, and what it found.
struct channel_plan {
  std::string label, dimension;
  edf::physical_range range;
  double lowest = 0, highest = 0;  // of the finite samples
  std::int64_t non_finite = 0;
  // Stays 0 until write_file has rounded the last row; report turns it into the channel's unit by
  // multiplying by the step.
  double largest_error = 0;  // in steps
};

// Holds the options of one command as its base, so the methods read them as their own members. An
// object serves a single export or import.
class edf_format final : edf_choices {
 public:
  explicit edf_format(const edf_choices& choices) : edf_choices(choices) {}
  void export_recording(export_job& job);
  void import_recording(import_job& job);

 private:
  std::vector<channel_plan> plan_channels(const export_job& job, const edf::sample_form& form);
  // Writes the complete file through EDFlib to the file behind `fd`, which must be open to
  // reopening by its descriptor's path, for writing and then for reading. Fills in each channel's
  // largest_error, so report has to come after it.
  void write_file(export_job& job, const edf::sample_form& form, const edf::record_plan& records,
                  std::vector<channel_plan>& channels, int fd,
                  const std::function<row_pass()>& second_pass);
  void report(const export_job& job, const edf::sample_form& form, const edf::record_plan& records,
              const std::vector<channel_plan>& channels) const;
};

std::string channels_text(std::size_t n) {
  return number_text(std::int64_t(n)) + (n == 1 ? " channel" : " channels");
}

// Labels and dimensions as the header holds them: refused where they do not fit, or shortened
// under --shorten with a ~N that keeps labels apart.
void fit_names(std::vector<channel_plan>& plans, const recording_header& header,
               const std::string& name, const edf::sample_form& form, bool shorten) {
  auto refuse = [&](const std::string& why) {
    throw error(
        "Can't export " + name + " to " + form.name + ": " + why + " (--shorten makes it fit)",
        error_kind::invalid_argument);
  };
  // Labels already given out. Only the keys are looked up.
  std::map<std::string, std::size_t> taken;
  for (std::size_t c = 0; c < header.channels.size(); ++c) {
    const channel& ch = header.channels[c];
    std::string label = ch.name, dimension = ch.unit;
    // Without --shorten a name is written as it is or refused. The ASCII test comes before the
    // length test, so that the size in bytes quoted in the message is also the number of
    // characters.
    if (!shorten) {
      if (!printable(label))
        refuse("channel " + ch.name + "'s name is not ASCII, which " + form.name + " labels are");
      if (label.size() > label_room)
        refuse("channel " + ch.name + "'s name has " + number_text(std::int64_t(label.size())) +
               " characters, and a label holds 16");
      if (!printable(dimension))
        refuse("channel " + ch.name + "'s unit " + ch.unit + " is not ASCII");
      if (dimension.size() > dimension_room)
        refuse("channel " + ch.name + "'s unit " + ch.unit + " has " +
               number_text(std::int64_t(dimension.size())) +
               " characters, and a physical dimension holds 8");
      // emplace leaves an existing entry alone and says so through `fresh`, so one lookup both
      // finds a duplicate and records a new label.
      if (auto [at, fresh] = taken.emplace(label, c); !fresh)
        throw error(
            "Can't export " + name + " to " + form.name + ": two channels are named " + label,
            error_kind::invalid_argument);
    } else {
      label = fitted(label, label_room);
      dimension = fitted(dimension, dimension_room);
      // The label is cut again from the full name on each try, leaving room for the suffix, so it
      // never passes 16 characters. Two channels that start with "temperature_sensor" become
      // "temperature_sens" and "temperature_se~1"; from ~10 on, one more character of the name
      // goes.
      for (int n = 1; taken.count(label); ++n) {
        std::string suffix = "~" + std::to_string(n);
        label = fitted(ch.name, label_room - suffix.size()) + suffix;
      }
      taken.emplace(label, c);
    }
    // `plans` runs parallel to the header's channels and must already have an entry for each;
    // index c means the same channel in both from here to the report.
    plans[c].label = label;
    plans[c].dimension = dimension;
  }
}

// Gives the row, counted from 0 over the whole pass, of the channel's first NaN or infinity, and
// uses the pass up to there. With a width of 3 and channel 1 it looks at values 1, 4 and 7, and a
// NaN at 7 gives row 2. When there is none it gives the number of rows, so callers ask only when
// the first pass has counted one.
std::size_t first_non_finite(read_ahead& pass, std::size_t width, std::size_t channel) {
  std::size_t row = 0;
  for (auto values = pass.next_values(); !values.empty(); values = pass.next_values())
    for (std::size_t at = channel; at < values.size(); at += width, ++row)
      if (!std::isfinite(values[at])) return row;
  return row;
}

// The first pass over a file is shared out between threads, each reading its own part of the
// rows through a reader of its own, when each part has at least this many rows: one thread adds
// up the figures faster than it is handed the bytes.
constexpr std::size_t first_pass_parts = 3;
// Below this a part isn't worth a thread and a reader of its own; export_recording derives the
// number of parts from it.
constexpr std::size_t first_pass_part_rows = std::size_t{1} << 16;

// The figures of each chosen channel of the rows `job` exports from a file, in `parts` parts read
// at once: the same minimum, maximum and counts as one pass gives.
std::vector<channel_figures> figures_in_parts(const export_job& job, std::size_t parts) {
  // This is the width of the chosen channels, while the reader opened below sees all the channels
  // of the file; the block form narrows the one to the other.
  const std::size_t width = job.header.channels.size();
  const auto points = std::int64_t(job.header.n_points);
  // At least one row a block, even where a single row is larger than block_bytes.
  const std::size_t rows = std::max<std::size_t>(block_bytes / job.header.row_bytes(), 1);
  // Each thread writes only the slot of its own part in these two vectors, which are sized
  // beforehand, so no lock is needed.
  std::vector<std::vector<channel_figures>> found(parts);
  std::vector<std::exception_ptr> failures(parts);
  auto add_up = [&](std::size_t k) {
    // An exception that left a thread's function would end the program, so it is kept here and
    // thrown again by the calling thread.
    try {
      // One part's end is computed exactly as the next part's start, so the parts meet without a
      // gap or an overlap: 10 points in 3 parts give 0 to 3, 3 to 6 and 6 to 10. The products are
      // taken in 64 bits.
      const std::int64_t from = points * std::int64_t(k) / std::int64_t(parts),
                         to = points * std::int64_t(k + 1) / std::int64_t(parts);
      // Opening by name may reach another file than the one job.input holds. The headers are
      // compared because the column numbers, the first point and the number of points were all
      // worked out from the earlier one.
      data_reader input = data_reader::open(job.input_name);
      if (input.header() != job.input.header())
        throw error(job.input_name + " changed while it was exported", error_kind::bad_file);
      input.skip_rows(job.points.first + from);
      // An empty list of columns stands for all of them in file order; a list is passed only for a
      // real choice or reordering.
      block_form shape{.columns = all_in_order(job.columns, input.header().channels.size())
                                      ? std::vector<std::size_t>{}
                                      : job.columns,
                       .host_floats = false};
      read_ahead blocks(input, to - from, rows, std::move(shape));
      channel_stats stats(width);
      for (auto words = blocks.next(); !words.empty(); words = blocks.next()) stats.add(words);
      for (std::size_t c = 0; c < width; ++c) found[k].push_back(stats.figures(c));
    } catch (...) {
      failures[k] = std::current_exception();
    }
  };
  {
    // The calling thread takes part 0 itself, so only parts - 1 threads start. Leaving this scope
    // joins them, and `found` and `failures` may be read only after that.
    std::vector<std::jthread> helpers;
    for (std::size_t k = 1; k < parts; ++k) helpers.emplace_back(add_up, k);
    add_up(0);
  }
  // When several parts failed, the failure of the earliest part is the one reported.
  for (const auto& failure : failures)
    if (failure) std::rethrow_exception(failure);
  std::vector<channel_figures> figures(width);
  for (std::size_t c = 0; c < width; ++c) {
    channel_figures& f = figures[c];
    for (const auto& part : found) {
      const channel_figures& p = part[c];
      // A part without a finite sample has no minimum or maximum to offer, so only its counts are
      // added.
      if (p.count > 0) {
        f.min = f.count > 0 ? std::min(f.min, p.min) : p.min;
        f.max = f.count > 0 ? std::max(f.max, p.max) : p.max;
      }
      // The count must be added after the minimum and maximum are merged: f.count > 0 is what
      // tells them that an earlier part has already set f.min and f.max.
      f.count += p.count, f.nan += p.nan, f.infinite += p.infinite;
    }
  }
  return figures;
}

// Runs in a fixed order: the limits of the header and the record plan, which need no samples; the
// first pass for each channel's figures; the physical ranges; and only then the output, written
// from a second pass. A refusal therefore throws before start_output is called.
void edf_format::export_recording(export_job& job) {
  const recording_header& header = job.header;
  const std::string& name = job.input_name;
  const edf::sample_form& form = job.format == "bdf" ? edf::bdf_form : edf::edf_form;
  auto refuse = [&](const std::string& why) {
    throw error("Can't export " + name + " to " + form.name + ": " + why,
                error_kind::invalid_argument);
  };
  if (json_ && job.output_name() == "standard output")
    throw CLI::ValidationError("--json", "needs -o FILE: standard output carries the file");
  const std::size_t width = header.channels.size();
  // Later steps divide by the width, among them the progress count and the batch size in
  // write_file, so zero channels must stop here.
  if (width == 0) refuse("it has no channels");
  if (width > edf::max_signals)
    refuse("it has " + channels_text(width) + ", and EDFlib writes at most " +
           number_text(std::int64_t(edf::max_signals)));
  // The code and name share one header field with the sex and the birth date. A birth date takes
  // 11 characters (dd-MMM-yyyy) where a missing one takes a single X, hence 10 fewer for the other
  // two: 62 instead of 72.
  if (patient_code_.size() + patient_name_.size() > (birthdate_.empty() ? 72u : 62u))
    refuse("the patient's code and name take " +
           number_text(std::int64_t(patient_code_.size() + patient_name_.size())) +
           " characters, and the header has room for " + (birthdate_.empty() ? "72" : "62"));
  // These three share the recording identification field with the start date, so only their sum is
  // limited, not each one.
  if (admin_code_.size() + technician_.size() + equipment_.size() > 40)
    refuse("the admin code, technician and equipment take " +
           number_text(std::int64_t(admin_code_.size() + technician_.size() + equipment_.size())) +
           " characters, and the header has room for 40");
  // Depends on the header alone, so a recording that can't be cut into whole records is refused
  // before any sample is read.
  auto records = edf::choose_records(header.frequency, header.n_points, width, form);
  if (!records)
    refuse(
        "no data record of 1 ms to 60 s (in steps of 10 us) holds a whole number of samples at " +
        number_text(header.frequency) + " samples/second, says that rate exactly and cuts " +
        number_text(std::int64_t{header.n_points}) + " points into whole records of " +
        channels_text(width) + " (at most " + number_text(std::int64_t(edf::max_record_bytes)) +
        " bytes); cut it to whole seconds with chanlog cut --points");
  std::vector<channel_plan> channels(width);
  fit_names(channels, header, name, form, shorten_);

  // The first pass: the figures of each channel. A recording that cannot be read again (a pipe)
  // is kept in a temporary file meanwhile.
  const bool again = name != "-" && job.input.input_size().has_value();
  // Set exactly when the input can't be opened a second time. second_pass reads through a pointer
  // to it, so it has to outlive every pass.
  std::optional<scratch_file> kept;
  if (!again) kept.emplace();
  // Counts each point twice, once for each pass.
  progress bar(job.shared, "Exporting " + name, 2 * std::uint64_t(header.n_points));
  std::vector<channel_figures> figures;
  // Dividing by one more than the minimum gives each part enough rows: 131073 points make 1 part,
  // 131074 make 2 and 196611 or more make 3. Short recordings are clamped to 1 and take the single
  // pass below.
  const std::size_t parts = std::clamp<std::size_t>(
      std::size_t(header.n_points) / (first_pass_part_rows + 1), 1, first_pass_parts);
  if (again && parts > 1) {
    figures = figures_in_parts(job, parts);
    bar.advance(std::uint64_t(header.n_points));
  } else {
    channel_stats stats(width);
    // The words are added up and kept just as they were read; the scratch file therefore holds
    // undecoded samples, which second_pass decodes.
    auto blocks = job.blocks(false, block_bytes);
    for (auto words = blocks->next(); !words.empty(); words = blocks->next()) {
      stats.add(words);
      if (kept) kept->append(std::as_bytes(words));
      bar.advance(words.size() / width);
    }
    for (std::size_t c = 0; c < width; ++c) figures.push_back(stats.figures(c));
  }
  // Every call starts again from the first chosen row and gives decoded floats, whichever source
  // they come from. It refers to this function's locals, so neither it nor a pass it returned may
  // outlive the export.
  auto second_pass = [&]() -> row_pass {
    const std::size_t rows = std::max<std::size_t>(block_bytes / header.row_bytes(), 1);
    if (kept) {
      // The read position is shared with the closure, since read_ahead goes on calling it after
      // this lambda has returned. A new one for each call is what makes each pass start at the
      // beginning.
      auto at = std::make_shared<std::uint64_t>(0);
      return {nullptr, std::make_unique<read_ahead>(
                           [this_kept = &*kept, at, rows, width](std::span<std::byte> room) {
                             // Never asks for more than `rows` whole rows, 4 bytes a value, even
                             // when it is offered more room.
                             auto bytes = room.first(std::min(room.size(), rows * width * 4));
                             std::size_t n = this_kept->read_at(*at, bytes);
                             *at += n;
                             // The floats are a view of the same bytes, so the samples are decoded
                             // in place. At the end of the scratch file n is 0, which ends the
                             // pass.
                             auto values = std::span(reinterpret_cast<float*>(room.data()), n / 4);
                             decode_samples(bytes.first(n), values);
                             return n;
                           },
                           rows * width * 4)};
    }
    auto input = std::make_shared<data_reader>(data_reader::open(name));
    // The same test as in figures_in_parts, for the same reason: the file is opened by name once
    // more.
    if (input->header() != job.input.header())
      throw error(name + " changed while it was exported", error_kind::bad_file);
    input->skip_rows(job.points.first);
    const auto& columns = job.columns;
    block_form shape{.columns = all_in_order(columns, input->header().channels.size())
                                    ? std::vector<std::size_t>{}
                                    : columns,
                     .host_floats = true};
    auto blocks = std::make_unique<read_ahead>(*input, header.n_points, rows, std::move(shape));
    return {std::move(input), std::move(blocks)};
  };

  for (std::size_t c = 0; c < width; ++c) {
    const channel_figures& f = figures[c];
    channel_plan& plan = channels[c];
    plan.non_finite = f.nan + f.infinite;
    // The first pass only counted such samples. Another pass is spent on finding the first one,
    // just for the message, and since refuse throws this happens at most once.
    if (plan.non_finite > 0 && !non_finite_) {
      auto pass = second_pass();
      // Counted from the start of the input rather than of the exported rows: with a first point
      // of 1000, row 2 is reported as 1002.
      std::int64_t point =
          job.points.first + std::int64_t(first_non_finite(*pass.blocks, width, c));
      refuse("channel " + header.channels[c].name + " has a NaN or infinite sample at point " +
             number_text(point) + " (--non-finite VALUE writes a value in its place)");
    }
    // A channel without a finite sample starts from the replacement value, or from 0 if none was
    // given. Where samples are replaced, the range is then widened to take the replacement in,
    // since the quantiser clamps what lies outside: samples from -1 to 1 with a replacement of -10
    // need a range that starts at -10.
    double low = f.count > 0 ? f.min : double(non_finite_.value_or(0));
    double high = f.count > 0 ? f.max : low;
    if (plan.non_finite > 0)
      low = std::min(low, double(*non_finite_)), high = std::max(high, double(*non_finite_));
    plan.lowest = low, plan.highest = high;
    // The range is rounded outwards to what the header can spell, so it may be slightly wider than
    // the samples, and it has min < max even when they are all equal.
    auto range = edf::choose_range(low, high);
    if (!range)
      refuse("channel " + header.channels[c].name + " ranges from " + number_text(float(low)) +
             " to " + number_text(float(high)) +
             ", beyond what 8 characters of a header give (-9999999 to 99999999)");
    plan.range = *range;
  }

  file_writer file = job.start_output();
  // EDFlib opens the file again by its descriptor's path, and seeks back to finish the header: a
  // pipe, or a temporary it may not open again, gets the file from a scratch file once complete.
  int fd = file.descriptor();
  // From here on `direct` means that the file has to go through the scratch file, either because
  // the output is direct or because the probe below failed.
  bool direct = file.is_direct();
  if (!direct) {
    // Tries what EDFlib will do, opening the path for writing. Nothing is truncated or written,
    // and the descriptor is closed at once.
    int probe = ::open(edf::descriptor_path(fd).c_str(), O_WRONLY | O_CLOEXEC);
    if (probe < 0)
      direct = true;
    else
      ::close(probe);
  }
  auto write_pass = [&](int to) { write_file(job, form, *records, channels, to, second_pass); };
  if (!direct) {
    write_pass(fd);
  } else {
    // EDFlib finishes and write_file checks the whole file here first; after that it is copied
    // from start to end, so the output never has to seek.
    scratch_file spool;
    write_pass(spool.descriptor());
    std::vector<std::byte> block(block_bytes);
    for (std::uint64_t at = 0; std::size_t n = spool.read_at(at, block); at += n)
      file.write(std::span(block).first(n));
  }
  // The second half of the bar moves in one go, when the file has been written.
  bar.advance(std::uint64_t(header.n_points));
  // Reached only after write_file has closed the file and checked its header; any failure before
  // this throws past the commit.
  file.commit();
  report(job, form, *records, channels);
}

void edf_format::write_file(export_job& job, const edf::sample_form& form,
                            const edf::record_plan& records, std::vector<channel_plan>& channels,
                            int fd, const std::function<row_pass()>& second_pass) {
  // Works in four steps: describe the signals to EDFlib, feed it whole records rounded from a
  // second pass, close the file, then read the header back and compare it with the plan.
  const std::string out_name = job.output_name();
  const std::size_t width = channels.size();
  edf::writer out(edf::descriptor_path(fd), form, int(width), out_name);
  const int h = out.handle();
  // EDFlib takes these settings only before the first samples are written, so the whole header is
  // described ahead of the data.
  for (std::size_t c = 0; c < width; ++c) {
    int s = int(c);
    const channel_plan& p = channels[c];
    out.check(edf_set_samplefrequency(h, s, records.samples), "the samples of a record");
    // The `edflib` value is passed, not `value`, because EDFlib truncates the digits it writes;
    // this is the double that comes out as the text that was chosen.
    out.check(edf_set_physical_maximum(h, s, p.range.max.edflib), "the physical maximum");
    out.check(edf_set_physical_minimum(h, s, p.range.min.edflib), "the physical minimum");
    out.check(edf_set_digital_maximum(h, s, form.digital_max), "the digital maximum");
    out.check(edf_set_digital_minimum(h, s, form.digital_min), "the digital minimum");
    out.check(edf_set_label(h, s, p.label.c_str()), "a label");
    out.check(edf_set_physical_dimension(h, s, p.dimension.c_str()), "a physical dimension");
  }
  // 100000 units of 10 microseconds are 1 second, which is EDFlib's default; a record of half a
  // second has 50000.
  if (records.duration_units != 100000)
    out.check(edf_set_datarecord_duration(h, records.duration_units), "the record duration");
  // Without a start EDFlib would take the system clock, and the same recording would give a
  // different file on each run. 1985 is the earliest year an EDF start date can express.
  date_time start{1985, 1, 1};
  // The result is used without a test, so start_ must already be a text that parse_date accepts;
  // the same goes for birthdate_ below.
  if (!start_.empty()) start = *parse_date(start_, true);
  out.check(edf_set_startdatetime(h, start.year, start.month, start.day, start.hour, start.minute,
                                  start.second),
            "the start");
  if (!patient_code_.empty()) out.check(edf_set_patientcode(h, patient_code_.c_str()), "the code");
  if (!patient_name_.empty())
    out.check(edf_set_patientname(h, patient_name_.c_str()), "the patient's name");
  // EDFlib takes 1 for male and 0 for female.
  if (!sex_.empty()) out.check(edf_set_gender(h, sex_ == "M" ? 1 : 0), "the sex");
  if (!birthdate_.empty()) {
    auto b = *parse_date(birthdate_, false);
    out.check(edf_set_birthdate(h, b.year, b.month, b.day), "the birth date");
  }
  if (!admin_code_.empty()) out.check(edf_set_admincode(h, admin_code_.c_str()), "the admin code");
  if (!technician_.empty()) out.check(edf_set_technician(h, technician_.c_str()), "the technician");
  if (!equipment_.empty()) out.check(edf_set_equipment(h, equipment_.c_str()), "the equipment");

  std::vector<edf::quantiser> quantisers;
  for (const channel_plan& p : channels) quantisers.emplace_back(p.range, form);
  // The 0 is only a filler: without a replacement value, export_recording has already refused a
  // recording with non-finite samples.
  edf::row_quantiser rounding(quantisers, non_finite_ ? double(*non_finite_) : 0);
  const std::size_t spr = std::size_t(records.samples), bytes = std::size_t(form.bytes);
  // The bytes handed to EDFlib for one record, without the annotations it adds itself. For 256
  // samples of 4 channels in EDF that is 256 * 4 * 2 = 2048.
  const std::size_t record_bytes = spr * width * bytes;
  // As many whole records as fit in block_bytes, and at least one when a record is larger than
  // that.
  const std::size_t batch = std::max<std::size_t>(1, block_bytes / record_bytes);
  std::vector<std::int32_t> digital(rounding.group_rows() * width);
  auto pass = second_pass();
  // `values` and `used` keep their place between calls of round_records, because the blocks of the
  // pass and the batches of records end at different rows.
  std::span<const float> values;
  std::size_t used = 0;  // of values
  // Whole data records, a batch at a time, rounded on a helper of their own while EDFlib writes
  // the batch before: each channel's samples of a record together, little-endian.
  auto round_records = [&](std::span<std::byte> room) -> std::size_t {
    auto* to = reinterpret_cast<unsigned char*>(room.data());
    const std::size_t capacity = batch * spr;
    std::size_t filled = 0;  // rows
    while (filled < capacity) {
      if (used == values.size()) {
        values = pass.blocks->next_values(), used = 0;
        if (values.empty()) break;
      }
      // The rows rounded at once are limited by what is left of the block, by the room left in the
      // batch and by what row_quantiser takes in one call.
      const std::size_t n =
          std::min({(values.size() - used) / width, capacity - filled, rounding.group_rows()});
      rounding.round(values.subspan(used, n * width), digital);
      for (std::size_t r = 0; r < n; ++r, ++filled) {
        const std::int32_t* d = digital.data() + r * width;
        // The place of this row's sample of channel 0. With 256 samples, 4 channels and 2 bytes,
        // row 300 is sample 44 of record 1: 2048 + 88 = 2136. Channel 2 then lies 2 * 256 * 2 =
        // 1024 bytes further, at 3160.
        unsigned char* record = to + filled / spr * record_bytes + filled % spr * bytes;
        for (std::size_t c = 0; c < width; ++c) {
          // Going through unsigned gives the two's complement bits, so that the shifts below are
          // well defined: -2 is stored as FE FF, with one more FF in BDF.
          auto u = std::uint32_t(d[c]);
          unsigned char* b = record + c * spr * bytes;
          b[0] = (unsigned char)(u & 0xff);
          b[1] = (unsigned char)((u >> 8) & 0xff);
          if (form.bdf) b[2] = (unsigned char)((u >> 16) & 0xff);
        }
      }
      used += n * width;
    }
    // Counts whole records only. The record plan cuts the points into whole records, so no rows
    // are left over at the end, and a call that finds no more rows returns 0.
    return filled / spr * record_bytes;
  };
  {
    // The room is rounded up to whole 4-byte words, for example from 2046 bytes to 2048. The extra
    // bytes are never used, as round_records returns the exact size. The enclosing scope ends the
    // helper before `rounding` is asked for its errors.
    read_ahead rounded(round_records, (batch * record_bytes + 3) / 4 * 4);
    for (auto done = rounded.next_bytes(); !done.empty(); done = rounded.next_bytes()) {
      for (std::size_t at = 0; at < done.size(); at += record_bytes) {
        // EDFlib takes the record by a pointer to non-const, and only reads it.
        auto* record = const_cast<std::byte*>(done.data() + at);
        // Cleared so that a value found after the call was set during it and isn't left from
        // earlier work.
        errno = 0;
        out.check(form.bdf
                      ? edf_blockwrite_digital_3byte_samples(h, record)
                      : edf_blockwrite_digital_short_samples(h, reinterpret_cast<short*>(record)),
                  "a data record");
      }
    }
  }
  // Closed explicitly, not by the destructor, so that a failure throws, and so that the finished
  // header is in the file before it is read back.
  out.close();
  for (std::size_t c = 0; c < width; ++c) channels[c].largest_error = rounding.largest_error(c);

  // EDFlib writes numbers its own way; what the header says is checked against what was meant.
  std::vector<char> head(256 * (width + 2));
  // Opened afresh for reading, as `fd` itself need not be readable. `head` has room for the 256
  // bytes of the fixed part and 256 for each signal, EDFlib's annotation signal included: 1280 for
  // 3 channels.
  int again = ::open(edf::descriptor_path(fd).c_str(), O_RDONLY | O_CLOEXEC);
  ssize_t got = again < 0 ? -1 : ::pread(again, head.data(), head.size(), 0);
  // Saved before the close, which may change errno.
  int saved = errno;
  if (again >= 0) ::close(again);
  if (got != ssize_t(head.size()))
    throw error("Couldn't read back " + out_name + " file.", error_kind::system, saved);
  // Header fields are padded with spaces at the end, while the planned texts are not.
  auto field = [&](std::size_t at, std::size_t length) {
    std::string_view text(head.data() + at, length);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return std::string(text);
  };
  // The header groups its fields by kind, not by signal. The physical minima follow all the labels
  // (16), transducers (80) and dimensions (8), and the maxima follow the minima. For 3 channels n
  // is 4, so the minima start at 256 + 4 * 104 = 672 and the maxima at 704. The 8 characters at
  // 244 are the record duration.
  const std::size_t n = width + 1, base = 256 + n * (16 + 80 + 8);
  bool right = field(244, 8) == records.duration_text;
  for (std::size_t c = 0; c < width; ++c)
    right = right && field(base + 8 * c, 8) == channels[c].range.min.text &&
            field(base + 8 * n + 8 * c, 8) == channels[c].range.max.text;
  // Thrown before the commit, so an output whose header says something else is not put in place.
  if (!right)
    throw error("EDFlib wrote other numbers in the header of " + out_name + " than were meant",
                error_kind::invalid_argument);
}

void edf_format::report(const export_job& job, const edf::sample_form& form,
                        const edf::record_plan& records,
                        const std::vector<channel_plan>& channels) const {
  const recording_header& header = job.header;
  if (json_) {
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t c = 0; c < channels.size(); ++c) {
      const channel_plan& p = channels[c];
      // Built again only for its step, which converts errors counted in steps to the channel's
      // unit.
      edf::quantiser q(p.range, form);
      list.push_back({{"name", header.channels[c].name},
                      {"unit", header.channels[c].unit},
                      {"label", p.label},
                      {"dimension", p.dimension},
                      {"physical_min", json_number(p.range.min.value)},
                      {"physical_max", json_number(p.range.max.value)},
                      {"digital_min", form.digital_min},
                      {"digital_max", form.digital_max},
                      {"step", json_number(q.step())},
                      {"largest_error", json_number(p.largest_error * q.step())},
                      {"largest_error_steps", json_number(p.largest_error)},
                      {"non_finite", p.non_finite}});
    }
    // The duration is turned back from units of 10 microseconds to seconds: 50000 gives 0.5.
    print_json({{"path", job.output_name()},
                {"format", form.bdf ? "BDF+" : "EDF+"},
                {"points", header.n_points},
                {"rate", json_float(header.frequency)},
                {"record_duration", json_number(double(records.duration_units) / 1e5)},
                {"samples_per_record", records.samples},
                {"records", records.records},
                {"channels", list}});
    return;
  }
  for (std::size_t c = 0; c < channels.size(); ++c) {
    const channel_plan& p = channels[c];
    edf::quantiser q(p.range, form);
    std::string line = job.output_name() + ": " + header.channels[c].name;
    if (p.label != header.channels[c].name) line += " (as " + p.label + ")";
    line += ": " + p.range.min.text + " to " + p.range.max.text + " " + p.dimension +
            " in steps of " + number_text(float(q.step())) + ", largest error " +
            number_text(float(p.largest_error * q.step())) + " (" +
            number_text(float(p.largest_error)) + " of a step)";
    // A replacement value is certain to exist here, because export_recording refuses non-finite
    // samples without one.
    if (p.non_finite > 0)
      line += ", " + number_text(p.non_finite) + " NaN or infinite samples written as " +
              number_text(*non_finite_);
    job.shared.note(line);
  }
}

// Returns a view into the caller's text, which has to stay alive as long as the result is used. A
// text of spaces alone gives an empty view.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return text;
}

// A label or dimension as a data file can hold it: the spaces within become _.
std::string token_of(std::string_view text, const std::string& otherwise) {
  std::string out;
  // The test c >= 0 keeps bytes above 127 unchanged where char is signed, as they are negative
  // there and would otherwise pass for control characters. " EEG Fpz-Cz " gives "EEG_Fpz-Cz".
  for (char c : trimmed(text)) out += (c >= 0 && c <= 32) || c == 127 ? '_' : c;
  return out.empty() ? otherwise : out;
}

// Checks the header, opens the file with EDFlib, settles which signals to keep and what the
// recording's header says, and then converts the data a block of whole records at a time.
// Everything that can be refused from the header is refused before the output is started.
void edf_format::import_recording(import_job& job) {
  const std::string& name = job.input.name();
  int fd = job.input.seekable_descriptor();
  // Must come before the reader is made, so that a damaged header is reported by field and not by
  // an error code of EDFlib. The facts are needed again for the layout and the sample size.
  const edf::header_facts facts = edf::check_header_of(fd, name);
  edf::reader in(edf::descriptor_path(fd), name);
  // EDFlib leaves annotation signals out of this count, so a file of annotations alone has none.
  const int count = in.signals();
  if (count == 0) throw error(name + " holds no signals, only annotations", error_kind::bad_file);
  std::vector<std::string> names;
  for (int s = 0; s < count; ++s)
    names.push_back(token_of(in.signal(s).label, "ch" + std::to_string(s)));

  // Indices of EDFlib's signals, in the order they were asked for, which becomes the order of the
  // channels.
  std::vector<int> chosen;
  if (signals_.empty()) {
    for (int s = 0; s < count; ++s) chosen.push_back(s);
  } else {
    for (const std::string& wanted : signals_) {
      // The first match wins. A signal can be asked for by its label with spaces, "EEG Fpz-Cz", or
      // by the name it gets on import, "EEG_Fpz-Cz".
      int found = -1;
      for (int s = 0; s < count && found < 0; ++s)
        if (names[std::size_t(s)] == wanted || trimmed(in.signal(s).label) == wanted) found = s;
      if (found < 0)
        throw error("No signal " + wanted + " in " + name, error_kind::invalid_argument);
      chosen.push_back(found);
    }
  }
  // The first chosen signal sets the rate. All signals share one record duration, so equal sample
  // counts in a record mean equal rates, without comparing floating-point numbers.
  const int spr = in.signal(chosen.front()).smp_in_datarecord;
  std::vector<int> kept;
  std::string others;
  for (int s : chosen) {
    if (in.signal(s).smp_in_datarecord == spr) {
      kept.push_back(s);
      continue;
    }
    others +=
        (others.empty() ? "" : ", ") + names[std::size_t(s)] + " at " + number_text(in.rate(s));
  }
  const double rate = in.rate(chosen.front());
  if (!others.empty() && !skip_other_rates_)
    throw error(name + ": its signals are not all at " + number_text(rate) +
                    " samples/second, as a recording's channels are: " + others +
                    " (choose signals of one rate with -c, or leave the others out with "
                    "--skip-other-rates)",
                error_kind::bad_file);
  if (!others.empty()) job.shared.note(name + ": left out, at other rates: " + others);
  // The recording keeps its rate as a float, in which a very large double becomes infinite and a
  // very small one 0. The form !(rate > 0) catches a NaN too.
  if (!(rate > 0) || !std::isfinite(float(rate)) || float(rate) <= 0)
    throw error(
        name + ": its rate, " + number_text(rate) + " samples/second, is no rate a data file holds",
        error_kind::bad_file);
  const std::size_t width = kept.size();
  const std::int64_t points = in.header().datarecords_in_file * spr;
  // Dividing the limit avoids a product that could overflow: 4 channels may have at most 536870911
  // points. The width is at least 1, since the first chosen signal always matches its own rate.
  // This also makes the narrowing of n_points below exact.
  if (std::uint64_t(points) > INT32_MAX / width)
    throw error(name + " holds " + number_text(points) + " samples of " + channels_text(width) +
                    ", more values than a data file holds",
                error_kind::bad_file);
  recording_header header{
      .n_points = std::int32_t(points), .frequency = float(rate), .channels = {}};
  // How often each name has come up: two signals labelled EEG become EEG and EEG~1.
  std::map<std::string, int> seen;
  for (int s : kept) {
    std::string channel_name = names[std::size_t(s)];
    if (int n = seen[channel_name]++; n > 0) channel_name += "~" + std::to_string(n);
    std::string unit = token_of(in.signal(s).physdimension, "1");
    header.channels.push_back({channel_name, unit});
  }
  if (auto n = in.header().annotations_in_file; n > 0)
    job.shared.note(name + " holds " + number_text(std::int64_t(n)) +
                    (n == 1 ? " annotation" : " annotations") +
                    ", which a data file does not: chanlog info --json " + name + " lists them");

  // Turns digital values into physical ones as bitvalue * (offset + digital), with the offset in
  // digital steps. A range of -100 to 300 over -1000 to 1000 gives 400 / 2000 = 0.2 and 300 / 0.2
  // - 1000 = 500, so digital -1000 becomes 0.2 * -500 = -100.
  struct scale {
    double bitvalue, offset;
  };
  std::vector<scale> scales;
  for (int s : kept) {
    const edf_param_struct& p = in.signal(s);
    double bitvalue = (p.phys_max - p.phys_min) / double(p.dig_max - p.dig_min);
    scales.push_back({bitvalue, p.phys_max / bitvalue - double(p.dig_max)});
  }
  data_writer out = job.output.start(header);
  // Blocks are cut at record borders, sized by the floats of the kept signals and at least one
  // record long.
  const std::size_t records_per_block =
      std::max<std::size_t>(block_bytes / (std::size_t(spr) * width * 4), 1);
  std::int64_t records_left = in.header().datarecords_in_file;
  std::vector<int> digital;
  // When there is no layout, the rows are read through EDFlib's own calls instead, with the same
  // formula.
  const auto layout = in.layout(fd, facts);
  std::vector<std::byte> records;
  std::uint64_t next_record = 0;
  // Whole records at once, each signal decoded from its place in them; a block's bytes of
  // records at a time, since signals left out may make records far larger than what is kept.
  auto read_records = [&](std::span<float> values, std::size_t n_records) {
    // The size of a full record in the file, including the signals that are not kept.
    const auto record_bytes = std::size_t(layout->record_bytes);
    const std::size_t at_once = std::max<std::size_t>(1, block_bytes / record_bytes);
    for (std::size_t first = 0; first < n_records; first += at_once) {
      const std::size_t count = std::min(at_once, n_records - first);
      records.resize(record_bytes * count);
      const auto at = off_t(layout->header_bytes + next_record * record_bytes);
      // pread may return less than it was asked for, so the loop goes on until the piece is full;
      // 0 bytes means that the file ended early. Reading at absolute offsets leaves the
      // descriptor's own position alone.
      for (std::size_t done = 0; done < records.size();) {
        ssize_t n = ::pread(fd, records.data() + done, records.size() - done, at + off_t(done));
        if (n < 0) throw error("Couldn't read " + name + " file.", error_kind::system, errno);
        if (n == 0) throw error(name + " ended before its last data record", error_kind::bad_file);
        done += std::size_t(n);
      }
      // Carried from call to call, so the blocks have to be asked for in order.
      next_record += count;
      // The file has each signal's samples together, while `values` goes row by row, hence the
      // stride of `width`. With 256 samples and 2 channels, record 1 of channel 1 starts at float
      // 1 * 256 * 2 + 1 = 513 and continues at 515.
      for (std::size_t r = 0; r < count; ++r)
        for (std::size_t c = 0; c < width; ++c)
          edf::decode_signal(
              records.data() + r * record_bytes + layout->offsets[std::size_t(kept[c])],
              std::size_t(spr), facts.bdf ? 3 : 2, scales[c].bitvalue, scales[c].offset,
              values.data() + (first + r) * std::size_t(spr) * width + c, width);
    }
  };
  // Each call fills the next rows and returns how many there are. Once records_left is 0 it
  // returns 0.
  write_imported_rows(job, out, records_per_block * std::size_t(spr), [&](std::span<float> values) {
    auto n_records =
        std::size_t(std::min<std::int64_t>(records_left, std::int64_t(records_per_block)));
    const std::size_t n = n_records * std::size_t(spr);
    if (layout) {
      read_records(values, n_records);
      records_left -= std::int64_t(n_records);
      return n;
    }
    digital.resize(n);
    // read_digital goes on from where each signal stands, so every kept signal must be read by the
    // same n samples in every call for the rows to stay aligned.
    for (std::size_t c = 0; n > 0 && c < width; ++c) {
      if (in.read_digital(kept[c], digital) < n)
        throw error(name + " ended before its last data record", error_kind::bad_file);
      const scale k = scales[c];
      for (std::size_t i = 0; i < n; ++i)
        values[i * width + c] = float(k.bitvalue * (k.offset + double(digital[i])));
    }
    records_left -= std::int64_t(n_records);
    return n;
  });
  // The file is announced only after the commit, when it is complete.
  out.commit();
  job.output.announce();
}

}  // namespace
}  // namespace chanlog::cli

// The entry points lie outside the namespaces. Each makes an edf_format from the choices for one
// call, so nothing carries over from one job to the next, and errors reach the caller as
// exceptions.
void chanlog_edf_export(const chanlog::cli::edf_choices& choices, chanlog::cli::export_job& job) {
  chanlog::cli::edf_format(choices).export_recording(job);
}

void chanlog_edf_import(const chanlog::cli::edf_choices& choices, chanlog::cli::import_job& job) {
  chanlog::cli::edf_format(choices).import_recording(job);
}
