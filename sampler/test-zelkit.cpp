// test-zelkit: calls zelkit's Gaussian routine one million times and prints nothing. --help and
// --version answer as every program of the project does; anything else on the command line is
// not read, as it never was.
#include <cstdio>
#include <cstring>

#include "zelkit/gaussian.h"

#ifndef TEST_ZELKIT_VERSION
#define TEST_ZELKIT_VERSION "unknown"
#endif

namespace {

constexpr const char* usage_text =
    "Usage: test-zelkit\n"
    "Calls gaussian_double(0.0, 1.0) of the zelkit library one million times and discards the\n"
    "results; prints nothing and exits with status 0. Other arguments are not read.\n"
    "\n"
    "  -h, --help   show this text\n"
    "  --version    show the version\n";

int print(const char* text) {
  // A help text that could not be delivered is a failure, not a success.
  return std::fputs(text, stdout) < 0 || std::fflush(stdout) != 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))
    return print(usage_text);
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0)
    return print("test-zelkit " TEST_ZELKIT_VERSION "\n");
  // The routine lives in another library and is not inline, so the compiler keeps every call even
  // though the results are dropped.
  for (int call = 0; call < 1000000; ++call) gaussian_double(0.0, 1.0);
  return 0;
}
