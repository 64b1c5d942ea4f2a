// What the picture subcommands (plot, spectrogram) share: the recording drawn and the stretch of
// it, the picture's size, -o with FILE.png by default, and the opening of both ends before the
// long read, so that a target that cannot be written or a recording with no time axis is refused
// at once.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "chanlog/data_reader.h"
#include "chanlog/file_writer.h"
#include "program/outputs.h"
#include "program/point_range.h"

namespace chanlog::cli {

// The largest side of a picture, in pixels.
inline constexpr int max_picture_side = 8192;

struct picture_sizes {
  int default_width;
  int min_width;
  std::optional<int> default_height;  // none: the subcommand works it out
  int min_height;
  std::string height_help = "Height in pixels";
};

class picture_request {
 public:
  // Adds FILE, --points/--seconds, --width, --height and -o to `command`.
  void add_to(CLI::App& command, const picture_sizes& sizes);

  const std::string& file() const { return file_; }
  int width() const { return width_; }
  std::optional<int> height() const { return height_; }

  struct opened {
    data_reader input;   // at the first point drawn
    file_writer output;  // the PNG, once it is whole
    point_range points;
  };
  // Opens the recording and the output and checks that the recording has a time axis; `axis`
  // says which axis a rate that is no positive number leaves nothing to draw on ("time axis").
  opened open(std::string_view axis) const;

 private:
  std::string file_;
  range_choice range_;
  int width_ = 0;
  std::optional<int> height_;
  file_output output_;
};

}  // namespace chanlog::cli
