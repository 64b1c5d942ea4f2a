// chanlog ls [--json|--csv] [filters] [DIRECTORY|FILE...]: the recordings in directories (the
// current one by default), found by their content, one line each, from their text parts alone;
// broken data files listed with why, and the exit status 1 for them.
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "chanlog/catalogue.h"
#include "commands/commands.h"
#include "formats/csv.h"
#include "program/number_text.h"
#include "program/output.h"

namespace chanlog::cli {
namespace {

struct ls_options {
  std::vector<std::string> paths;
  std::vector<std::string> channels;             // all of them present
  std::string rate, min_duration, max_duration;  // as written; empty: not given
  bool json = false;
  bool csv = false;
};

// The whole of `text` as a finite number, or nothing.
template <class Number>
std::optional<Number> finite_number(const std::string& text) {
  Number value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

// A rate is read as the float the files hold, so that one beyond a float's range is refused
// rather than matching nothing.
template <class Number>
CLI::Validator number_check(const char* what, bool at_least_zero) {
  return CLI::Validator(
      [what, at_least_zero](std::string& text) -> std::string {
        auto value = finite_number<Number>(text);
        if (value && (!at_least_zero || *value >= 0)) return "";
        return std::string("Not ") + what + ": " + text;
      },
      "");
}

// What a recording must be to be listed; broken files are listed whatever it says, since what
// they hold is not known.
struct filter {
  std::vector<std::string> channels;
  std::optional<float> rate;  // as the file holds it, a float
  std::optional<double> min_duration, max_duration;

  bool admits(const recording_header& h) const {
    for (const auto& name : channels)
      if (std::none_of(h.channels.begin(), h.channels.end(),
                       [&](const channel& c) { return c.name == name; }))
        return false;
    if (rate && h.frequency != *rate) return false;
    // A duration that is no number (no points at rate 0) passes no bound.
    double duration = h.duration();
    if (min_duration && !(duration >= *min_duration)) return false;
    if (max_duration && !(duration <= *max_duration)) return false;
    return true;
  }
};

filter filter_of(const ls_options& options) {
  filter f{options.channels, {}, {}, {}};
  if (!options.rate.empty()) f.rate = finite_number<float>(options.rate);
  if (!options.min_duration.empty()) f.min_duration = finite_number<double>(options.min_duration);
  if (!options.max_duration.empty()) f.max_duration = finite_number<double>(options.max_duration);
  if (f.min_duration && f.max_duration && *f.min_duration > *f.max_duration)
    throw CLI::ValidationError("--min-duration " + options.min_duration +
                               " is above --max-duration " + options.max_duration);
  return f;
}

// The width lines are fitted to: COLUMNS where it is set, as ls(1) takes it, else the
// terminal's; in a pipe or a file, nothing is shortened.
std::optional<std::size_t> line_width() {
  if (const char* columns = std::getenv("COLUMNS")) {
    if (auto n = finite_number<double>(columns); n && *n >= 1 && *n == std::floor(*n))
      return std::size_t(*n);
  }
  winsize size{};
  if (::isatty(STDOUT_FILENO) == 1 && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 &&
      size.ws_col > 0)
    return size.ws_col;
  return std::nullopt;
}

// The channel names, a space between.
std::string joined(const std::vector<channel>& channels) {
  std::string all;
  for (const auto& c : channels) {
    if (!all.empty()) all += ' ';
    all += c.name;
  }
  return all;
}

// `names`, the first of `total` channel names with a space between, cut to as many whole ones
// as fit in `room`, with "(+N more)" for the rest; the first always. Names hold no whitespace, so
// the spaces are where they part.
std::string names_in(std::string_view names, std::size_t total, std::size_t room) {
  auto more = [](std::size_t left) { return " (+" + number_text(std::int64_t(left)) + " more)"; };
  std::size_t kept =
      names.empty() ? 0 : std::size_t(std::count(names.begin(), names.end(), ' ')) + 1;
  if (kept == total && names.size() <= room) return std::string(names);
  std::size_t end = names.find(' ');  // after the first name
  std::size_t shown = 1;
  while (end != std::string_view::npos) {
    std::size_t next = names.find(' ', end + 1);
    std::size_t longer = next == std::string_view::npos ? names.size() : next;
    std::size_t left = total - shown - 1;
    if (longer + (left > 0 ? more(left).size() : 0) > room) break;
    end = next;
    ++shown;
  }
  std::string text(names.substr(0, end));
  return shown == total ? text : text + more(total - shown);
}

// Where the entries go, one at a time, in the order listed.
class listing {
 public:
  virtual ~listing() = default;
  virtual void add(const catalogue_entry& e) = 0;
  virtual void finish() {}
};

// Columns as wide as their widest cell, so every row is kept until the end; of the channel
// names only as many as could fit in the line.
class text_listing final : public listing {
 public:
  text_listing() : width_(line_width()) {}

  void add(const catalogue_entry& e) override {
    row r;
    r.cells[0] = e.path;
    if (e.failure) {
      r.error = failure_text(*e.failure);
    } else {
      const recording_header& h = e.header;
      r.cells[1] = number_text(std::int64_t{h.n_points});
      r.cells[2] = number_text(std::int64_t{h.n_channels()});
      r.cells[3] = number_text(h.frequency);
      r.cells[4] = number_text(h.duration());
      r.cells[5] = number_text(std::int64_t(e.size));
      r.total_names = h.channels.size();
      // Only what could fit in a line is kept: the first always, then while the line lasts.
      for (const auto& c : h.channels) {
        if (width_ && !r.names.empty() && r.names.size() + 1 + c.name.size() > *width_) break;
        if (!r.names.empty()) r.names += ' ';
        r.names += c.name;
      }
    }
    rows_.push_back(std::move(r));
  }

  void finish() override {
    if (rows_.empty()) return;
    row headings;
    headings.cells = {"name", "points", "channels", "rate [Hz]", "duration [s]", "size [B]"};
    std::array<std::size_t, fixed> widths{};
    for (std::size_t i = 0; i < fixed; ++i) widths[i] = headings.cells[i].size();
    for (const row& r : rows_)
      for (std::size_t i = 0; i < fixed; ++i) widths[i] = std::max(widths[i], r.cells[i].size());
    std::size_t before_names = 0;
    for (std::size_t w : widths) before_names += w + 2;
    std::size_t room = width_ ? (*width_ > before_names ? *width_ - before_names : 0) : SIZE_MAX;

    print(line(headings, widths, "channel names"));
    for (const row& r : rows_) print(line(r, widths, names_in(r.names, r.total_names, room)));
  }

 private:
  static constexpr std::size_t fixed = 6;  // the columns before the channel names
  struct row {
    std::array<std::string, fixed> cells;
    std::string names;  // the first of them, a space between
    std::size_t total_names = 0;
    std::optional<std::string> error;  // for a broken file, in place of the rest
  };

  static std::string line(const row& r, const std::array<std::size_t, fixed>& widths,
                          const std::string& names) {
    std::string text = r.cells[0] + std::string(widths[0] - r.cells[0].size(), ' ');
    if (r.error) {
      text += "  " + *r.error;
    } else {
      for (std::size_t i = 1; i < fixed; ++i)
        text += "  " + std::string(widths[i] - r.cells[i].size(), ' ') + r.cells[i];
      text += "  " + names;
    }
    text.erase(text.find_last_not_of(' ') + 1);
    return text + '\n';
  }

  std::optional<std::size_t> width_;
  std::vector<row> rows_;
};

class csv_listing final : public listing {
 public:
  csv_listing() { print("path,name,points,channels,rate,duration,size,channel_names,error\n"); }

  void add(const catalogue_entry& e) override {
    std::string text = csv::field(e.path) + ',' + csv::field(e.name) + ',';
    if (e.failure) {
      print(text + ",,,,,," + csv::field(failure_text(*e.failure)) + '\n');
      return;
    }
    const recording_header& h = e.header;
    print(text + number_text(std::int64_t{h.n_points}) + ',' +
          number_text(std::int64_t{h.n_channels()}) + ',' + number_text(h.frequency) + ',' +
          number_text(h.duration()) + ',' + number_text(std::int64_t(e.size)) + ',' +
          csv::field(joined(h.channels)) + ",\n");
  }
};

// The document print_json would give for the whole array, written an element at a time.
class json_listing final : public listing {
 public:
  void add(const catalogue_entry& e) override {
    std::string element = document_of(e).dump(2);
    std::string text = first_ ? "[\n  " : ",\n  ";
    for (char c : element) {
      text += c;
      if (c == '\n') text += "  ";
    }
    print(text);
    first_ = false;
  }
  void finish() override { print(first_ ? "[]\n" : "\n]\n"); }

 private:
  // The keys of chanlog info --json, and the name.
  static nlohmann::json document_of(const catalogue_entry& e) {
    if (e.failure) return {{"path", e.path}, {"name", e.name}, {"error", failure_text(*e.failure)}};
    const recording_header& h = e.header;
    nlohmann::json channels = nlohmann::json::array();
    for (std::size_t c = 0; c < h.channels.size(); ++c)
      channels.push_back(
          {{"index", c}, {"name", h.channels[c].name}, {"unit", h.channels[c].unit}});
    return {{"path", e.path},
            {"name", e.name},
            {"points", h.n_points},
            {"channels", h.n_channels()},
            {"rate", json_float(h.frequency)},
            {"duration", json_number(h.duration())},
            {"size", e.size},
            {"channel_list", std::move(channels)}};
  }

  bool first_ = true;
};

// Failures that tell of the process, not of a directory: they end the listing.
bool of_the_process(const error& failure) {
  int e = failure.error_number();
  return failure.kind() != error_kind::system || e == EMFILE || e == ENFILE || e == ENOMEM;
}

void run_ls(const ls_options& options, context& shared) {
  const filter wanted = filter_of(options);
  if (std::count(options.paths.begin(), options.paths.end(), "-") > 0)
    throw CLI::ValidationError(
        "ls lists files and directories; standard input (-) is neither: name it ./- for a file "
        "of that name");
  const std::vector<std::string> paths =
      options.paths.empty() ? std::vector<std::string>{"."} : options.paths;

  std::unique_ptr<listing> out;
  if (options.json)
    out = std::make_unique<json_listing>();
  else if (options.csv)
    out = std::make_unique<csv_listing>();
  else
    out = std::make_unique<text_listing>();
  std::vector<std::string> broken;  // told on standard error once the listing is out
  bool taking = false;              // a failure now is the listing's, not a directory's
  auto take = [&](const catalogue_entry& e) {
    taking = true;
    if (e.failure) {
      broken.push_back(failure_text(*e.failure));
      out->add(e);
    } else if (wanted.admits(e.header)) {
      out->add(e);
    }
    taking = false;
  };

  // Named files first, in run order, then each directory's recordings in the order the
  // directories are named, as ls(1) orders its operands.
  std::vector<catalogue_entry> files;
  std::vector<std::string> directories;
  for (const auto& path : paths) {
    struct stat status;
    if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
      directories.push_back(path);
    else
      files.push_back(examine_named_file(path));
  }
  std::sort(files.begin(), files.end(), listed_before);
  for (const auto& e : files) take(e);
  files.clear();
  for (const auto& path : directories) {
    try {
      for_each_recording(path, take);
    } catch (const error& failure) {
      if (taking || of_the_process(failure)) throw;
      catalogue_entry unread;
      unread.path = unread.name = path;
      unread.failure = failure;
      take(unread);
    }
  }
  out->finish();
  for (const auto& line : broken) shared.note(line);
  if (!broken.empty()) shared.status = exit_different;
}

}  // namespace

void add_ls(CLI::App& program, context& shared) {
  auto options = std::make_shared<ls_options>();
  CLI::App* command = program.add_subcommand(
      "ls",
      "The recordings in directories, one line each: points, channels, rate, duration, size and "
      "the channel names (reads the text parts only)");
  command->footer(
      "A file is a recording when its text part parses and its size is what that text part\n"
      "announces; whatever its name. A data file that is not one (cut short, bytes after its\n"
      "samples, a text part that breaks off) is listed with why, and the exit status is 1; any\n"
      "other file is left out, as are hidden ones and subdirectories. Named files come first,\n"
      "then each directory, in run order: d00002 before d00010 before d100000, then other names.");
  command->add_option("PATH", options->paths,
                      "Directories to list (default: the current one), or data files");
  command
      ->add_option("--channel", options->channels,
                   "Only recordings with a channel of this exact name (repeatable: all of them)")
      ->allow_extra_args(false);
  command->add_option("--rate", options->rate, "Only recordings at this rate, in samples/second")
      ->check(number_check<float>("a rate (a number)", false));
  command
      ->add_option("--min-duration", options->min_duration,
                   "Only recordings at least this long, in seconds")
      ->check(number_check<double>("a duration (a number, 0 or more)", true));
  command
      ->add_option("--max-duration", options->max_duration,
                   "Only recordings at most this long, in seconds")
      ->check(number_check<double>("a duration (a number, 0 or more)", true));
  auto* json = command->add_flag(
      "--json", options->json,
      "One JSON document: an array with one object a recording, as chanlog info --json gives");
  command->add_flag("--csv", options->csv, "CSV with a header line: one line a recording")
      ->excludes(json);
  command->callback([options, &shared] { run_ls(*options, shared); });
}

}  // namespace chanlog::cli
