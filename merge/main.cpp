// merge-chanlog FILE1 [FILE2]: joins two recordings of equal length and rate channel-wise into
// the next run file. Without FILE2, the second input is the run most recently handed out.
#include <cstdlib>
#include <string>
#include <string_view>

#include "chanlog/chanlog.h"
#include "chanlog/fail_fast.h"
#include "chanlog/merge.h"
#include "chanlog/version.h"

namespace {

constexpr std::string_view usage_text =
    "Usage: merge-chanlog FILE1 [FILE2]\n"
    "Joins two recordings of the same length and sampling rate channel-wise: the new data file\n"
    "holds every channel of FILE1, then every channel of FILE2, point for point. It is written\n"
    "in the current directory under the next run name (d00042, ...), counted in the file\n"
    "last_data. Without FILE2, the second input is the run most recently handed out.\n"
    "Progress goes to standard output; a failure prints one line on standard error and exits\n"
    "with status 255.\n"
    "\n"
    "  -h, --help   show this text\n"
    "  --version    show the version\n"
    "(A file really named like an option is reached as ./--help.)\n";

int print_and_exit(std::string_view text) {
  chanlog::fail_fast("merge-chanlog", [&] { chanlog::write_stdout(text); });
  chanlog::finish_stdout();
  return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  std::string program = argc > 0 && argv[0] ? argv[0] : "merge-chanlog";
  if (argc < 2) chanlog::exit_with_message("Need at least one argument: " + program + " d01703");
  std::string_view option = argv[1];
  if (option == "-h" || option == "--help") return print_and_exit(usage_text);
  if (option == "--version")
    return print_and_exit("merge-chanlog " + std::string(chanlog::version()) + "\n");

  std::string first = argv[1];
  std::string second = argc > 2 ? argv[2] : last_data();
  // Standard output that cannot be written must fail the merge before the run is named, not
  // after its file has been written: the listing is flushed and checked once both inputs have
  // been listed, before the run number is taken. In between stdio buffers, since a flush per line
  // would cost one system call per channel. A failure while reading flushes what was listed
  // before its message.
  chanlog::fail_fast("merge-chanlog", [&] {
    chanlog::merge_into_next_run(
        first, second, {.listing = chanlog::write_stdout, .before_naming = chanlog::flush_stdout});
  });
  chanlog::finish_stdout();
  return EXIT_SUCCESS;
}
