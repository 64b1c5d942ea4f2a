// chanlog spectrogram -c NAME [--window N] [--frequencies A:B] [--log-frequency] [--seconds A:B]
// [-o OUT.png] FILE: a short-time Fourier transform picture of one channel. Windows of N points
// (Hann), each half over the one before, are transformed as they stream past
// (pictures/spectrogram_power.h); each time column shows the mean power of the windows whose
// centres fall in it, so memory is bounded by the picture whatever the length of the recording.
// Where the frequency bins outnumber the pixel rows, a row shows the strongest bin it covers.
// This is the drawing, in the chanlog-pictures module; the options are the program's
// (spectrogram_options.cpp).
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <system_error>
#include <thread>

#include "modules/entries.h"
#include "pictures/picture_axes.h"
#include "pictures/picture_command.h"
#include "pictures/png_canvas.h"
#include "pictures/spectrogram_options.h"
#include "pictures/spectrogram_power.h"
#include "program/blocks.h"
#include "program/channel_choice.h"
#include "program/number_text.h"
#include "program/point_range.h"
#include "program/processors.h"
#include "program/progress.h"
#include "program/read_ahead.h"

namespace chanlog::cli {
namespace {

using namespace spectrogram_frame;

constexpr int legend_gap = 14;
constexpr int legend_width = 14;
// Blocks of 2 MiB read ahead: with the transforms shared out, the reading is what is left, and
// blocks of 256 KiB took a quarter longer (bench/README.md).
constexpr std::size_t block_budget = std::size_t{1} << 21;
constexpr unsigned max_painting_threads = 8;

constexpr rgb no_data_colour{0.97, 0.97, 0.97};

// The frequencies drawn, low to high, up the picture.
struct frequency_axis {
  double low, high;
  bool log;

