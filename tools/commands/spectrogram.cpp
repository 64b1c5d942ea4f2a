// chanlog spectrogram -c NAME [--window N] [--seconds A:B] [-o OUT.png] FILE: a short-time
// Fourier transform picture of one channel. Windows of N points (Hann), each half over the one
// before, are transformed as they stream past; the picture has a fixed number of time columns,
// and each column shows the mean power of the windows whose centres fall in it, so memory is
// bounded by the picture whatever the length of the recording. Where the frequency bins outnumber
// the pixel rows, a row shows the strongest bin it covers. This is the drawing, in the
// chanlog-pictures module; the options are the program's (spectrogram_options.cpp).
#include <bit>
#include <cmath>
#include <memory>
#include <numbers>

#include "modules/entries.h"
#include "pictures/picture_axes.h"
#include "pictures/picture_command.h"
#include "pictures/png_canvas.h"
#include "pictures/real_fft.h"
#include "pictures/spectrogram_options.h"
#include "program/blocks.h"
#include "program/channel_choice.h"
#include "program/number_text.h"
#include "program/progress.h"

namespace chanlog::cli {
namespace {

using namespace spectrogram_layout;

constexpr int legend_gap = 14;
constexpr int legend_width = 14;
constexpr std::size_t block_budget = std::size_t{1} << 18;

constexpr rgb no_data_colour{0.97, 0.97, 0.97};

// Dark to bright, its lightness rising all the way, so that the strongest power is the
// brightest pixel in colour and in grey alike.
rgb colour_of(double share) {
  static constexpr rgb stops[] = {{0.00, 0.00, 0.02}, {0.17, 0.05, 0.36}, {0.45, 0.07, 0.50},
                                  {0.75, 0.18, 0.40}, {0.95, 0.40, 0.20}, {1.00, 0.70, 0.10},
                                  {1.00, 0.96, 0.62}};
  constexpr int last = int(std::size(stops)) - 1;
  double at = std::clamp(share, 0.0, 1.0) * last;
  int i = std::min(int(at), last - 1);
  double f = at - i;
  const rgb &a = stops[i], &b = stops[i + 1];
  return {a.red + (b.red - a.red) * f, a.green + (b.green - a.green) * f,
          a.blue + (b.blue - a.blue) * f};
}

// The power of the windows, summed column by column and row by row of the picture.
class power_grid {
 public:
  // `scale` turns each bin's |X|^2 into the density it stands for.
  power_grid(std::int64_t windows, int columns, std::vector<float> scale, int rows)
      : windows_(windows),
        columns_(int(std::min<std::int64_t>(windows, columns))),
        rows_(int(std::min<std::size_t>(scale.size(), std::size_t(rows)))),
        scale_(std::move(scale)),
        row_of_bin_(scale_.size()),
        sums_(std::size_t(columns_) * std::size_t(rows_)),
        counts_(std::size_t(columns_)),
        row_power_(std::size_t(rows_)) {
    for (std::size_t k = 0; k < scale_.size(); ++k)
      row_of_bin_[k] = int(k * std::size_t(rows_) / scale_.size());
  }

  std::int64_t windows() const { return windows_; }
  int columns() const { return columns_; }
  int rows() const { return rows_; }
  int row_of_bin(std::size_t k) const { return row_of_bin_[k]; }
  int column_of_window(std::int64_t j) const { return int(j * columns_ / windows_); }

  // The |X|^2 of window j, bin by bin.
  void add(std::int64_t window, std::span<const float> power) {
    double* sums = &sums_[std::size_t(column_of_window(window)) * std::size_t(rows_)];
    if (std::size_t(rows_) == scale_.size()) {
      for (std::size_t k = 0; k < scale_.size(); ++k) sums[k] += power[k] * scale_[k];
    } else {
      std::fill(row_power_.begin(), row_power_.end(), 0.0f);
      for (std::size_t k = 0; k < scale_.size(); ++k) {
        float& p = row_power_[std::size_t(row_of_bin_[k])];
        p = std::max(p, power[k] * scale_[k]);
      }
      for (std::size_t r = 0; r < row_power_.size(); ++r) sums[r] += row_power_[r];
    }
    ++counts_[std::size_t(column_of_window(window))];
  }

