// chanlog view [FILE|DIRECTORY ...] [--port N] [--bind ADDR] [--open]: a page in the browser to
// see recordings of any length, served from view/ by the chanlog-view module.
#include <memory>

#include "commands/commands.h"
#include "modules/entries.h"
#include "program/module_loader.h"
#include "view/view_options.h"

namespace chanlog::cli {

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
  command->callback([options] { CHANLOG_MODULE_CALL("chanlog-view", chanlog_view, *options); });
}

}  // namespace chanlog::cli
