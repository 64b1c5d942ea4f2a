// What chanlog view takes: its options, added by commands/view.cpp and read by the
// chanlog-view module (view_module.cpp).
#pragma once

#include <string>
#include <vector>

namespace chanlog::cli {

struct view_options {
  std::vector<std::string> paths;
  int port = 0;
  std::string bind = "127.0.0.1";
  bool open = false;
};

}  // namespace chanlog::cli
