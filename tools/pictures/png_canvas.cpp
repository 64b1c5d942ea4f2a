#include "pictures/png_canvas.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "chanlog/error.h"
#include "program/number_text.h"

namespace chanlog::cli {
namespace {

constexpr double font_size = 12;

// libpng rather than cairo's own PNG writer, which compresses for size and alone took longer
// than drawing a gigabyte's recording: pictures of plain areas and lines lose little to the
// fastest setting.
struct png_encoding {
  const unsigned char* pixels;  // cairo RGB24: native 32-bit words, red in bits 16-23
  std::size_t stride;
  int width, height;
  unsigned char* row;  // width x 3 bytes
  const std::function<void(std::span<const std::byte>)>* take;
  png_textp texts;
  int text_count;
  bool out_of_memory;
  std::array<char, 200> message;
};

// libpng reports failures by longjmp back to encode(); nothing between there and here has a
// destructor to skip.
[[noreturn]] void png_failed(png_structp png, png_const_charp message) {
  auto& e = *static_cast<png_encoding*>(png_get_error_ptr(png));
  std::snprintf(e.message.data(), e.message.size(), "%s", message);
  png_longjmp(png, 1);
}

// Drops warnings, which libpng would otherwise print to stderr.
void png_warned(png_structp, png_const_charp) {}

void png_take(png_structp png, png_bytep data, png_size_t length) {
  auto& e = *static_cast<png_encoding*>(png_get_io_ptr(png));
  try {
    (*e.take)(std::span(reinterpret_cast<const std::byte*>(data), length));
  } catch (const std::bad_alloc&) {
    e.out_of_memory = true;
  }
  if (e.out_of_memory) png_error(png, "out of memory");
}

// The result is in memory, so there is nothing to flush, but libpng's default would take the io
// pointer for a FILE.
void png_flush(png_structp) {}

// Only plain values live here, as setjmp requires.
bool encode(png_encoding& e) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &e, png_failed, png_warned);
  // Either is null only where its memory ran out, which neither can report.
  if (!png) {
    e.out_of_memory = true;
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    e.out_of_memory = true;
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &e, png_take, png_flush);
  png_set_IHDR(png, info, png_uint_32(e.width), png_uint_32(e.height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (e.text_count > 0) png_set_text(png, info, e.texts, e.text_count);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_write_info(png, info);
  for (int y = 0; y < e.height; ++y) {
    const unsigned char* line = e.pixels + std::size_t(y) * e.stride;
    for (int x = 0; x < e.width; ++x) {
      std::uint32_t pixel;
      std::memcpy(&pixel, line + std::size_t(x) * 4, 4);
      e.row[3 * x] = std::uint8_t(pixel >> 16);
      e.row[3 * x + 1] = std::uint8_t(pixel >> 8);
      e.row[3 * x + 2] = std::uint8_t(pixel);
    }
    png_write_row(png, e.row);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Whether cairo's surface, its context or the encoding ran out of memory, the same line.
error cannot_make(int width, int height) {
  return error("Can't make a picture of " + number_text(std::int64_t{width}) + " x " +
                   number_text(std::int64_t{height}) + " pixels.",
               error_kind::out_of_memory);
}

// Clamped before scaling, so that a value outside 0 to 1 saturates instead of wrapping round in
// the byte; 0.5 gives 127.5 and so 128.
std::uint8_t channel_byte(double value) {
  return std::uint8_t(std::lround(std::clamp(value, 0.0, 1.0) * 255));
}

}  // namespace

png_canvas::png_canvas(int width, int height, context_maker make_context)
    : width_(width),
      height_(height),
      surface_(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height)),
      context_(make_context(surface_.get())) {
  // A surface that failed gives a context that failed too, but a context can fail on its own.
  if (cairo_surface_status(surface_.get()) != CAIRO_STATUS_SUCCESS ||
      cairo_status(context_.get()) != CAIRO_STATUS_SUCCESS)
    throw cannot_make(width_, height_);
  cairo_t* cr = cairo();
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, font_size);
}

void png_canvas::colour(const rgb& c) const {
  cairo_set_source_rgb(cairo(), c.red, c.green, c.blue);
}

void png_canvas::fill_pixels(int x, int y, int width, int height) const {
  cairo_t* cr = cairo();
  cairo_save(cr);
  // Set between save and restore, so that what is drawn later through cairo() keeps its smoothing.
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  cairo_rectangle(cr, x, y, width, height);
  cairo_fill(cr);
  cairo_restore(cr);
}

void png_canvas::text(double x, double baseline, std::string_view line, text_align align) const {
  std::string text(line);
  cairo_text_extents_t extents;
  cairo_text_extents(cairo(), text.c_str(), &extents);
  // The shift moves x from the chosen anchor to where the text starts: 40 pixels of text centred
  // on 100 start at 80.
  double shift = align == text_align::left     ? 0
                 : align == text_align::centre ? extents.x_advance / 2
                                               : extents.x_advance;
  cairo_move_to(cairo(), std::round(x - shift), std::round(baseline));
  cairo_show_text(cairo(), text.c_str());
}

double png_canvas::text_width(std::string_view line) const {
  std::string text(line);
  cairo_text_extents_t extents;
  cairo_text_extents(cairo(), text.c_str(), &extents);
  return extents.x_advance;
}

// Nothing clips these writes as cairo clips its own drawing, so the rectangle must lie within the
// picture.
void png_canvas::paint_pixels(int x, int y, int width, int height,
                              const std::function<rgb(int x, int y)>& at) const {
  cairo_surface_t* s = surface_.get();
  cairo_surface_flush(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  for (int row = y; row < y + height; ++row) {
    for (int column = x; column < x + width; ++column) {
      rgb c = at(column, row);
      // RGB24 keeps each pixel in a native 32-bit word, the top byte unused.
      std::uint32_t pixel = std::uint32_t{0xff} << 24 | std::uint32_t{channel_byte(c.red)} << 16 |
                            std::uint32_t{channel_byte(c.green)} << 8 | channel_byte(c.blue);
      std::memcpy(data + std::size_t(row) * std::size_t(stride) + std::size_t(column) * 4, &pixel,
                  4);
    }
  }
  cairo_surface_mark_dirty_rectangle(s, x, y, width, height);
}

std::vector<std::byte> png_canvas::png(const std::vector<picture_text>& texts) const {
  std::vector<std::byte> png;
  this->png(
      [&](std::span<const std::byte> piece) { png.insert(png.end(), piece.begin(), piece.end()); },
      texts);
  return png;
}

void png_canvas::png(const std::function<void(std::span<const std::byte>)>& take,
                     const std::vector<picture_text>& texts) const {
  cairo_surface_t* s = surface_.get();
  cairo_surface_flush(s);
  std::vector<unsigned char> row(std::size_t(width_) * 3);
  // International text chunks, uncompressed: UTF-8 as it stands. libpng only reads them.
  std::vector<png_text_struct> chunks(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    chunks[i].compression = PNG_ITXT_COMPRESSION_NONE;
    chunks[i].key = const_cast<char*>(texts[i].key.c_str());
    chunks[i].text = const_cast<char*>(texts[i].text.c_str());
    chunks[i].itxt_length = texts[i].text.size();
  }
  png_encoding encoding{cairo_image_surface_get_data(s),
                        std::size_t(cairo_image_surface_get_stride(s)),
                        width_,
                        height_,
                        row.data(),
                        &take,
                        chunks.data(),
                        int(chunks.size()),
                        false,
                        {}};
  if (!encode(encoding)) {
    if (encoding.out_of_memory) throw cannot_make(width_, height_);
    throw error(std::string("Couldn't make the picture: ") + encoding.message.data(),
                error_kind::system);
  }
}

}  // namespace chanlog::cli
