// Sound files through libsndfile (sound_file.h): chanlog export writes float WAV, chanlog import
// reads what libsndfile reads. The program holds the names and recognition (sound_front.cpp);
// the work is in the chanlog-sound module (sound_format.cpp).
#pragma once

#include <memory>

#include "formats/format.h"

namespace chanlog::cli {

std::unique_ptr<format> make_sound_format();

}  // namespace chanlog::cli
