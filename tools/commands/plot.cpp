// chanlog plot [-c NAME,...] [--seconds A:B] [--width W] [--height H] [-o OUT.png] FILE: a
// picture of a recording, one strip a channel over a shared time axis. A recording with more
// points than the strips have pixel columns is drawn from every sample: each column shows the
// smallest to largest value that falls in it and, inside that, the band of one root mean square
// deviation about their mean, so that a single outlier still shows. Fewer points are drawn as a
// line through the samples. NaN and infinite samples leave gaps, marked red along the bottom.
// This is the drawing, in the chanlog-pictures module; the options are the program's
// (plot_options.cpp).
#include <algorithm>
#include <cmath>
#include <memory>

#include "modules/entries.h"
#include "pictures/column_bins.h"
#include "pictures/picture_axes.h"
#include "pictures/picture_command.h"
#include "pictures/plot_options.h"
#include "pictures/png_canvas.h"
#include "program/channel_choice.h"
#include "program/number_text.h"
#include "program/progress.h"

namespace chanlog::cli {
namespace {

using namespace plot_frame;

constexpr int missing_rows = 3;  // the mark of missing samples, along a strip's bottom
constexpr std::size_t block_budget = std::size_t{1} << 18;
constexpr std::size_t page_bytes = 4096;

constexpr rgb envelope_colour{0.62, 0.75, 0.91};
constexpr rgb band_colour{0.13, 0.35, 0.68};
constexpr rgb missing_colour{0.85, 0.15, 0.15};

// Everything about a strip except where it is.
struct strip_summary {
  double min = INFINITY, max = -INFINITY;  // of the finite samples
  std::int64_t finite = 0, missing = 0;

