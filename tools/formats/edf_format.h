// EDF+ and BDF+ through EDFlib (edf_file.h): chanlog export rounds each channel to the digital
// range of its own physical range, chanlog import reads EDF, EDF+, BDF and BDF+. The program
// holds the names, recognition and options (edf_front.cpp); the work is in the chanlog-edf
// module (edf_format.cpp), handed what the options chose.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/format.h"

namespace chanlog::cli {

std::unique_ptr<format> make_edf_format();

// What the options of edf and bdf chose.
struct edf_choices {
  // export
  std::optional<float> non_finite_;
  bool shorten_ = false, json_ = false;
  std::string patient_code_, patient_name_, sex_, birthdate_, start_, admin_code_, technician_,
      equipment_;
  // import
  std::vector<std::string> signals_;
  bool skip_other_rates_ = false;
};

// Whether every character of `text` is printable ASCII, as EDF headers hold.
bool printable(std::string_view text);

struct date_time {
  int year, month, day, hour = 0, minute = 0, second = 0;
};
// "YYYY-MM-DD", and with `with_time` also "YYYY-MM-DDTHH:MM:SS" (or a space for the T).
std::optional<date_time> parse_date(const std::string& text, bool with_time);

}  // namespace chanlog::cli
