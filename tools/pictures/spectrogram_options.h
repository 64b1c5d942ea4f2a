// What chanlog spectrogram takes (spectrogram_options.cpp adds the options) and the frame of its
// picture, sizes and margins, that the options and the drawing (commands/spectrogram.cpp, in the
// chanlog-pictures module) share.
#pragma once

#include <optional>
#include <string>

#include "pictures/picture_command.h"
#include "program/channel_choice.h"

namespace chanlog::cli {
namespace spectrogram_frame {

inline constexpr int default_width = 1200;
inline constexpr int default_height = 600;
inline constexpr int default_window = 1024;
inline constexpr int margin_left = 84;
inline constexpr int margin_right = 96;  // the colour scale
inline constexpr int margin_top = 24;    // the title line
inline constexpr int margin_bottom = 48;
inline constexpr double dynamic_range = 100;  // dB shown below the strongest power

}  // namespace spectrogram_frame

struct spectrogram_options {
  picture_request picture;
  channel_choice channel;
  std::optional<int> window;
  std::string frequencies;  // A:B in Hz, either end left out
  bool log_frequency = false;
};

}  // namespace chanlog::cli
