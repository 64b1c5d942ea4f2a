// What the pictures (plot, spectrogram) share: the frame around a plotting area, the time axis
// in seconds under it, value axes beside it, and the colours of those.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "pictures/axis_ticks.h"
#include "pictures/png_canvas.h"

namespace chanlog::cli {

inline constexpr rgb ink{0.1, 0.1, 0.1};
inline constexpr rgb quiet_ink{0.35, 0.35, 0.35};
// Tinted, so that it never arises from grey text smoothed onto white: tests find the plotting
// areas of a picture by it.
inline constexpr rgb frame_colour{0.38, 0.38, 0.44};
inline constexpr rgb grid_colour{0.9, 0.9, 0.9};

// Pixels between the ticks of a value axis, about.
inline constexpr int value_tick_spacing = 32;

// Pixels that show data, inside a one-pixel frame.
struct plot_area {
  int x, y, width, height;
};

// The frame just outside `area`.
void draw_frame(const png_canvas& canvas, const plot_area& area);

// The time from `start` to `end` seconds across the width of the areas: ticks and labels under
// the last one, a caption, and a grid line at each tick through all of them.
void draw_time_axis(const png_canvas& canvas, std::span<const plot_area> areas, double start,
                    double end);

// Values from `low` (bottom row) to `high` (top row) up the side of `area`: ticks and labels on
// its left, and grid lines across it when `grid` is set.
void draw_value_axis(const png_canvas& canvas, const plot_area& area, double low, double high,
                     bool grid);

// Where `value` stands between `low` and `high` in `area`: 0 at its top row, height - 1 at its
// bottom row, held within; as a fraction, and as the nearest row.
double level_of(const plot_area& area, double low, double high, double value);
int row_of(const plot_area& area, double low, double high, double value);

}  // namespace chanlog::cli
