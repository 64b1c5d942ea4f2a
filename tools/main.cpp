// chanlog COMMAND ...: one program for everything done with recordings.
#include <array>

#include "commands/commands.h"
#include "program/program.h"

// Hands the command line and the functions that add each subcommand to run_program, whose result
// becomes the exit status; a new command needs an entry here.
int main(int argc, char** argv) {
  using namespace chanlog::cli;
  constexpr std::array subcommands = {add_ls,          add_info,   add_stats,  add_cut,
                                      add_cat,         add_merge,  add_cmp,    add_plot,
                                      add_spectrogram, add_export, add_import, add_view};
  return run_program(argc, argv, subcommands);
}
