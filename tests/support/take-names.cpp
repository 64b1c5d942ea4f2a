// take-names N: takes N run names with generate_file_name in the current directory and prints
// them, one a line; with -r, reads last_data() N times instead, checking that every answer is a
// run name. For the tests of processes racing for the counter file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "chanlog/chanlog.h"

int main(int argc, char** argv) {
  bool reading = argc == 3 && std::strcmp(argv[1], "-r") == 0;
  if (argc != 2 && !reading) {
    std::fputs("Usage: take-names [-r] N\n", stderr);
    return 2;
  }
  long n = std::strtol(argv[argc - 1], nullptr, 10);
  std::string names;
  for (long i = 0; i < n; ++i) {
    std::string name = reading ? last_data() : generate_file_name();
    if (name.size() < 6 || name[0] != 'd') {
      std::fprintf(stderr, "not a run name: %s\n", name.c_str());
      return 1;
    }
    names += name + "\n";
  }
  std::fputs(names.c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
