// EDF+ and BDF+ through EDFlib (edf_file.h): chanlog export rounds each channel to the digital
// range of its own physical range, chanlog import reads EDF, EDF+, BDF and BDF+.
#pragma once

#include <memory>

#include "formats/format.h"

namespace chanlog::cli {

std::unique_ptr<format> make_edf_format();

}  // namespace chanlog::cli
