/*
 * Turns channel names from the command line into indices within a recording's rows. Parsing only
 * fills names_; the names are looked up once columns() or chosen() is given a header, so an
 * unknown name is reported then. An empty names_ stands for all channels.
 */
#include "program/channel_choice.h"

#include <algorithm>

#include "chanlog/error.h"

namespace chanlog::cli {

namespace {

// Keeps empty items, so that the validator below can report them: "a,,b" gives "a", "" and "b",
// and an empty text gives one empty item.
std::vector<std::string> split_list(const std::string& list) {
  std::vector<std::string> items;
  for (std::size_t at = 0;;) {
    auto comma = list.find(',', at);
    items.push_back(list.substr(at, comma - at));
    if (comma == std::string::npos) return items;
    at = comma + 1;
  }
}

}  // namespace

CLI::Option* add_list_option(CLI::App& command, const std::string& names,
                             std::vector<std::string>& items, const std::string& description,
                             std::string_view item,
                             std::function<std::string(const std::string&)> item_problem) {
  // Split here rather than by CLI11, which passes over empty items without a word.
  CLI::Validator every_item_there(
      [item = std::string(item), item_problem](std::string& text) -> std::string {
        for (const std::string& each : split_list(text)) {
          if (each.empty()) return "an empty " + item + " in the list \"" + text + "\"";
          if (item_problem)
            if (std::string problem = item_problem(each); !problem.empty()) return problem;
        }
        return "";
      },
      "");
  // Each use of the option takes one text, so that a FILE after it is not taken for another list;
  // "-c a,b -c c" gives a, b, c. `items` is held by reference and must outlive the parsing.
  return command
      .add_option_function<std::vector<std::string>>(
          names,
          [&items](const std::vector<std::string>& lists) {
            // Replaces what `items` held before, such as a default, rather than adding to it.
            items.clear();
            for (const std::string& list : lists)
              for (std::string& each : split_list(list)) items.push_back(std::move(each));
          },
          description)
      ->check(every_item_there)
      ->allow_extra_args(false);
}

void channel_choice::add_to(CLI::App& command, std::string_view what) {
  add_list_option(
      command, "-c,--channels", names_,
      "The channels " + std::string(what) + ", by exact name, in this order (default: all)", "name")
      ->type_name("NAME,...");
}

// Fills the same names_ as add_to(), so columns() then gives a single index. The text does not go
// through split_list(), so the name may hold a comma.
void channel_choice::add_one_to(CLI::App& command, std::string_view what) {
  command
      .add_option("-c,--channel", names_, "The channel " + std::string(what) + ", by exact name")
      ->required()
      ->expected(1)
      ->allow_extra_args(false)
      ->type_name("NAME");
}

std::vector<std::size_t> channel_choice::columns(const recording_header& header,
                                                 const std::string& file) const {
  std::vector<std::size_t> columns;
  if (names_.empty()) {
    for (std::size_t c = 0; c < header.channels.size(); ++c) columns.push_back(c);
    return columns;
  }
  // The result follows the order of the names, and a name given twice gives its index twice. Where
  // channels share a name, the first is taken.
  for (const auto& name : names_) {
    auto found = std::find_if(header.channels.begin(), header.channels.end(),
                              [&](const channel& c) { return c.name == name; });
    if (found == header.channels.end())
      throw error("No channel " + name + " in " + file, error_kind::invalid_argument);
    columns.push_back(std::size_t(found - header.channels.begin()));
  }
  return columns;
}

recording_header channel_choice::chosen(const recording_header& header,
                                        const std::string& file) const {
  recording_header result{
      .n_points = header.n_points, .frequency = header.frequency, .channels = {}};
  for (std::size_t c : columns(header, file)) result.channels.push_back(header.channels[c]);
  return result;
}

// True when the choice is each channel once in its own place, so that whole rows can serve as they
// stand: of 3 channels, {0, 1, 2} passes, {0, 2, 1} and {0, 1} do not.
bool all_in_order(const std::vector<std::size_t>& columns, std::size_t n_channels) {
  if (columns.size() != n_channels) return false;
  for (std::size_t c = 0; c < columns.size(); ++c)
    if (columns[c] != c) return false;
  return true;
}

}  // namespace chanlog::cli
