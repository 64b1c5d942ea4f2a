#include "png_picture.h"

#include <png.h>

#include <cstring>
#include <stdexcept>

#include "support.h"

namespace test_support {
namespace {

constexpr int min_frame_width = 50;

// The frame colour of the pictures: tinted, unlike any grey of text smoothed onto white.
bool is_frame(const pixel& p) {
  return p.red == p.green && p.blue > p.red + 10 && p.red > 80 && p.red < 110;
}

// The text chunks, walked by hand: libpng's simple reader leaves them out. Each chunk is its
// length (big-endian), its type, its data and a CRC.
std::map<std::string, std::string> texts_of(const std::string& bytes) {
  std::map<std::string, std::string> texts;
  for (std::size_t at = 8; at + 12 <= bytes.size();) {
    std::size_t length = 0;
    for (int i = 0; i < 4; ++i) length = length << 8 | std::uint8_t(bytes[at + std::size_t(i)]);
    std::string type = bytes.substr(at + 4, 4);
    if (at + 12 + length > bytes.size()) break;
    std::string data = bytes.substr(at + 8, length);
    at += 12 + length;
    auto key_end = data.find('\0');
    if (key_end == std::string::npos) continue;
    std::string key = data.substr(0, key_end);
    if (type == "tEXt") {
      texts[key] = data.substr(key_end + 1);
    } else if (type == "iTXt" && key_end + 2 < data.size() && data[key_end + 1] == 0) {
      // Not compressed: the language and the translated key, each ended by a NUL, then the text.
      auto language_end = data.find('\0', key_end + 3);
      auto translated_end =
          language_end == std::string::npos ? language_end : data.find('\0', language_end + 1);
      if (translated_end != std::string::npos) texts[key] = data.substr(translated_end + 1);
    }
  }
  return texts;
}

}  // namespace

png_picture png_picture::from_bytes(const std::string& bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    throw std::runtime_error(std::string("not a PNG: ") + image.message);
  image.format = PNG_FORMAT_RGB;
  png_picture picture;
  picture.width_ = int(image.width);
  picture.height_ = int(image.height);
  picture.rgb_.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, picture.rgb_.data(), 0, nullptr))
    throw std::runtime_error(std::string("broken PNG: ") + image.message);
  picture.texts_ = texts_of(bytes);
  return picture;
}

png_picture png_picture::from_file(const std::string& path) {
  return from_bytes(read_file(path));
}

pixel png_picture::at(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_)
    throw std::out_of_range("pixel outside the picture");
  const std::uint8_t* p = &rgb_[(std::size_t(y) * std::size_t(width_) + std::size_t(x)) * 3];
  return {p[0], p[1], p[2]};
}

std::string png_picture::text(const std::string& key) const {
  auto found = texts_.find(key);
  return found == texts_.end() ? "" : found->second;
}

std::vector<area> png_picture::areas() const {
  // Horizontal runs of frame colour, then each top line paired with the next line below it
  // that spans the same columns.
  struct run {
    int x, y, length;
  };
  std::vector<run> lines;
  for (int y = 0; y < height_; ++y) {
    for (int x = 0; x < width_;) {
      int end = x;
      while (end < width_ && is_frame(at(end, y))) ++end;
      if (end - x >= min_frame_width) lines.push_back({x, y, end - x});
      x = end == x ? x + 1 : end;
    }
  }
  std::vector<area> found;
  std::vector<bool> used(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (used[i]) continue;
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      if (used[j] || lines[j].x != lines[i].x || lines[j].length != lines[i].length) continue;
      if (lines[j].y == lines[i].y + 1) break;  // a thick line, not a frame
      used[i] = used[j] = true;
      found.push_back(
          {lines[i].x + 1, lines[i].y + 1, lines[i].length - 2, lines[j].y - lines[i].y - 1});
      break;
    }
  }
  return found;
}

}  // namespace test_support