  // The frequency at a share of the height, 0 at the bottom edge, 1 at the top.
  double at(double share) const {
    return log ? low * std::pow(high / low, share) : low + share * (high - low);
  }
  double share_of(double f) const {
    return log ? std::log(f / low) / std::log(high / low) : (f - low) / (high - low);
  }
};

frequency_axis frequencies_of(const spectrogram_options& options, double rate, std::size_t n_window,
                              const std::string& file) {
  range_ends ends;
  if (!options.frequencies.empty()) ends = *parse_range(options.frequencies, true);
  const double nyquist = rate / 2;
  // A log axis starts by default at the first bin above 0 Hz.
  frequency_axis axis{ends.from.value_or(options.log_frequency ? rate / double(n_window) : 0),
                      ends.to.value_or(nyquist), options.log_frequency};
  if (axis.low < 0 || axis.low > nyquist || axis.high > nyquist)
    throw CLI::ValidationError("--frequencies", options.frequencies + " reaches outside 0 to " +
                                                    number_text(nyquist) +
                                                    " Hz, half the rate of " + file);
  if (axis.log && !(axis.low > 0))
    throw CLI::ValidationError("--log-frequency", "the frequencies must start above 0 Hz, not at " +
                                                      number_text(axis.low));
  if (!(axis.low < axis.high))
    throw CLI::ValidationError(
        "--frequencies",
        (options.frequencies.empty() ? number_text(axis.low) + ":" + number_text(axis.high)
                                     : options.frequencies) +
            " is an empty range of frequencies");
  return axis;
}

// The bins each pixel row shows, the bottom row first: those whose frequencies fall within the
// row, or the one nearest its middle where none does. Worked out in bins, where the default
// range ends exactly on the last bin.
std::vector<bin_span> bins_of_rows(const frequency_axis& axis, int rows, double rate,
                                   std::size_t n_window) {
  const std::size_t bins = n_window / 2 + 1;
  auto bin_at = [&](double share) { return axis.at(share) * double(n_window) / rate; };
  std::vector<double> edges(std::size_t(rows) + 1);
  for (int r = 0; r <= rows; ++r) edges[std::size_t(r)] = bin_at(double(r) / rows);
  auto clamped = [&](double k) { return std::size_t(std::clamp(k, 0.0, double(bins))); };
  std::vector<bin_span> spans(static_cast<std::size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    std::size_t first = clamped(std::ceil(edges[std::size_t(r)]));
    std::size_t end = clamped(r + 1 == rows ? std::floor(edges[std::size_t(r) + 1]) + 1
                                            : std::ceil(edges[std::size_t(r) + 1]));
    if (first >= end) {
      first = std::min(bins - 1, clamped(std::round(bin_at((r + 0.5) / rows))));
      end = first + 1;
    }
    spans[std::size_t(r)] = {first, end};
  }
  return spans;
}

// Round frequencies up a log axis: 1, 2 and 5 or only 1 times the powers of ten, whichever
// leaves room between the labels, or where no decade has two, ticks as a linear axis has them.
std::vector<tick> log_ticks(const frequency_axis& axis, int count) {
  for (std::vector<double> steps : {std::vector<double>{1, 2, 5}, std::vector<double>{1}}) {
    std::vector<tick> ticks;
    for (double decade = std::floor(std::log10(axis.low));
         decade <= std::ceil(std::log10(axis.high)); ++decade) {
      for (double m : steps) {
        double value = m * std::pow(10.0, decade);
        if (value >= axis.low * (1 - 1e-9) && value <= axis.high * (1 + 1e-9))
          ticks.push_back({value, number_text(value)});
      }
    }
    if (ticks.size() >= 2 && int(ticks.size()) <= count) return ticks;
    if (ticks.size() < 2) break;
  }
  return axis_ticks(axis.low, axis.high, count);
}

void draw_frequency_axis(const png_canvas& canvas, const plot_area& area,
                         const frequency_axis& axis) {
  if (!axis.log) {
    draw_value_axis(canvas, area, axis.low, axis.high, false);
  } else {
    constexpr int tick_spacing = 32, tick_length = 4;
    for (const tick& t : log_ticks(axis, std::max(1, area.height / tick_spacing))) {
      int y = area.y + int(std::lround((1 - axis.share_of(t.value)) * (area.height - 1)));
      canvas.colour(frame_colour);
      canvas.fill_pixels(area.x - 1 - tick_length, y, tick_length, 1);
      canvas.colour(ink);
      canvas.text(area.x - tick_length - 4, y + 4.5, t.label, text_align::right);
    }
  }
  cairo_t* cr = canvas.cairo();
  cairo_save(cr);
  canvas.colour(quiet_ink);
  cairo_translate(cr, 20, area.y + area.height / 2.0);
  cairo_rotate(cr, -std::numbers::pi / 2);
  canvas.text(0, 0, axis.log ? "frequency [Hz], log scale" : "frequency [Hz]", text_align::centre);
  cairo_restore(cr);
}

// What the power is in: a density of the channel's unit squared, a unit of several parts in
// brackets so that the square is plainly of all of it, and no "1" squared for a pure number.
std::string density_unit(const std::string& unit) {
  if (unit == "1") return "1/Hz";
  bool compound = unit.find_first_of(" /*^.") != std::string::npos;
  return "1 " + (compound ? "(" + unit + ")" : unit) + "\u00b2/Hz";
}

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

// A colour channel as the picture holds it.
std::uint8_t byte_of(double value) {
  return std::uint8_t(std::lround(std::clamp(value, 0.0, 1.0) * 255));
}

// work(c) for every c < columns (columns or rows of the picture), shared out between a few
// threads.
void for_columns(int columns, const std::function<void(int)>& work) {
  const int parts = int(std::clamp(usable_processors(), 1u, max_painting_threads));
  auto part = [&](int k) {
    for (int c = columns * k / parts; c < columns * (k + 1) / parts; ++c) work(c);
  };
  std::vector<std::jthread> helpers;
  int k = 1;
  try {
    for (; k < parts; ++k) helpers.emplace_back(part, k);
  } catch (const std::system_error&) {
    for (; k < parts; ++k) part(k);  // no more threads: the rest here
  }
  part(0);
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
  const double rate = header.frequency;
  const frequency_axis axis = frequencies_of(options, rate, n_window, file);

  const int width = options.picture.width(), height = *options.picture.height();
  plot_area area{margin_left, margin_top, width - margin_left - margin_right,
                 height - margin_top - margin_bottom};
  const std::int64_t windows = (points.size() - std::int64_t(n_window)) / std::int64_t(hop) + 1;

  spectrogram_layout layout{n_window, windows, area.width, rate,
                            bins_of_rows(axis, area.height, rate, n_window)};
  // What does not depend on the power (the canvas, its fonts, the axes and the title) is drawn
  // on a thread of its own while the windows are transformed; the plotting area is painted
  // over the time axis's grid lines afterwards.
  const std::string title = channel_label(shown);
  const std::string description = "power in dB re " + density_unit(shown.unit) + "; windows of " +
                                  number_text(std::int64_t(n_window)) + " points (" +
                                  duration_text(double(n_window) / rate) +
                                  "), Hann, each half over the last";
  const double t0 = double(points.first) / rate, t1 = double(points.end) / rate;
  std::optional<png_canvas> drawn;
  std::exception_ptr drawing_failed;
  std::jthread drawing([&] {
    try {
      png_canvas& canvas = drawn.emplace(width, height);
      const std::array<plot_area, 1> areas{area};
      draw_time_axis(canvas, areas, t0, t1);
      draw_frame(canvas, area);
      draw_frequency_axis(canvas, area, axis);
      canvas.colour(ink);
      canvas.text(area.x, margin_top - 8, title);
      canvas.colour(quiet_ink);
      canvas.text(area.x + canvas.text_width(title) + 12, margin_top - 8, description);
    } catch (...) {
      drawing_failed = std::current_exception();
    }
  });
  progress bar(shared, "spectrogram", std::uint64_t(points.size()));
  // The only channel is read as it stands: picking it out of rows of one would copy every block
  // once more.
  std::vector<std::size_t> picked;
  if (header.channels.size() > 1) picked.push_back(column);
  read_ahead samples(input, points.size(), rows_per_block(header, block_budget),
                     {.columns = std::move(picked), .host_floats = false});
  const spectrogram_power grid(layout, samples, bar, usable_processors());

  // The scale is worked out on ratios to the strongest power, which a signal scaled by a power
  // of two leaves as they are: only the labels of the colour scale change with it.
  double top = 0;
  for (int c = 0; c < grid.columns(); ++c)
    for (int r = 0; r < grid.rows(); ++r)
      if (double p = grid.mean(c, r); std::isfinite(p)) top = std::max(top, p);
  const bool silent = top == 0;  // nothing but silence or gaps
  if (silent) top = 1;
  // Each cell's level in dB below the strongest, then its colour, on every processor: there are
  // about as many cells as pixels, and a logarithm and a colour each are much of the time of a
  // short recording. The colours are kept as the bytes the picture holds, which is small.
  const auto rows = std::size_t(grid.rows());
  auto level = [&](int c, std::size_t r) { return 10 * std::log10(grid.mean(c, int(r)) / top); };
  std::vector<double> weakest_of(std::size_t(grid.columns()), 0.0);
  for_columns(grid.columns(), [&](int c) {
    for (std::size_t r = 0; r < rows; ++r)
      if (double l = level(c, r); std::isfinite(l))
        weakest_of[std::size_t(c)] = std::min(weakest_of[std::size_t(c)], l);
  });
  const double weakest = *std::min_element(weakest_of.begin(), weakest_of.end());
  double floor = silent ? -dynamic_range : std::max(weakest, -dynamic_range);  // below the top
  if (floor >= 0) floor = -1;
  const double top_db = 10 * std::log10(top);
  std::vector<std::array<std::uint8_t, 3>> colours(std::size_t(grid.columns()) * rows);
  for_columns(grid.columns(), [&](int c) {
    for (std::size_t r = 0; r < rows; ++r) {
      double l = level(c, r);
      rgb colour = std::isnan(l) ? no_data_colour : colour_of((l - floor) / -floor);
      colours[std::size_t(c) * rows + r] = {byte_of(colour.red), byte_of(colour.green),
                                            byte_of(colour.blue)};
    }
  });

  drawing.join();
  if (drawing_failed) std::rethrow_exception(drawing_failed);
  png_canvas& canvas = *drawn;
  // Each pixel column shows the window whose centre is nearest the time at its middle; beyond
  // half a hop past the first and last centres there is none (-1).
  const double samples_per_pixel = double(points.size()) / area.width;
  std::vector<int> column_shown(std::size_t(area.width), -1);
  for (int x = 0; x < area.width; ++x) {
    double at = (x + 0.5) * samples_per_pixel - double(n_window) / 2;
    double nearest = std::round(at / double(hop));
    if (nearest >= 0 && nearest < double(windows) && std::abs(at - nearest * hop) <= hop)
      column_shown[std::size_t(x)] = grid.column_of_window(std::int64_t(nearest));
  }
  // Written straight into cairo's pixels, row by row on several threads, as paint_pixels
  // writes them (RGB24: a native word a pixel, red in bits 16-23): a call a pixel took longer
  // than the rest of the drawing.
  cairo_surface_t* surface = cairo_get_target(canvas.cairo());
  cairo_surface_flush(surface);
  unsigned char* pixels = cairo_image_surface_get_data(surface);
  const auto stride = std::size_t(cairo_image_surface_get_stride(surface));
  auto word_of = [](std::array<std::uint8_t, 3> c) {
    return std::uint32_t{0xff} << 24 | std::uint32_t{c[0]} << 16 | std::uint32_t{c[1]} << 8 | c[2];
  };
  const std::uint32_t no_data = word_of(
      {byte_of(no_data_colour.red), byte_of(no_data_colour.green), byte_of(no_data_colour.blue)});
  for_columns(area.height, [&](int y) {
    const std::size_t r = std::size_t(area.height - 1 - y);
    unsigned char* line = pixels + std::size_t(area.y + y) * stride + std::size_t(area.x) * 4;
    for (int x = 0; x < area.width; ++x) {
      int c = column_shown[std::size_t(x)];
      std::uint32_t word = c < 0 ? no_data : word_of(colours[std::size_t(c) * rows + r]);
      std::memcpy(line + std::size_t(x) * 4, &word, 4);
    }
  });
  cairo_surface_mark_dirty_rectangle(surface, area.x, area.y, area.width, area.height);
  draw_legend(canvas, area, top_db + floor, top_db);
  output.write(
      canvas.png(std::vector<picture_text>{{"Title", title}, {"Description", description}}));
  output.commit();
}

}  // namespace
}  // namespace chanlog::cli

void chanlog_spectrogram(const chanlog::cli::spectrogram_options& options,
                         chanlog::cli::context& shared) {
  chanlog::cli::run_spectrogram(options, shared);
}
