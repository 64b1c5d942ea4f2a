// The fail-fast boundary: whatever a failure throws, the process ends with one line on standard
// error and exit status 255, never with an abort.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "chanlog/error.h"
#include "chanlog/fail_fast.h"
#include "support.h"

namespace {

TEST(FailFast, EveryFailureEndsAsOneLineAndStatus255) {
  struct thrown {
    const char* what;
    void (*raise)();
    std::string line;
  };
  const thrown cases[] = {
      {"chanlog::error",
       [] { throw chanlog::error("Header error reading f", chanlog::error_kind::bad_file); },
       "Header error reading f"},
      {"memory that ran out inside the library",
       [] { throw chanlog::error("Out of memory.", chanlog::error_kind::out_of_memory); },
       "tool: Out of memory."},
      {"std::bad_alloc", [] { throw std::bad_alloc(); }, "tool: Out of memory."},
      // What a vector says of a channel list too long for it, as on a 32-bit build.
      {"std::length_error", [] { std::vector<int>().reserve(std::size_t(-1)); },
       "tool: Out of memory."},
      {"another standard exception", [] { throw std::runtime_error("odd"); }, "tool: odd"},
      {"something else", [] { throw 42; }, "tool: Unexpected failure."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = test_support::run_in_child([&] { chanlog::fail_fast("tool", c.raise); });
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(result.err, c.line + "\n");
  }
}

}  // namespace
