// chanlog ls [--json|--csv] [filters] [DIRECTORY|FILE...]: the recordings in directories (the
// current one by default), found by their content, one line each, from their text parts alone;
// broken data files listed with why, and the exit status 1 for them.
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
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

CLI::Validator number_check(const char* what, bool at_least_zero) {
  return CLI::Validator(
      [what, at_least_zero](std::string& text) -> std::string {
        auto value = finite_number<double>(text);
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

// Named files first, in run order, then each directory's recordings in the order the
// directories are named, as ls(1) orders its operands.
std::vector<catalogue_entry> gather(const std::vector<std::string>& paths) {
  std::vector<catalogue_entry> files;
  std::vector<catalogue_entry> listed;
  for (const auto& path : paths) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
      files.push_back(examine_named_file(path));
      continue;
    }
    try {
      auto entries = list_recordings(path);
      listed.insert(listed.end(), std::make_move_iterator(entries.begin()),
                    std::make_move_iterator(entries.end()));
    } catch (const error& failure) {
      if (failure.kind() != error_kind::system) throw;
      catalogue_entry unread;
      unread.path = unread.name = path;
      unread.failure = failure;
      listed.push_back(std::move(unread));
    }
  }
  std::sort(files.begin(), files.end(), listed_before);
  files.insert(files.end(), std::make_move_iterator(listed.begin()),
               std::make_move_iterator(listed.end()));
  return files;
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

// The channel names, a space between, as many whole ones as fit in `room` with "(+N more)" for
// the rest; the first always.
std::string names_in(const std::vector<channel>& channels, std::optional<std::size_t> room) {
  std::string all;
  for (const auto& c : channels) all += (all.empty() ? "" : " ") + c.name;
  if (!room || all.size() <= *room) return all;
  // All of them do not fit, so the loop stops before the last.
  auto more = [&](std::size_t left) { return " (+" + number_text(std::int64_t(left)) + " more)"; };
  std::string shown = channels.front().name;
  std::size_t k = 1;
  for (; k < channels.size(); ++k) {
    std::size_t left = channels.size() - k - 1;
    std::size_t longer = shown.size() + 1 + channels[k].name.size();
    if (longer + (left > 0 ? more(left).size() : 0) > *room) break;
    shown += " " + channels[k].name;
  }
  return shown + more(channels.size() - k);
}

std::string text_listing(const std::vector<const catalogue_entry*>& entries) {
  const std::vector<std::string> headings = {
      "name", "points", "channels", "rate [Hz]", "duration [s]", "size [B]", "channel names"};
  constexpr std::size_t fixed = 6;  // the columns before the channel names
  std::vector<std::vector<std::string>> rows;
  rows.push_back(headings);
  for (const catalogue_entry* e : entries) {
    if (e->failure) {
      rows.push_back({e->path});
      continue;
    }
    const recording_header& h = e->header;
    rows.push_back({e->path, number_text(std::int64_t{h.n_points}),
                    number_text(std::int64_t{h.n_channels()}), number_text(h.frequency),
                    number_text(h.duration()), number_text(std::int64_t(e->size))});
  }
  std::vector<std::size_t> widths(fixed, 0);
  for (const auto& row : rows)
    for (std::size_t i = 0; i < fixed && i < row.size(); ++i)
      widths[i] = std::max(widths[i], row[i].size());
  std::size_t before_names = 0;
  for (std::size_t w : widths) before_names += w + 2;
  std::optional<std::size_t> room;
  if (auto width = line_width()) room = *width > before_names ? *width - before_names : 0;

  std::string text;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& row = rows[r];
    const catalogue_entry* e = r == 0 ? nullptr : entries[r - 1];
    std::string line = row[0] + std::string(widths[0] - row[0].size(), ' ');
    if (e && e->failure) {
      line += "  " + failure_text(*e->failure);
    } else {
      for (std::size_t i = 1; i < fixed; ++i)
        line += "  " + std::string(widths[i] - row[i].size(), ' ') + row[i];
      line += "  " + (e ? names_in(e->header.channels, room) : row[fixed]);
    }
    line.erase(line.find_last_not_of(' ') + 1);
    text += line + '\n';
  }
  return text;
}

std::string csv_listing(const std::vector<const catalogue_entry*>& entries) {
  std::string text = "path,name,points,channels,rate,duration,size,channel_names,error\n";
  for (const catalogue_entry* e : entries) {
    text += csv::field(e->path) + ',' + csv::field(e->name) + ',';
    if (e->failure) {
      text += ",,,,,," + csv::field(failure_text(*e->failure)) + '\n';
      continue;
    }
    const recording_header& h = e->header;
    text += number_text(std::int64_t{h.n_points}) + ',' +
            number_text(std::int64_t{h.n_channels()}) + ',' + number_text(h.frequency) + ',' +
            number_text(h.duration()) + ',' + number_text(std::int64_t(e->size)) + ',' +
            csv::field(names_in(h.channels, std::nullopt)) + ",\n";
  }
  return text;
}

// The keys of chanlog info --json, and the name.
nlohmann::json json_listing(const std::vector<const catalogue_entry*>& entries) {
  nlohmann::json listing = nlohmann::json::array();
  for (const catalogue_entry* e : entries) {
    if (e->failure) {
      listing.push_back(
          {{"path", e->path}, {"name", e->name}, {"error", failure_text(*e->failure)}});
      continue;
    }
    const recording_header& h = e->header;
    nlohmann::json channels = nlohmann::json::array();
    for (std::size_t c = 0; c < h.channels.size(); ++c)
      channels.push_back(
          {{"index", c}, {"name", h.channels[c].name}, {"unit", h.channels[c].unit}});
    listing.push_back({{"path", e->path},
                       {"name", e->name},
                       {"points", h.n_points},
                       {"channels", h.n_channels()},
                       {"rate", json_float(h.frequency)},
                       {"duration", json_number(h.duration())},
                       {"size", e->size},
                       {"channel_list", std::move(channels)}});
  }
  return listing;
}

void run_ls(const ls_options& options, context& shared) {
  const filter wanted = filter_of(options);
  if (std::count(options.paths.begin(), options.paths.end(), "-") > 0)
    throw CLI::ValidationError(
        "ls lists files and directories; standard input (-) is neither: name it ./- for a file "
        "of that name");
  std::vector<catalogue_entry> found =
      gather(options.paths.empty() ? std::vector<std::string>{"."} : options.paths);
  std::vector<const catalogue_entry*> shown;
  for (const auto& e : found)
    if (e.failure || wanted.admits(e.header)) shown.push_back(&e);

  if (options.json)
    print_json(json_listing(shown));
  else if (options.csv)
    print(csv_listing(shown));
  else if (!shown.empty())
    print(text_listing(shown));
  for (const catalogue_entry* e : shown) {
    if (!e->failure) continue;
    shared.note(failure_text(*e->failure));
    shared.status = exit_different;
  }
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
      ->check(number_check("a rate (a number)", false));
  command
      ->add_option("--min-duration", options->min_duration,
                   "Only recordings at least this long, in seconds")
      ->check(number_check("a duration (a number, 0 or more)", true));
  command
      ->add_option("--max-duration", options->max_duration,
                   "Only recordings at most this long, in seconds")
      ->check(number_check("a duration (a number, 0 or more)", true));
  auto* json = command->add_flag(
      "--json", options->json,
      "One JSON document: an array with one object a recording, as chanlog info --json gives");
  command->add_flag("--csv", options->csv, "CSV with a header line: one line a recording")
      ->excludes(json);
  command->callback([options, &shared] { run_ls(*options, shared); });
}

}  // namespace chanlog::cli
