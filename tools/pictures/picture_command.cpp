#include "pictures/picture_command.h"

#include <cmath>

#include "chanlog/error.h"
#include "program/number_text.h"

namespace chanlog::cli {

void picture_request::add_to(CLI::App& command, const picture_sizes& sizes) {
  command.add_option("FILE", file_, "Data file (- for standard input, with -o)")->required();
  range_.add_to(command);
  width_ = sizes.default_width;
  command.add_option("--width", width_, "Width in pixels")
      ->capture_default_str()
      ->check(CLI::Range(sizes.min_width, max_picture_side));
  auto* height = command.add_option("--height", height_, sizes.height_help)
                     ->check(CLI::Range(sizes.min_height, max_picture_side));
  if (sizes.default_height) {
    height_ = sizes.default_height;
    height->default_val(*sizes.default_height)->capture_default_str();
  }
  output_.add_to(command, "the PNG", ".png");
}

picture_request::opened picture_request::open(std::string_view axis) const {
  (void)output_.path_for(file_);  // a bad command line is told before anything is read
  auto input = data_reader::open(file_);
  // Opened before the long read, so that a target that cannot be written is refused at once; the
  // picture goes there only once it is whole.
  auto output = output_.start(file_);
  const recording_header& header = input.header();
  if (!(header.frequency > 0) || !std::isfinite(header.frequency))
    throw error("The rate of " + file_ + " is " + number_text(header.frequency) +
                    " samples/second: there is no " + std::string(axis) + " to draw",
                error_kind::invalid_argument);
  point_range points = range_.points_of(header, file_);
  input.skip_rows(points.first);
  return {std::move(input), std::move(output), points};
}

}  // namespace chanlog::cli
