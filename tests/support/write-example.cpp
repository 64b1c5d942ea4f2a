// write-example PATH: writes the example recording (two channels, three points) to PATH with
// write_chanlog_file, so that tests can run the public writer in another process, for example as
// an unprivileged user or under a file size limit.
#include <cstdio>

#include "chanlog/chanlog.h"
#include "support.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("Usage: write-example PATH\n", stderr);
    return 2;
  }
  write_chanlog_file(*test_support::example_record(argv[1]));
  return 0;
}
