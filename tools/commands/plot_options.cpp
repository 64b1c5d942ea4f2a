// chanlog plot: its options and --help, in the program; the drawing is in the chanlog-pictures
// module (commands/plot.cpp), which the callback loads.
#include <memory>
#include <string>

#include "commands/commands.h"
#include "modules/entries.h"
#include "pictures/plot_options.h"
#include "program/module_loader.h"
#include "program/point_range.h"

namespace chanlog::cli {

using namespace plot_frame;

void add_plot(CLI::App& program, context& shared) {
  // Held by a shared pointer because parsing fills it and the callback reads it, both after this
  // function has returned; the callback's copy keeps it alive.
  auto options = std::make_shared<plot_options>();
  CLI::App* command = program.add_subcommand(
      "plot", "A picture (PNG) of a recording: one strip a channel over a shared time axis");
  // Put together here and now, so the program's own footer must be set before this call to appear
  // in it.
  command->footer(
      "Each pixel column shows the smallest to largest of the samples that fall in it, every "
      "sample counted, and inside that the band of one root mean square deviation about their "
      "mean; a stretch with no more points than columns is drawn as a line through its samples. "
      "NaN and infinite samples leave gaps, marked red along the strip's bottom. Memory is "
      "bounded by the picture, whatever the length of the recording.\n" +
      std::string(range_help) + "\n\n" + program.get_footer());
  // No default height, so that picture_height can work one out from the number of channels chosen.
  // The least height is fixed_height(1) plus min_strip_height, just enough for one strip; with
  // more channels strip_areas refuses it once the recording is open. The least width leaves 16
  // pixel columns between the margins.
  options->picture.add_to(
      *command,
      {.default_width = default_width,
       .min_width = margin_left + margin_right + 16,
       .default_height = std::nullopt,
       .min_height = margin_top + margin_bottom + header_height + 2 + min_strip_height,
       .height_help = "Height in pixels (default: " + std::to_string(default_strip_height) +
                      " a strip and at most " + std::to_string(max_default_height) +
                      ", but at least " + std::to_string(min_default_strip_height) +
                      " a strip, up to " + std::to_string(max_picture_side) +
                      "; a lower one keeps a value tick a strip)"});
  options->channels.add_to(*command, "to draw");
  // The context is captured by reference and must outlive the parsing.
  command->callback([options, &shared] {
    CHANLOG_MODULE_CALL("chanlog-pictures", chanlog_plot, *options, shared);
  });
}

}  // namespace chanlog::cli
