/*
 * Draws the frame, time axis and value axis of plot areas straight onto a png_canvas, in pixels.
 * Tick values and labels come from axis_ticks, which is asked for a count that suits the area's
 * size. Time grid lines cross all the areas given, but marks and labels stand only below the last.
 * Values become rows through level_of and row_of, with high at the top.
 */
#include "pictures/picture_axes.h"

#include <algorithm>
#include <cmath>

namespace chanlog::cli {
namespace {

constexpr int tick_length = 4;
constexpr int time_tick_spacing = 90;  // pixels between time ticks, about

}  // namespace

// The lines lie one pixel outside the area, so they cover no plotted pixel.
void draw_frame(const png_canvas& canvas, const plot_area& area) {
  canvas.colour(frame_colour);
  canvas.fill_pixels(area.x - 1, area.y - 1, area.width + 2, 1);
  canvas.fill_pixels(area.x - 1, area.y + area.height, area.width + 2, 1);
  canvas.fill_pixels(area.x - 1, area.y, 1, area.height);
  canvas.fill_pixels(area.x + area.width, area.y, 1, area.height);
}

void draw_time_axis(const png_canvas& canvas, std::span<const plot_area> areas, double start,
                    double end) {
  if (areas.empty()) return;
  const plot_area& last = areas.back();
  auto ticks = axis_ticks(start, end, std::max(1, last.width / time_tick_spacing));
  int axis = last.y + last.height + 1;
  for (const tick& t : ticks) {
    // A tick at `end` would land one past the last column: at width 900 it gives 900, held to 899.
    int x = last.x + std::min(last.width - 1,
                              int(std::floor((t.value - start) / (end - start) * last.width)));
    canvas.colour(grid_colour);
    for (const plot_area& a : areas) canvas.fill_pixels(x, a.y, 1, a.height);
    canvas.colour(frame_colour);
    canvas.fill_pixels(x, axis, 1, tick_length);
    // Kept whole inside the picture: the last tick often stands at its right edge.
    double half = canvas.text_width(t.label) / 2;
    // The inner max keeps the upper bound from falling below the lower, which std::clamp requires,
    // when a label is wider than the picture.
    double middle = std::clamp(x + 0.5, half + 1, std::max(half + 1, canvas.width() - half - 1));
    canvas.colour(ink);
    canvas.text(middle, axis + tick_length + 13, t.label, text_align::centre);
  }
  canvas.colour(quiet_ink);
  canvas.text(last.x + last.width / 2.0, axis + tick_length + 30, "time [s]", text_align::centre);
}

void draw_value_axis(const png_canvas& canvas, const plot_area& area, double low, double high,
                     bool grid) {
  auto ticks = axis_ticks(low, high, std::max(1, area.height / value_tick_spacing));
  for (const tick& t : ticks) {
    int y = area.y + row_of(area, low, high, t.value);
    if (grid) {
      canvas.colour(grid_colour);
      canvas.fill_pixels(area.x, y, area.width, 1);
    }
    canvas.colour(frame_colour);
    canvas.fill_pixels(area.x - 1 - tick_length, y, tick_length, 1);
    canvas.colour(ink);
    canvas.text(area.x - tick_length - 4, y + 4.5, t.label, text_align::right);
  }
}

// Height 101, range 0 to 10: value 7.5 gives share 0.25, level 25. Values outside the range stop
// at the edge rows.
double level_of(const plot_area& area, double low, double high, double value) {
  double share = (high - value) / (high - low);
  share = share >= 0 ? std::min(share, 1.0) : 0.0;  // NaN too
  return share * (area.height - 1);
}

int row_of(const plot_area& area, double low, double high, double value) {
  return int(std::lround(level_of(area, low, high, value)));
}

}  // namespace chanlog::cli
