// What the program knows of EDF and BDF without EDFlib: their names, their first bytes, and the
// options, whose choices the chanlog-edf module (edf_format.cpp) is handed with the work.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "formats/edf_file.h"
#include "formats/edf_format.h"
#include "formats/edf_info.h"
#include "modules/entries.h"
#include "program/module_loader.h"

namespace chanlog::cli {
namespace {

// Takes the text only if all of it is one decimal number: from_chars stops at the first character
// that does not fit, so "1a" leaves end short of the text and gives nothing. Empty text and values
// too large for an int give nothing too.
std::optional<int> whole(std::string_view text) {
  int value = 0;
  auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || failure != std::errc() || end != text.data() + text.size()) return {};
  return value;
}

// Both years are inclusive. By CLI11's convention an empty string means accepted and other text is
// the error message. The check leaves the option's text as it is, so whoever needs the date calls
// parse_date again.
CLI::Validator date_check(bool with_time, int first_year, int last_year) {
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        auto t = parse_date(text, with_time);
        if (!t || t->year < first_year || t->year > last_year)
          return std::string(with_time ? "YYYY-MM-DDTHH:MM:SS" : "YYYY-MM-DD") + " from " +
                 std::to_string(first_year) + " to " + std::to_string(last_year);
        return "";
      },
      with_time ? "DATETIME" : "DATE");
}

CLI::Validator ascii_check() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        return printable(text) ? "" : "printable ASCII only, as EDF headers hold";
      },
      "TEXT");
}

// The choices are a private base, so the options fill this object's own fields and only its
// members can hand it on as edf_choices. CLI11 stores through references to these fields, so the
// object must stay alive and in place until the command line is parsed, and the export or import
// must come after that.
class edf_front final : public format, edf_choices {
 public:
  std::vector<std::string> names() const override { return {"edf", "bdf"}; }
  std::string description() const override {
    return "EDF+ (16-bit) and BDF+ (24-bit) through EDFlib, each channel rounded to its range; "
           "import reads EDF, EDF+, BDF and BDF+";
  }
  bool recognises(std::span<const std::byte> head, std::string& name) const override {
    auto form = edf::form_of(head);
    // The name is set only on a match; otherwise the caller's string keeps what it held.
    if (form) name = form->bdf ? "bdf" : "edf";
    return form.has_value();
  }
  std::optional<file_kind> kind_of(std::span<const std::byte> head) const override {
    auto form = edf::form_of(head);
    if (!form) return std::nullopt;
    if (form->bdf) return file_kind{"a BDF file", {"bdf"}};
    return file_kind{"an EDF file", {"edf"}};
  }
  bool writes() const override { return true; }
  bool reads() const override { return true; }
  void add_export_options(CLI::App& command) override;
  void add_import_options(CLI::App& command) override;
  void export_recording(export_job& job) override {
    CHANLOG_MODULE_CALL("chanlog-edf", chanlog_edf_export, *this, job);
  }
  void import_recording(import_job& job) override {
    CHANLOG_MODULE_CALL("chanlog-edf", chanlog_edf_import, *this, job);
  }
};

void edf_front::add_export_options(CLI::App& command) {
  // Left unset, the optional means that NaN and infinite samples are refused, so a given 0 stays
  // distinct from no option at all.
  own(command.add_option("--non-finite", non_finite_,
                         "EDF/BDF: the value written for NaN and infinite samples, which are "
                         "otherwise refused"));
  own(command.add_flag("--shorten", shorten_,
                       "EDF/BDF: shorten names to 16 characters and units to 8 (ASCII, names kept "
                       "apart) rather than refuse them"));
  own(command.add_flag("--json", json_,
                       "EDF/BDF: the report of each channel's range and largest error as JSON on "
                       "standard output"));
  own(command.add_option("--patient-code", patient_code_, "EDF/BDF: the patient's code (X)")
          ->check(ascii_check()));
  own(command.add_option("--patient-name", patient_name_, "EDF/BDF: the patient's name (X)")
          ->check(ascii_check()));
  own(command.add_option("--sex", sex_, "EDF/BDF: the patient's sex, F or M (X)")
          ->check(CLI::IsMember({"F", "M"})));
  own(command.add_option("--birthdate", birthdate_, "EDF/BDF: the patient's birth date (X)")
          ->check(date_check(false, 1800, 3000)));
  // EDF's start date has a two-digit year, where 85 to 99 mean 1985 to 1999 and 00 to 84 mean 2000
  // to 2084, hence these limits. A date without a time passes as well.
  own(command
          .add_option("--start", start_,
                      "EDF/BDF: when the recording started (1985-01-01T00:00:00)")
          ->check(date_check(true, 1985, 2084)));
  own(command.add_option("--admin-code", admin_code_, "EDF/BDF: the recording's code (X)")
          ->check(ascii_check()));
  own(command.add_option("--technician", technician_, "EDF/BDF: who recorded it (X)")
          ->check(ascii_check()));
  own(command.add_option("--equipment", equipment_, "EDF/BDF: what recorded it (X)")
          ->check(ascii_check()));
}

