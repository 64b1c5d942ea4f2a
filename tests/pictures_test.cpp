// The parts of the pictures below the subcommands: the ticks of an axis, and the canvas where
// cairo or the PNG's memory gives out (one chanlog::error with the line that names the
// picture, and nothing else said on the way).
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "chanlog/error.h"
#include "pictures/axis_ticks.h"
#include "pictures/png_canvas.h"

namespace {

using chanlog::error;
using chanlog::error_kind;
using chanlog::cli::png_canvas;

// Round values inside the range, about as many as asked for, but never fewer than one, or two
// where two or more were asked for: the round step above span / count may hold fewer.
TEST(AxisTicks, RoundValuesInsideTheRangeAndNeverTooFew) {
  struct axis {
    double low, high;
    int count;
    std::vector<std::string> labels;
  };
  const axis cases[] = {
      {0, 10, 5, {"0", "2", "4", "6", "8", "10"}},
      {-1.05, 1.05, 4, {"-1", "0", "1"}},
      {0,
       0.2,
       13,
       {"0.00", "0.02", "0.04", "0.06", "0.08", "0.10", "0.12", "0.14", "0.16", "0.18", "0.20"}},
      {1.17, 1.83, 1, {"1.5"}},                       // the step of 1 holds none
      {1.17, 1.83, 2, {"1.2", "1.4", "1.6", "1.8"}},  // nor 0.5 two
      {0.17, 0.83, 1, {"0.5"}},
      {99.98, 100.04, 2, {"99.98", "100.00", "100.02", "100.04"}},
      {-3e-7, -1e-7, 1, {"-0.0000002"}},
      {1e20, 3e20, 2, {"1e+20", "2e+20", "3e+20"}},
      {5, 5, 3, {"5.000000"}},  // no span: the one value
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.low << " to " << c.high << ", " << c.count);
    std::vector<std::string> labels;
    for (const auto& t : chanlog::cli::axis_ticks(c.low, c.high, c.count)) {
      EXPECT_GE(t.value, c.low);
      EXPECT_LE(t.value, c.high);
      labels.push_back(t.label);
    }
    EXPECT_EQ(labels, c.labels);
  }
}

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