  // The mean power at a cell, NaN where no window was summed.
  double mean(int column, int row) const {
    auto n = counts_[std::size_t(column)];
    if (n == 0) return NAN;
    return sums_[std::size_t(column) * std::size_t(rows_) + std::size_t(row)] / double(n);
  }

 private:
  std::int64_t windows_;
  int columns_;
  int rows_;
  std::vector<float> scale_;
  std::vector<int> row_of_bin_;
  std::vector<double> sums_;  // column by column
  std::vector<std::int64_t> counts_;
  std::vector<float> row_power_;
};

std::size_t window_length(const spectrogram_options& options, std::int64_t points,
                          const std::string& file) {
  if (options.window) {
    if (*options.window > points)
      throw error("--window " + number_text(std::int64_t{*options.window}) +
                      " is longer than the " + number_text(points) + " points drawn from " + file,
                  error_kind::invalid_argument);
    return std::size_t(*options.window);
  }
  auto fitting = std::min<std::int64_t>(default_window, points / 2 * 2);
  if (fitting < 4)
    throw error("Too few points in " + file + " for a spectrogram: " + number_text(points),
                error_kind::invalid_argument);
  return std::size_t(fitting);
}

void draw_legend(const png_canvas& canvas, const plot_area& area, double low, double high) {
  plot_area bar{area.x + area.width + legend_gap, area.y, legend_width, area.height};
  canvas.paint_pixels(bar.x, bar.y, bar.width, bar.height, [&](int, int y) {
    return colour_of(1 - double(y - bar.y) / std::max(1, bar.height - 1));
  });
  draw_frame(canvas, bar);
  auto ticks = axis_ticks(low, high, std::max(1, bar.height / 40));
  for (const tick& t : ticks) {
    int y = bar.y + row_of(bar, low, high, t.value);
    canvas.colour(frame_colour);
    canvas.fill_pixels(bar.x + bar.width + 1, y, 4, 1);
    canvas.colour(ink);
    canvas.text(bar.x + bar.width + 8, y + 4.5, t.label);
  }
  canvas.colour(quiet_ink);
  canvas.text(bar.x, bar.y - 8, "dB");
}

void run_spectrogram(const spectrogram_options& options, context& shared) {
  const std::string& file = options.picture.file();
  auto [input, output, points] = options.picture.open("frequency axis");
  const recording_header& header = input.header();
  const std::size_t column = options.channel.columns(header, file).front();
  const channel& shown = header.channels[column];
  const std::size_t n_window = window_length(options, points.size(), file);
  const std::size_t hop = n_window / 2;
  const std::size_t bins = n_window / 2 + 1;
  const double rate = header.frequency;

  const int width = options.picture.width(), height = *options.picture.height();
  plot_area area{margin_left, margin_top, width - margin_left - margin_right,
                 height - margin_top - margin_bottom};
  const std::int64_t windows = (points.size() - std::int64_t(n_window)) / std::int64_t(hop) + 1;

  // Periodic Hann; the power is a density, unit^2 per Hz, one-sided.
  std::vector<float> taper(n_window);
  double taper_energy = 0;
  for (std::size_t i = 0; i < n_window; ++i) {
    taper[i] = float(0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(n_window)));
    taper_energy += double(taper[i]) * taper[i];
  }
  std::vector<float> scale(bins);
  for (std::size_t k = 0; k < bins; ++k)
    scale[k] = float((k == 0 || 2 * k == n_window ? 1 : 2) / (rate * taper_energy));
  power_grid grid(windows, area.width, std::move(scale), area.height);
  real_fft fft(n_window);
  std::vector<float> tapered(n_window), power(bins);

