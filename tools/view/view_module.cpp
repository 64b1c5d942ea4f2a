// The chanlog-view module: the viewer's web server (cpp-httplib, with its TLS libraries) and
// what it serves, loaded by chanlog view alone.
#include <algorithm>
#include <cstdlib>
#include <thread>

#include "modules/entries.h"
#include "program/output.h"
#include "view/view_options.h"
#include "view/viewer.h"

namespace chanlog::cli {
namespace {

void run_view(const view_options& options) {
  chanlog::view::server_options server{
      .paths = options.paths.empty() ? std::vector<std::string>{"."} : options.paths,
      .bind = options.bind,
      .port = options.port,
      .cache_dir =
          chanlog::view::cache_directory(std::getenv("XDG_CACHE_HOME"), std::getenv("HOME")),
      .build_threads = std::min(8u, std::max(1u, std::thread::hardware_concurrency())),
  };
  chanlog::view::run_viewer(server, options.open, [](const std::string& address) {
    print(address + "\n");
    flush_output();
  });
}

}  // namespace
}  // namespace chanlog::cli

void chanlog_view(const chanlog::cli::view_options& options) {
  chanlog::cli::run_view(options);
}
