/*
 * Runs a command line from parsing to exit status, and gives subcommands the pieces they share for
 * output, progress and channel choice. The run function owns one context, which the adders receive
 * by reference; the callbacks run inside the parse, so whatever they throw is caught there and
 * becomes a line on standard error and a status. A failure that need not stop the run is recorded
 * in that context's status instead. Text passes through the buffered standard output, so a last
 * flush decides whether it was really written.
 */
#include "cli.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <new>

#include "chanlog/run_names.h"
#include "chanlog/version.h"

namespace chanlog::cli {
namespace {

constexpr auto progress_delay = std::chrono::seconds(1);
constexpr auto progress_interval = std::chrono::milliseconds(200);
constexpr int progress_width = 40;

void print_error(std::string_view line) {
  std::fflush(stdout);  // what was reported stands before the message
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
}

template <class Number>
std::string shortest(Number value) {
  // The longest double needs 24 characters (-1.7976931348623157e+308) and the longest 64-bit
  // integer 20.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;  // the buffer fits every value
  return std::string(buffer, end);
}

// The deepest subcommand named on the command line, for the hint after a usage error.
std::string command_path(CLI::App& program) {
  std::string path = program.get_name();
  // Follows the subcommands that parsing reached, so a bad option after cat yields "chanlog cat",
  // while an unknown first word leaves just "chanlog".
  for (CLI::App* at = &program; at;) {
    auto chosen = at->get_subcommands();
    at = chosen.empty() ? nullptr : chosen.front();
    if (at) path += " " + at->get_name();
  }
  return path;
}

}  // namespace

int run_program(int argc, char** argv, std::span<const subcommand_adder> subcommands) {
  context shared;
  CLI::App program(
      "Looks inside recordings (chanlog data files), takes them apart and puts them together, "
      "compares, converts and draws them.",
      "chanlog");
  program.set_version_flag("--version", std::string("chanlog ") + chanlog::version());
  program.require_subcommand(1);
  // Must come before the subcommands are added, as each takes this setting from its parent when
  // created; it lets -q also stand after the subcommand's name.
  program.fallthrough();
  program.add_flag("-q,--quiet", shared.quiet, "Show no progress bar");
  program.footer(
      "An input named - is standard input; -o - writes to standard output.\n"
      "Exit status: 0 success, 1 the recordings differ (cmp), 2 a bad command line, 255 any "
      "other failure, with one line on standard error.");
  for (subcommand_adder add : subcommands) add(program, shared);
  try {
    // The more specific types must be caught first: ParseError and bad_alloc both derive from
    // std::exception, whose handler would otherwise take them.
    program.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return program.exit(e);  // --help, --version
    print_error("chanlog: " + std::string(e.what()));
    print_error("Run '" + command_path(program) + " --help' for more information.");
    return exit_usage;
  } catch (const chanlog::error& e) {
    print_error(e.what());
    return exit_failure;
  } catch (const std::bad_alloc&) {
    print_error("chanlog: Out of memory.");
    return exit_failure;
  } catch (const std::exception& e) {
    print_error(std::string("chanlog: ") + e.what());
    return exit_failure;
  }
  // Buffered text may fail only here, on a full disk for instance; without this check such a run
  // would still report success.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    print_error("Couldn't write standard output.");
    return exit_failure;
  }
  return shared.status;
}

void output_choice::add_to(CLI::App& command) {
  command.add_option("-o,--output", path_,
                     "Where to write the data file (- for standard output); without it, the next "
                     "run name from the counter file last_data, which is then printed");
}

data_writer output_choice::start(const recording_header& header) {
  if (!path_.empty()) {
    std::fflush(stdout);  // anything reported so far goes before data written to standard output
    return data_writer::create(path_, header);
  }
  // Filled only on this path, so announce() prints nothing when -o was given.
  run_ = next_run_name();
  return data_writer::create(run_, header, {.mode = write_mode::create_new});
}

void output_choice::announce() const {
  if (!run_.empty()) print(run_ + "\n");
}

