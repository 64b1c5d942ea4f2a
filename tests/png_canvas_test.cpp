// The canvas where cairo or the PNG's memory gives out: one chanlog::error with the line that
// names the picture, and nothing else said on the way.
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "chanlog/error.h"
#include "pictures/png_canvas.h"

namespace {

using chanlog::error;
using chanlog::error_kind;
using chanlog::cli::png_canvas;

// What cairo_create gives where its memory runs out: a context in error, safe to destroy.
cairo_t* failing_context(cairo_surface_t*) {
  return cairo_create(nullptr);
}

// Runs `make`, which must throw, and gives its line with what it wrote to standard error.
template <typename F>
std::string failure_of(F make) {
  testing::internal::CaptureStderr();
  std::string line = "(nothing thrown)";
  try {
    make();
  } catch (const error& e) {
    EXPECT_EQ(e.kind(), error_kind::out_of_memory);
    line = e.what();
  }
  return line + testing::internal::GetCapturedStderr();
}

TEST(PngCanvas, CairoThatCannotMakeThePictureEndsWithOneLine) {
  struct failure {
    int width, height;
    png_canvas::context_maker make_context;
    std::string line;
  };
  const failure cases[] = {
      {40'000, 10, cairo_create,
       "Can't make a picture of 40000 x 10 pixels."},  // too wide a surface
      {300, 200, failing_context, "Can't make a picture of 300 x 200 pixels."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(failure_of([&] { png_canvas(c.width, c.height, c.make_context); }), c.line);
  }
}

// Memory that gives out on the first piece of the PNG or on a later one, where libpng has
// begun to compress.
TEST(PngCanvas, EncodingThatRunsOutOfMemoryEndsWithOneLine) {
  png_canvas canvas(300, 200);
  canvas.colour({0.2, 0.4, 0.6});
  canvas.fill_pixels(10, 10, 100, 50);
  int pieces = 0;
  canvas.png([&](std::span<const std::byte>) { ++pieces; });
  ASSERT_GT(pieces, 2);
  for (int fails_at : {1, pieces}) {
    SCOPED_TRACE(fails_at);
    int taken = 0;
    auto take = [&](std::span<const std::byte>) {
      if (++taken == fails_at) throw std::bad_alloc();
    };
    EXPECT_EQ(failure_of([&] { canvas.png(take); }), "Can't make a picture of 300 x 200 pixels.");
  }
}

}  // namespace
