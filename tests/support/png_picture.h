// Pictures the chanlog program writes, read back with libpng for the tests to look at: pixels,
// and the plotting areas, found by their frames.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace test_support {

struct pixel {
  int red, green, blue;  // 0 to 255

  int lightness() const { return (2 * red + 7 * green + blue) / 10; }
  bool is_grey() const { return red == green && green == blue; }
  // Anything drawn in the colours of data: blue, red, or the dark to bright of a spectrum.
  bool is_data() const { return !is_grey(); }
  bool is_blue() const { return blue > red + 40 && blue > green + 20; }
  bool is_red() const { return red > 150 && green < 100 && blue < 100; }
};

// Pixels that show data, inside a one-pixel frame.
struct area {
  int x, y, width, height;
  int right() const { return x + width; }  // one past the last column
  int bottom() const { return y + height; }
};

class png_picture {
 public:
  // Throws std::runtime_error when the bytes are not a whole PNG.
  static png_picture from_bytes(const std::string& bytes);
  static png_picture from_file(const std::string& path);

  int width() const { return width_; }
  int height() const { return height_; }
  pixel at(int x, int y) const;
  // The plotting areas, top to bottom: the insides of frames at least 50 pixels wide.
  std::vector<area> areas() const;
  // The text the file holds under `key` (a tEXt or uncompressed iTXt chunk), empty if none.
  std::string text(const std::string& key) const;

 private:
  int width_ = 0, height_ = 0;
  std::map<std::string, std::string> texts_;
  std::vector<std::uint8_t> rgb_;
};

}  // namespace test_support