  progress bar(shared, "spectrogram", std::uint64_t(points.size()));
  const std::size_t row_width = header.channels.size();
  std::vector<float> rows(rows_per_block(header, block_budget) * row_width);
  std::vector<float> pending;  // samples of the channel not yet past every window they are in
  pending.reserve(n_window + rows.size() / row_width);
  std::size_t start = 0;  // the first sample of the next window within pending
  std::int64_t window = 0;
  for (std::int64_t left = points.size(); left > 0 && window < windows;) {
    auto piece = std::span(rows).first(
        std::size_t(std::min<std::int64_t>(left, std::int64_t(rows.size() / row_width))) *
        row_width);
    std::size_t got = input.read_rows(piece);
    left -= std::int64_t(got);
    bar.advance(got);
    std::size_t held = pending.size();
    pending.resize(held + got);
    for (std::size_t r = 0; r < got; ++r) pending[held + r] = piece[r * row_width + column];
    for (; pending.size() - start >= n_window && window < windows; start += hop, ++window) {
      // A window with a NaN or infinity in it has no spectrum: it is left out of its column.
      // Told by the exponent bits, which the compiler checks many at a time.
      std::uint32_t not_finite = 0;
      for (std::size_t i = 0; i < n_window; ++i) {
        float v = pending[start + i];
        not_finite |= (std::bit_cast<std::uint32_t>(v) & 0x7f800000) == 0x7f800000;
        tapered[i] = v * taper[i];
      }
      if (not_finite) continue;
      fft.power(tapered, power);
      grid.add(window, power);
    }
    pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(start));
    start = 0;
  }

  double top = -INFINITY, floor = INFINITY;
  for (int c = 0; c < grid.columns(); ++c) {
    for (int r = 0; r < grid.rows(); ++r) {
      double db = 10 * std::log10(grid.mean(c, r));
      if (std::isfinite(db)) {
        top = std::max(top, db);
        floor = std::min(floor, db);
      }
    }
  }
  if (!std::isfinite(top)) top = 0, floor = -dynamic_range;  // nothing but silence or gaps
  floor = std::max(floor, top - dynamic_range);
  if (floor >= top) floor = top - 1;

  png_canvas canvas(width, height);
  const double t0 = double(points.first) / rate, t1 = double(points.end) / rate;
  const std::array<plot_area, 1> areas{area};
  draw_time_axis(canvas, areas, t0, t1);
  // Each pixel column shows the window whose centre is nearest the time at its middle; beyond
  // half a hop past the first and last centres there is none.
  const double samples_per_pixel = double(points.size()) / area.width;
  const double bin_width = rate / double(n_window);
  canvas.paint_pixels(area.x, area.y, area.width, area.height, [&](int x, int y) {
    double at = (x - area.x + 0.5) * samples_per_pixel - double(n_window) / 2;
    double nearest = std::round(at / double(hop));
    if (nearest < 0 || nearest >= double(windows) || std::abs(at - nearest * hop) > hop)
      return no_data_colour;
    double frequency = (area.height - (y - area.y) - 0.5) / area.height * rate / 2;
    auto k = std::min(bins - 1, std::size_t(std::max(0.0, std::round(frequency / bin_width))));
    double p = grid.mean(grid.column_of_window(std::int64_t(nearest)), grid.row_of_bin(k));
    if (std::isnan(p)) return no_data_colour;
    return colour_of((10 * std::log10(p) - floor) / (top - floor));
  });
  draw_frame(canvas, area);
  draw_value_axis(canvas, area, 0, rate / 2, false);
  cairo_t* cr = canvas.cairo();
  cairo_save(cr);
  canvas.colour(quiet_ink);
  cairo_translate(cr, 20, area.y + area.height / 2.0);
  cairo_rotate(cr, -std::numbers::pi / 2);
  canvas.text(0, 0, "frequency [Hz]", text_align::centre);
  cairo_restore(cr);
  draw_legend(canvas, area, floor, top);
  canvas.colour(ink);
  std::string title = channel_label(shown);
  canvas.text(area.x, margin_top - 8, title);
  canvas.colour(quiet_ink);
  canvas.text(area.x + canvas.text_width(title) + 12, margin_top - 8,
              "power in dB of 1 " + shown.unit + "\u00b2/Hz; windows of " +
                  number_text(std::int64_t(n_window)) + " points (" +
                  number_text(double(n_window) / rate) + " s), Hann, each half over the last");
  output.write(canvas.png());
  output.commit();
}

}  // namespace
}  // namespace chanlog::cli

void chanlog_spectrogram(const chanlog::cli::spectrogram_options& options,
                         chanlog::cli::context& shared) {
  chanlog::cli::run_spectrogram(options, shared);
}
