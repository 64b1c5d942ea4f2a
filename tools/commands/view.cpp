// chanlog view [FILE|DIRECTORY ...] [--port N] [--bind ADDR] [--open]: a page in the browser to
// see recordings of any length, served from view/.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "commands/commands.h"
#include "program/output.h"
#include "view/viewer.h"

namespace chanlog::cli {
namespace {

// The parser writes into these; an empty list of paths is turned into the current directory by
// run_view.
struct view_options {
  std::vector<std::string> paths;
  // Port 0 asks the system for a free port.
  int port = 0;
  std::string bind = "127.0.0.1";
  bool open = false;
};

void run_view(const view_options& options) {
  // hardware_concurrency may return 0 when the count is unknown, so the threads are held between 1
  // and 8: 0 gives 1, 4 gives 4, 32 gives 8.
  chanlog::view::server_options server{
      .paths = options.paths.empty() ? std::vector<std::string>{"."} : options.paths,
      .bind = options.bind,
      .port = options.port,
      .cache_dir =
          chanlog::view::cache_directory(std::getenv("XDG_CACHE_HOME"), std::getenv("HOME")),
      .build_threads = std::min(8u, std::max(1u, std::thread::hardware_concurrency())),
  };
  // The address comes from the viewer because a port of 0 does not tell which one was taken. It is
  // flushed at once, so that a reader on a pipe need not wait for the buffer to fill.
  chanlog::view::run_viewer(server, options.open, [](const std::string& address) {
    print(address + "\n");
    flush_output();
  });
}

}  // namespace

// The context goes unused here; the callback's copy of the pointer keeps the options alive until
// the command runs.
void add_view(CLI::App& program, context&) {
  auto options = std::make_shared<view_options>();
  CLI::App* command = program.add_subcommand(
      "view", "A page in the browser that shows recordings of any length, zoomed and panned");
  command->add_option("PATH", options->paths,
                      "Recordings and directories of runs to serve (default: the current "
                      "directory)");
  command->add_option("--port", options->port, "The port to listen on (default: one that is free)")
      ->check(CLI::Range(0, 65535));
  command->add_option("--bind", options->bind,
                      "The address to listen on (default 127.0.0.1: this machine only)");
  command->add_flag("--open", options->open, "Open the address in the desktop's browser");
  command->callback([options] { run_view(*options); });
}

}  // namespace chanlog::cli