  void add(double low, double high, std::int64_t n_finite, std::int64_t n_missing) {
    if (n_finite > 0) {
      min = std::min(min, low);
      max = std::max(max, high);
    }
    finite += n_finite;
    missing += n_missing;
  }
};

// The values a strip spans: the samples' range, kept clear of the frame and of the marks of
// missing samples, and widened around a constant so that it sits in the middle.
struct value_range {
  double low = -1, high = 1;
};

value_range range_of(const strip_summary& s, int height) {
  if (s.finite == 0) return {};
  double span = s.max - s.min;
  if (span == 0 || !std::isfinite(span)) {
    double half = s.min == 0 ? 1 : std::abs(s.min) / 2;
    return {s.min - half, s.min + half};
  }
  double pad = span * std::max(0.05, double(missing_rows + 2) / height);
  return {s.min - pad, s.max + pad};
}

// Everything but the strips themselves; wide enough for any number of channels.
std::int64_t fixed_height(std::size_t strips) {
  const auto n = std::int64_t(strips);
  return margin_top + margin_bottom + n * (header_height + 2) + (n - 1) * strip_gap;
}

int picture_height(const plot_options& options, std::size_t strips) {
  if (options.picture.height()) return *options.picture.height();
  const std::int64_t fixed = fixed_height(strips), n = std::int64_t(strips);
  std::int64_t strip = std::clamp<std::int64_t>((max_default_height - fixed) / n,
                                                min_default_strip_height, default_strip_height);
  return int(std::min<std::int64_t>(max_picture_side, fixed + n * strip));
}

std::vector<plot_area> strip_areas(int width, int height, std::size_t strips) {
  const auto n = std::int64_t(strips);
  const std::int64_t strip = (height - fixed_height(strips)) / n;
  if (strip < min_strip_height) {
    const std::int64_t most = (max_picture_side - fixed_height(1) + header_height + 2 + strip_gap) /
                              (header_height + 2 + strip_gap + min_strip_height);
    if (n > most)
      throw error(number_text(n) + " channels do not fit in one picture: choose at most " +
                      number_text(most) + " with -c",
                  error_kind::invalid_argument);
    throw error(number_text(n) + " channels do not fit in a picture " +
                    number_text(std::int64_t{height}) +
                    " pixels high: choose some with -c or give a larger --height",
                error_kind::invalid_argument);
  }
  std::vector<plot_area> areas;
  int y = margin_top;
  for (int i = 0; i < n; ++i) {
    y += header_height + 1;
    areas.push_back({margin_left, y, width - margin_left - margin_right, int(strip)});
    y += int(strip) + 1 + strip_gap;
  }
  return areas;
}

void draw_header(const png_canvas& canvas, const plot_area& area, const channel& c,
                 const strip_summary& s) {
  std::string label = channel_label(c);
  std::string range;
  if (s.finite == 0) {
    range = "no finite samples";
  } else {
    range = number_text(float(s.min)) + " to " + number_text(float(s.max));
    if (s.missing > 0) range += ", " + number_text(s.missing) + " NaN or infinite";
  }
  double baseline = area.y - 6;
  canvas.colour(ink);
  canvas.text(area.x, baseline, label);
  canvas.colour(quiet_ink);
  canvas.text(area.x + canvas.text_width(label) + 12, baseline, range);
}

void mark_missing(const png_canvas& canvas, const plot_area& area, int from, int to) {
  canvas.colour(missing_colour);
  canvas.fill_pixels(area.x + from, area.y + area.height - missing_rows, std::max(1, to - from),
                     missing_rows);
}

void draw_envelope(const png_canvas& canvas, const plot_area& area,
                   std::span<const column_summary> columns, const value_range& r) {
  const int n = int(columns.size());
  std::vector<int> top(columns.size()), bottom(columns.size());
  for (int k = 0; k < n; ++k) {
    if (columns[k].finite == 0) continue;
    top[k] = row_of(area, r.low, r.high, columns[k].max);
    bottom[k] = row_of(area, r.low, r.high, columns[k].min);
  }
  // One path a colour: cairo fills a path of thousands of pixel-aligned boxes at once far
  // faster than one fill a box.
  cairo_t* cr = canvas.cairo();
  cairo_save(cr);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  for (int k = 0; k < n; ++k) {
    if (columns[k].finite == 0) continue;
    // Joined half way to the neighbours, as a line through the samples would be: a steep edge
    // stays one stroke instead of falling apart into dots.
    int t = top[k], b = bottom[k];
    for (int j : {k - 1, k + 1}) {
      if (j < 0 || j >= n || columns[j].finite == 0) continue;
      if (bottom[j] < top[k]) t = std::min(t, (bottom[j] + top[k] + 1) / 2);
      if (top[j] > bottom[k]) b = std::max(b, (top[j] + bottom[k]) / 2);
    }
    cairo_rectangle(cr, area.x + k, area.y + t, 1, b - t + 1);
  }
  canvas.colour(envelope_colour);
  cairo_fill(cr);
  for (int k = 0; k < n; ++k) {
    const column_summary& c = columns[k];
    if (c.finite == 0) continue;
    double mean = c.mean(), deviation = c.deviation();
    int band_top = row_of(area, r.low, r.high, std::min(mean + deviation, double(c.max)));
    int band_bottom = row_of(area, r.low, r.high, std::max(mean - deviation, double(c.min)));
    cairo_rectangle(cr, area.x + k, area.y + band_top, 1, band_bottom - band_top + 1);
  }
  canvas.colour(band_colour);
  cairo_fill(cr);
  for (int k = 0; k < n; ++k)
    if (columns[k].missing > 0)
      cairo_rectangle(cr, area.x + k, area.y + area.height - missing_rows, 1, missing_rows);
  canvas.colour(missing_colour);
  cairo_fill(cr);
  cairo_restore(cr);
}

// Samples i of n stand at x = i * width / n, the start of their time on the axis.
void draw_line(const png_canvas& canvas, const plot_area& area, std::span<const float> samples,
               const value_range& r) {
  const auto n = std::int64_t(samples.size());
  auto x_of = [&](std::int64_t i) { return int(i * area.width / n); };
  cairo_t* cr = canvas.cairo();
  cairo_save(cr);
  cairo_rectangle(cr, area.x, area.y, area.width, area.height);
  cairo_clip(cr);
  cairo_set_line_width(cr, 1.5);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  canvas.colour(band_colour);
  for (std::int64_t i = 0; i < n;) {
    if (!std::isfinite(samples[std::size_t(i)])) {
      mark_missing(canvas, area, x_of(i), x_of(i + 1));
      canvas.colour(band_colour);
      ++i;
      continue;
    }
    std::int64_t end = i;
    while (end < n && std::isfinite(samples[std::size_t(end)])) ++end;
    auto y_of = [&](std::int64_t p) {
      return area.y + level_of(area, r.low, r.high, samples[std::size_t(p)]) + 0.5;
    };
    if (end - i == 1) {  // a lone sample between gaps: a dot, as a line has no length
      canvas.fill_pixels(area.x + x_of(i) - 1, int(y_of(i)) - 1, 3, 3);
    } else {
      cairo_move_to(cr, area.x + x_of(i) + 0.5, y_of(i));
      for (std::int64_t p = i + 1; p < end; ++p) cairo_line_to(cr, area.x + x_of(p) + 0.5, y_of(p));
      cairo_stroke(cr);
    }
    i = end;
  }
  cairo_restore(cr);
}

void run_plot(const plot_options& options, context& shared) {
  const std::string& file = options.picture.file();
  auto [input, output, points] = options.picture.open("time axis");
  const recording_header& header = input.header();
  if (header.channels.empty())
    throw error(file + " holds no channels to draw", error_kind::invalid_argument);
  auto chosen = options.channels.columns(header, file);
  const int width = options.picture.width();
  const int height = picture_height(options, chosen.size());
  auto areas = strip_areas(width, height, chosen.size());
  const int columns = areas.front().width;
  const std::int64_t n = points.size();
  if (n == 0) throw error(file + " holds no points to draw", error_kind::invalid_argument);

  progress bar(shared, "plot", std::uint64_t(n));
  std::vector<strip_summary> summaries(chosen.size());
  std::optional<column_bins> bins;
  std::vector<float> samples;  // channel by channel, when there are no more points than columns
  if (n > columns) {
    bins.emplace(chosen, header.channels.size(), n, columns);
    // Blocks that stay in a core's own cache between the read and the sums: faster than larger
    // ones, and than reading ahead on a second thread, which hands every byte across caches.
    // Each block goes to an address with the same offset within a page as its bytes have in the
    // file: where the buffer stands a few bytes ahead of that, the kernel's copy takes three
    // times as long (AMD Zen 3).
    const std::size_t row = header.row_bytes();
    const std::size_t block_bytes = std::max<std::size_t>(block_budget / row, 1) * row;
    std::vector<std::byte> storage(block_bytes + page_bytes);
    std::uint64_t position = input.block_offset() + std::uint64_t(points.first) * row;
    for (std::int64_t left = n; left > 0;) {
      std::size_t rows = std::size_t(std::min<std::int64_t>(left, std::int64_t(block_bytes / row)));
      std::size_t shift =
          std::size_t(position - reinterpret_cast<std::uintptr_t>(storage.data())) % page_bytes;
      auto piece = std::span(storage).subspan(shift, rows * row);
      input.read_raw(piece);
      bins->add(piece);
      position += piece.size();
      left -= std::int64_t(rows);
      bar.advance(rows);
    }
    for (std::size_t j = 0; j < chosen.size(); ++j)
      for (const column_summary& c : bins->channel(j))
        summaries[j].add(c.min, c.max, c.finite, c.missing);
  } else {
    // Rows a block at a time even here: a few points of very many channels are still a lot.
    const std::size_t width = header.channels.size();
    samples.resize(chosen.size() * std::size_t(n));
    std::vector<float> rows(std::max<std::size_t>(block_budget / header.row_bytes(), 1) * width);
    for (std::int64_t i = 0; i < n;) {
      std::size_t got = input.read_rows(
          std::span(rows).first(std::min<std::size_t>(rows.size(), std::size_t(n - i) * width)));
      for (std::size_t r = 0; r < got; ++r, ++i) {
        for (std::size_t j = 0; j < chosen.size(); ++j) {
          float v = rows[r * width + chosen[j]];
          samples[j * std::size_t(n) + std::size_t(i)] = v;
          bool finite = std::isfinite(v);
          summaries[j].add(v, v, finite, !finite);
        }
      }
    }
  }

  png_canvas canvas(width, height);
  draw_time_axis(canvas, areas, double(points.first) / header.frequency,
                 double(points.end) / header.frequency);
  for (std::size_t j = 0; j < chosen.size(); ++j) {
    const plot_area& area = areas[j];
    value_range r = range_of(summaries[j], area.height);
    if (summaries[j].finite > 0) draw_value_axis(canvas, area, r.low, r.high, true);
    if (bins) {
      draw_envelope(canvas, area, bins->channel(j), r);
    } else {
      draw_line(canvas, area, std::span(samples).subspan(j * std::size_t(n), std::size_t(n)), r);
    }
    draw_frame(canvas, area);
    draw_header(canvas, area, header.channels[chosen[j]], summaries[j]);
  }
  output.write(canvas.png());
  output.commit();
}

}  // namespace
}  // namespace chanlog::cli

void chanlog_plot(const chanlog::cli::plot_options& options, chanlog::cli::context& shared) {
  chanlog::cli::run_plot(options, shared);
}