void edf_front::add_import_options(CLI::App& command) {
  // The delimiter splits a single argument, so "-c A,B" puts two entries in signals_, in the order
  // given.
  own(command
          .add_option("-c,--channels", signals_,
                      "EDF/BDF: the signals to import, by label or by the name each becomes, in "
                      "this order (NAME,...)")
          ->delimiter(','));
  own(command.add_flag("--skip-other-rates", skip_other_rates_,
                       "EDF/BDF: leave out the signals of rates other than the first chosen one's "
                       "rather than refuse them"));
}

}  // namespace

bool printable(std::string_view text) {
  // Both bounds matter for bytes above 127: where char is signed they are negative and fail the
  // first, where it is unsigned they fail the second. Empty text passes.
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 32 && c < 127; });
}

std::optional<date_time> parse_date(const std::string& text, bool with_time) {
  // The length is settled first, so every fixed position below lies inside the text. with_time
  // allows the longer form but does not demand it.
  if (text.size() != 10 && !(with_time && text.size() == 19)) return {};
  if (text[4] != '-' || text[7] != '-') return {};
  auto y = whole(std::string_view(text).substr(0, 4)),
       mo = whole(std::string_view(text).substr(5, 2)),
       d = whole(std::string_view(text).substr(8, 2));
  if (!y || !mo || !d || *mo < 1 || *mo > 12 || *d < 1 || *d > 31) return {};
  // The time fields keep their zero defaults here, so "2024-05-01" means midnight.
  date_time t{*y, *mo, *d};
  if (text.size() == 19) {
    // In "2024-05-01T13:45:00" the T is at 10 and the colons at 13 and 16, with two digits between
    // them.
    if ((text[10] != 'T' && text[10] != ' ') || text[13] != ':' || text[16] != ':') return {};
    auto h = whole(std::string_view(text).substr(11, 2)),
         mi = whole(std::string_view(text).substr(14, 2)),
         s = whole(std::string_view(text).substr(17, 2));
    if (!h || !mi || !s || *h > 23 || *mi > 59 || *s > 59) return {};
    t.hour = *h, t.minute = *mi, t.second = *s;
  }
  return t;
}

std::unique_ptr<format> make_edf_format() {
  return std::make_unique<edf_front>();
}

// Peeks at the first eight bytes and never reports why it failed: whatever cannot be opened,
// placed or read is simply not EDF.
bool looks_like_edf(const std::string& path) {
  std::array<std::byte, 8> head{};
  ssize_t got = -1;
  if (path == "-") {
    // Standard input is only looked at where it can be: a file, read from where it stands.
    off_t at = ::lseek(STDIN_FILENO, 0, SEEK_CUR);
    // pread leaves the file offset where it was, so a later reader of standard input still gets
    // these bytes. On a pipe lseek fails, and nothing is consumed.
    if (at >= 0) got = ::pread(STDIN_FILENO, head.data(), head.size(), at);
  } else {
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. Only regular files are then read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat status;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode))
      got = ::read(fd, head.data(), head.size());
    ::close(fd);
  }
  // A file shorter than eight bytes gives a short read and is turned down before form_of sees the
  // partly zero array.
  return got == ssize_t(head.size()) && edf::form_of(head).has_value();
}

edf_description describe_edf(const std::string& path) {
  edf_description d;
  CHANLOG_MODULE_CALL("chanlog-edf", chanlog_edf_describe, path, d);
  return d;
}

}  // namespace chanlog::cli
