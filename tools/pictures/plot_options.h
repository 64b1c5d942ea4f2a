// What chanlog plot takes (plot_options.cpp adds the options) and the frame of its picture,
// sizes and margins, that the options and the drawing (commands/plot.cpp, in the
// chanlog-pictures module) share.
#pragma once

#include "pictures/picture_axes.h"
#include "pictures/picture_command.h"
#include "program/channel_choice.h"

namespace chanlog::cli {
namespace plot_frame {

inline constexpr int default_width = 1200;
inline constexpr int default_strip_height = 150;
inline constexpr int max_default_height = 900;  // fits a screen with room for a window's edges
// Room for two labelled value ticks, a scale: rather than strips lower than that, the picture
// grows past max_default_height, as a lab's many channels need. Only --height makes them lower.
inline constexpr int min_default_strip_height = 2 * value_tick_spacing;
inline constexpr int min_strip_height = 20;
inline constexpr int margin_left = 84;  // room for the value labels
inline constexpr int margin_right = 16;
inline constexpr int margin_top = 4;
inline constexpr int header_height = 18;  // the strip's label line, above its frame
inline constexpr int strip_gap = 6;
inline constexpr int margin_bottom = 48;  // the time axis

}  // namespace plot_frame

struct plot_options {
  picture_request picture;
  channel_choice channels;
};

}  // namespace chanlog::cli
