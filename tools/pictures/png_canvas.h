// A picture drawn with cairo in memory and encoded as PNG. The cairo handles are owned here;
// everything else draws through cairo() or the helpers.
#pragma once

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace chanlog::cli {

struct rgb {
  double red, green, blue;  // 0 to 1
};

enum class text_align { left, centre, right };

// A text of the PNG file itself (its "Title", "Description", ...), UTF-8, for viewers and
// programs that read what a picture shows without looking at it.
struct picture_text {
  std::string key;
  std::string text;
};

class png_canvas {
 public:
  // How the drawing context is made on the picture's surface: cairo_create, but where the tests
  // need one that fails as cairo_create does when memory runs out.
  using context_maker = cairo_t* (*)(cairo_surface_t*);

  // White, `width` x `height` pixels. Throws chanlog::error ("Can't make a picture of W x H
  // pixels.") when cairo cannot make it.
  png_canvas(int width, int height, context_maker make_context = cairo_create);

  int width() const { return width_; }
  int height() const { return height_; }
  cairo_t* cairo() const { return context_.get(); }

  void colour(const rgb& c) const;
  // A rectangle of whole pixels, without smoothing its edges.
  void fill_pixels(int x, int y, int width, int height) const;
  // Text in the picture's font, `baseline` its base line.
  void text(double x, double baseline, std::string_view line,
            text_align align = text_align::left) const;
  double text_width(std::string_view line) const;
  // Sets every pixel of a rectangle to the colour `at` gives for it (x, y within the picture).
  void paint_pixels(int x, int y, int width, int height,
                    const std::function<rgb(int x, int y)>& at) const;

  // The picture as PNG, with `texts` in it. Throws chanlog::error: the line of the constructor
  // where memory runs out.
  std::vector<std::byte> png(const std::vector<picture_text>& texts = {}) const;
  // The same, handed to `take` in pieces as it is encoded; `take` may throw std::bad_alloc and
  // nothing else.
  void png(const std::function<void(std::span<const std::byte>)>& take,
           const std::vector<picture_text>& texts = {}) const;

 private:
  // cairo and fontconfig keep the fonts they have loaded until told otherwise; they are let go
  // with the picture,
  // after everything drawn with them, so that the program ends with nothing left allocated (as
  // the leak checker of the tests wants). A program draws one picture at a time.
  struct font_caches {
    font_caches() = default;
    font_caches(const font_caches&) = delete;
    font_caches& operator=(const font_caches&) = delete;
    ~font_caches() {
      cairo_debug_reset_static_data();
      FcFini();
    }
  };
  struct surface_release {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
  };
  struct context_release {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
  };

  font_caches caches_;  // first, so that it goes last
  int width_, height_;
  std::unique_ptr<cairo_surface_t, surface_release> surface_;
  std::unique_ptr<cairo_t, context_release> context_;
};

}  // namespace chanlog::cli
