// write-example PATH: writes a small recording (two channels, three points) to PATH with
// write_chanlog_file, so that tests can run the public writer in another process, for example as
// an unprivileged user or under a file size limit.
#include <cstdio>

#include "chanlog/chanlog.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("Usage: write-example PATH\n", stderr);
    return 2;
  }
  auto record = malloc_chanlog_data(2, 3);
  record->filename = argv[1];
  record->frequency = 100;
  record->names = {"pos", "vel"};
  record->units = {"m", "m/s"};
  const float values[] = {1.0f, -2.0f, 0.5f, 0.25f, 3.0f, -0.0f};
  for (int i = 0; i < 6; ++i) record->data[std::size_t(i)] = values[i];
  write_chanlog_file(*record);
  return 0;
}