// A total of zero disables the bar, which keeps draw() from dividing by zero. last_draw_ copies
// start_, so start_ must stay declared before it.
progress::progress(const context& shared, std::string label, std::uint64_t total)
    : enabled_(!shared.quiet && total > 0 && ::isatty(STDERR_FILENO) == 1),
      label_(std::move(label)),
      total_(total),
      start_(std::chrono::steady_clock::now()),
      last_draw_(start_) {}

progress::~progress() {
  if (shown_) std::fputs("\r\033[K", stderr);
}

void progress::advance(std::uint64_t done_now) {
  done_ += done_now;
  if (!enabled_) return;
  auto now = std::chrono::steady_clock::now();
  // Drawing happens only from calls to this method: the first at one second or later, the next at
  // least 200 ms after the last.
  if (now - start_ < progress_delay || now - last_draw_ < progress_interval) return;
  last_draw_ = now;
  draw();
}

void progress::draw() {
  // The cap keeps filled within the width; beyond it the count of spaces would go negative and
  // turn huge as a size_t. For 300 of 800, share is 0.375: 15 marks, 25 spaces, 37%.
  double share = std::min(1.0, double(done_) / double(total_));
  int filled = int(share * progress_width);
  std::string bar = "\r" + label_ + " [" + std::string(std::size_t(filled), '#') +
                    std::string(std::size_t(progress_width - filled), ' ') + "] " +
                    number_text(std::int64_t(share * 100)) + "%";
  std::fputs(bar.c_str(), stderr);
  std::fflush(stderr);
  shown_ = true;
}

std::string number_text(double value) {
  return shortest(value);
}

std::string number_text(float value) {
  return shortest(value);
}

std::string number_text(std::int64_t value) {
  return shortest(value);
}

void print(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
    throw error("Couldn't write standard output.", error_kind::system, errno);
}

void print_json(const nlohmann::json& document) {
  print(document.dump(2) + "\n");
}

void refuse_standard_input_twice(const std::vector<std::string>& paths) {
  if (std::count(paths.begin(), paths.end(), "-") > 1)
    throw error("Standard input (-) is named more than once", error_kind::invalid_argument);
}

void report_each_file(const std::vector<std::string>& files, context& shared, nlohmann::json* json,
                      const std::function<void(const std::string& path)>& report) {
  // Stands outside the try, so a repeated "-" ends the whole run instead of counting as one file's
  // failure.
  refuse_standard_input_twice(files);
  for (const auto& path : files) {
    try {
      report(path);
    } catch (const error& failure) {
      print_error(failure.what());
      shared.status = exit_failure;
      // Expects an array, or null, which push_back turns into one.
      if (json) json->push_back({{"path", path}, {"error", failure.what()}});
    }
  }
}

nlohmann::json json_number(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

nlohmann::json json_float(float value) {
  if (!std::isfinite(value)) return nullptr;
  std::string text = number_text(value);
  double widened = 0;
  // to_chars and from_chars both ignore the locale, so the decimal point is read back as written.
  std::from_chars(text.data(), text.data() + text.size(), widened);
  return widened;
}

std::vector<std::size_t> select_channels(const recording_header& header,
                                         const std::vector<std::string>& names,
                                         const std::string& file) {
  std::vector<std::size_t> columns;
  if (names.empty()) {
    for (std::size_t c = 0; c < header.channels.size(); ++c) columns.push_back(c);
    return columns;
  }
  for (const auto& name : names) {
    // The first match wins where channels share a name, and a name given twice yields its column
    // twice. With channels a, b, c, asking for c, a gives 2, 0.
    auto found = std::find_if(header.channels.begin(), header.channels.end(),
                              [&](const channel& c) { return c.name == name; });
    if (found == header.channels.end())
      throw error("No channel " + name + " in " + file, error_kind::invalid_argument);
    columns.push_back(std::size_t(found - header.channels.begin()));
  }
  return columns;
}

}  // namespace chanlog::cli
