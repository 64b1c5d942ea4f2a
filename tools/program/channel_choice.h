// -c/--channels NAME,...: the channels a subcommand works on, by exact name, in the order given.
// The list is one argument (commas split it; -c may be given again), so that the file may follow.
#pragma once

#include <CLI/CLI.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "chanlog/recording_header.h"

namespace chanlog::cli {

class channel_choice {
 public:
  // Adds -c/--channels to `command`; `what` ends its help ("to keep", "to draw").
  void add_to(CLI::App& command, std::string_view what);
  // Adds -c/--channel for subcommands that take exactly one channel, which must be given.
  void add_one_to(CLI::App& command, std::string_view what);

  bool given() const { return !names_.empty(); }
  const std::vector<std::string>& names() const { return names_; }
  // The columns of `header` named, in the order given, or all of them when none was named.
  // Throws chanlog::error "No channel NAME in FILE".
  std::vector<std::size_t> columns(const recording_header& header, const std::string& file) const;
  // The header with only the channels chosen, in their order.
  recording_header chosen(const recording_header& header, const std::string& file) const;

 private:
  std::vector<std::string> names_;
};

// Adds an option that takes a comma-separated list (-c x,y; --units a,b), which may be given
// again, into `items`. Every item must be there: "x,", ",x" and "x,,y" are refused as a bad
// command line, not read as fewer items. `item` names one in that refusal ("name");
// `item_problem`, where given, says what is wrong with an item, or "".
CLI::Option* add_list_option(CLI::App& command, const std::string& names,
                             std::vector<std::string>& items, const std::string& description,
                             std::string_view item,
                             std::function<std::string(const std::string&)> item_problem = {});

// Whether `columns` are all of a recording's `n_channels` channels, in their order.
bool all_in_order(const std::vector<std::size_t>& columns, std::size_t n_channels);

}  // namespace chanlog::cli
