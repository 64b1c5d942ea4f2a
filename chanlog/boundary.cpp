#include "chanlog/boundary.h"

#include <cstdio>
#include <cstdlib>

namespace chanlog {

void exit_with_message(std::string_view line) {
  std::fflush(stdout);
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::exit(-1);
}

void finish_stdout() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    exit_with_message("Couldn't write standard output.");
}

void write_stdout(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
    throw error("Couldn't write standard output.");
}

}  // namespace chanlog
