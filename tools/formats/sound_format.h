// Sound files through libsndfile (sound_file.h): chanlog export writes float WAV, chanlog import
// reads what libsndfile reads.
#pragma once

#include <memory>

#include "formats/format.h"

namespace chanlog::cli {

std::unique_ptr<format> make_sound_format();

}  // namespace chanlog::cli
