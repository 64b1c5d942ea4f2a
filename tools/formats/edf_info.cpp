/*
 * Describes one EDF or BDF file, from its header, signals and annotations, without handing on any
 * samples. The header is checked on an open descriptor first, and only then does the EDFlib reader
 * open the same file through that descriptor's path. The readable text and the JSON are built side
 * by side from the same values, so a change to one usually needs its match in the other. The
 * module's entry at the end hands the finished result back to the front's describe_edf.
 */
#include "formats/edf_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "formats/edf_file.h"
#include "formats/import_input.h"
#include "modules/entries.h"
#include "program/number_text.h"
#include "program/output.h"

namespace chanlog::cli {
namespace {

// Built up in place: g++ 12 at -O3 takes "0" + a string for an overlapping copy (-Wrestrict).
std::string two(int n) {
  // Pads to two digits for dates and times: 7 becomes "07" and 12 stays "12".
  std::string text(n < 10 ? 1 : 0, '0');
  text += number_text(std::int64_t{n});
  return text;
}

// Strips the spaces at both ends, so a field of blanks becomes empty. The view only walks the
// reader's text; the returned string is a copy of its own.
std::string trimmed(const char* text) {
  std::string_view t(text);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  return std::string(t);
}

}  // namespace

edf_description read_edf_description(const std::string& path) {
  // Declared ahead of the reader, so it is destroyed after it, and what it holds for the
  // descriptor lasts as long as the reader does.
  import_input input(path);
  int fd = input.seekable_descriptor();
  edf::check_header_of(fd, path);
  struct stat status {};
  (void)::fstat(fd, &status);  // as check_header_of just did
  edf::reader in(edf::descriptor_path(fd), path);
  const edf_hdr_struct& h = in.header();
  const bool plus = h.filetype == EDFLIB_FILETYPE_EDFPLUS || h.filetype == EDFLIB_FILETYPE_BDFPLUS;
  // EDFlib counts time in units of 100 nanoseconds, ten million to the second: 5000000 becomes 0.5
  // s.
  const double record = double(h.datarecord_duration) / 1e7;
  const double duration = double(h.file_duration) / 1e7;
  std::string start = number_text(std::int64_t{h.startdate_year}) + "-" + two(h.startdate_month) +
                      "-" + two(h.startdate_day) + "T" + two(h.starttime_hour) + ":" +
                      two(h.starttime_minute) + ":" + two(h.starttime_second);
  if (h.starttime_subsecond > 0) {
    std::string fraction = number_text(std::int64_t(h.starttime_subsecond));
    start += '.';
    // The subsecond is in the same 100 ns units, so it needs seven digits: 50000 gets two zeros in
    // front and reads ".0050000", which is 5 ms. The min keeps the unsigned subtraction from
    // wrapping.
    start.append(7 - std::min<std::size_t>(fraction.size(), 7), '0');
    start += fraction;
  }
  auto annotations = in.annotations();

  edf_description d;
  d.text = path + ": " + in.kind() + ", " + count_text(in.signals(), "signal") + ", " +
           count_text(std::int64_t(h.datarecords_in_file), "data record") + " of " +
           duration_text(record) + ", " + duration_text(duration) + " from " + start + ", " +
           count_text(std::int64_t(status.st_size), "byte") + "\n";
  nlohmann::json patient, recording;
  // EDF+ and BDF+ split the patient and recording fields into parts, while plain files hold one
  // free text for each. In the JSON these two are therefore objects for the plus forms and strings
  // for the others.
  if (plus) {
    patient = {{"code", trimmed(h.patientcode)},
               {"sex", trimmed(h.gender)},
               {"birthdate", trimmed(h.birthdate)},
               {"name", trimmed(h.patient_name)},
               {"additional", trimmed(h.patient_additional)}};
    recording = {{"admin_code", trimmed(h.admincode)},
                 {"technician", trimmed(h.technician)},
                 {"equipment", trimmed(h.equipment)},
                 {"additional", trimmed(h.recording_additional)}};
    // Only the readable text shows X, the EDF+ mark for an unknown part; the JSON keeps an empty
    // string.
    auto shown = [](const char* text) {
      std::string t = trimmed(text);
      return t.empty() ? std::string("X") : t;
    };
    d.text += "  patient: code " + shown(h.patientcode) + ", sex " + shown(h.gender) + ", born " +
              shown(h.birthdate) + ", name " + shown(h.patient_name) + "\n";
    d.text += "  recording: admin code " + shown(h.admincode) + ", technician " +
              shown(h.technician) + ", equipment " + shown(h.equipment) + "\n";
  } else {
    patient = trimmed(h.patient);
    recording = trimmed(h.recording);
    d.text += "  patient: " + trimmed(h.patient) + "\n  recording: " + trimmed(h.recording) + "\n";
  }
  // Made an array explicitly, since a default json is null: a file without signals then lists []
  // instead. The annotations below do the same.
  nlohmann::json signals = nlohmann::json::array();
  for (int s = 0; s < in.signals(); ++s) {
    const edf_param_struct& p = in.signal(s);
    std::string label = trimmed(p.label), unit = trimmed(p.physdimension);
    signals.push_back({{"index", s},
                       {"label", label},
                       {"unit", unit},
                       {"rate", json_number(in.rate(s))},
                       {"samples", p.smp_in_file},
                       {"samples_per_record", p.smp_in_datarecord},
                       {"physical_min", json_number(p.phys_min)},
                       {"physical_max", json_number(p.phys_max)},
                       {"digital_min", p.dig_min},
                       {"digital_max", p.dig_max},
                       {"prefilter", trimmed(p.prefilter)},
                       {"transducer", trimmed(p.transducer)}});
    // The physical range comes first and the digital range it maps to second, as in "-3200 to 3200
    // as -32768 to 32767".
    d.text += "  " + number_text(std::int64_t{s}) + "  " + label + "  " + unit + "  " +
              rate_text(in.rate(s)) + "  " + number_text(p.phys_min) + " to " +
              number_text(p.phys_max) + " as " + number_text(std::int64_t{p.dig_min}) + " to " +
              number_text(std::int64_t{p.dig_max}) + "\n";
  }
  nlohmann::json notes = nlohmann::json::array();
  for (const edf::annotation& a : annotations) {
    // An annotation without a duration gets null in the JSON, which keeps it apart from a duration
    // of 0; the text drops the "for" part.
    notes.push_back({{"onset", json_number(a.onset)},
                     {"duration", a.duration ? json_number(*a.duration) : nlohmann::json(nullptr)},
                     {"text", a.text}});
    d.text += "  annotation at " + number_text(a.onset) + " s" +
              (a.duration ? " for " + number_text(*a.duration) + " s" : "") + ": " + a.text + "\n";
  }
  d.json = {{"path", path},
            {"format", in.kind()},
            {"signals", in.signals()},
            {"records", h.datarecords_in_file},
            {"record_duration", json_number(record)},
            {"duration", json_number(duration)},
            {"start", start},
            {"size", std::uint64_t(status.st_size)},
            {"patient", patient},
            {"recording", recording},
            {"signal_list", signals},
            {"annotations", notes}};
  return d;
}

}  // namespace chanlog::cli

// The result is assigned only once it is complete, so an exception while reading leaves the
// caller's object as it was.
void chanlog_edf_describe(const std::string& path, chanlog::cli::edf_description& into) {
  into = chanlog::cli::read_edf_description(path);
}
