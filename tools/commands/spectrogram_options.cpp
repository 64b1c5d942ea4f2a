// chanlog spectrogram: its options and --help, in the program; the drawing is in the
// chanlog-pictures module (commands/spectrogram.cpp), which the callback loads.
#include <memory>
#include <string>

#include "commands/commands.h"
#include "modules/entries.h"
#include "pictures/spectrogram_options.h"
#include "program/module_loader.h"
#include "program/point_range.h"

namespace chanlog::cli {

using namespace spectrogram_frame;

// Registers one subcommand whose parsed values all land in a single options object, filled by
// CLI11 while it parses and read by the callback afterwards. Checks that need only one argument's
// text or range sit on the options, and the evenness of the window is tested in the callback,
// before the drawing module is called.
void add_spectrogram(CLI::App& program, context& shared) {
  auto options = std::make_shared<spectrogram_options>();
  CLI::App* command = program.add_subcommand(
      "spectrogram", "A short-time Fourier transform picture (PNG) of one channel");
  // The text is put together here, once, so the program's own footer must be set before this
  // function is called for it to appear at the end.
  command->footer(
      "Frequency up to half the rate (or as --frequencies has it, on a log scale with "
      "--log-frequency), time in seconds, and the power spectral density in dB re 1 unit^2/Hz "
      "(one-sided), from the strongest down by " +
      std::to_string(int(dynamic_range)) +
      " dB, with its colour scale. Every window of N points (Hann, each half over the one "
      "before) is transformed, on every processor the program may use and summed in the same "
      "order whatever their number; the picture has one time column a pixel, each showing the mean "
      "power of the windows whose centres fall in it, so that memory is bounded by the picture "
      "whatever the length of the recording. Where the frequency bins outnumber the pixel rows, "
      "a row shows the strongest bin it covers. Windows holding a NaN or infinite sample are "
      "left out, and show as gaps; the last points that fill no whole window are not shown.\n" +
      std::string(range_help) + "\n\n" + program.get_footer());
  // The minimum sizes leave at least 16 pixels each way for the plot once the margins are taken
  // off.
  options->picture.add_to(*command, {.default_width = default_width,
                                     .min_width = margin_left + margin_right + 16,
                                     .default_height = default_height,
                                     .min_height = margin_top + margin_bottom + 16});
  options->channel.add_one_to(*command, "to transform");
  command
      ->add_option("--window", options->window,
                   "Points a transform (even; default " + std::to_string(default_window) +
                       ", or fewer when the recording is shorter)")
      ->check(CLI::Range(4, 1 << 20));
  command
      ->add_option("--frequencies", options->frequencies,
                   "Only frequencies A to B Hz, within 0 to half the rate (either end left out: "
                   "that end of it)")
      ->type_name("A:B")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            // The ends parsed here serve only this check and are then dropped.
            auto ends = parse_range(text, true);
            if (!ends) return "not A:B in Hz: " + text;
            // Written as a negated less-than so that equal ends fail too: 50:50 and 50:10 are
            // refused, 10:50 passes. With either end left out there is nothing to compare.
            if (ends->from && ends->to && !(*ends->from < *ends->to))
              return text + " is an empty range of frequencies";
            return "";
          },
          ""));
  command->add_flag("--log-frequency", options->log_frequency,
                    "Frequency on a log scale (from the first bin above 0 Hz unless "
                    "--frequencies says)");
  // The copied shared_ptr keeps the options alive after this function returns; the context is held
  // by reference and must outlive the parse.
  command->callback([options, &shared] {
    // The range check lets odd numbers through: 1023 lies within 4 to 1048576 and is stopped only
    // here. A window not given skips the test.
    if (options->window && *options->window % 2 != 0)
      throw CLI::ValidationError(
          "--window", "an even number of points, not " + std::to_string(*options->window));
    CHANLOG_MODULE_CALL("chanlog-pictures", chanlog_spectrogram, *options, shared);
  });
}

}  // namespace chanlog::cli
