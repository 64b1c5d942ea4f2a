// The subcommands of the chanlog program, one file each in this folder, named after it. Each adds
// itself to the program with its options (the shared ones from program/) and runs from its
// callback; main.cpp lists them in the order --help gives them.
#pragma once

#include <CLI/CLI.hpp>

#include "program/program.h"

namespace chanlog::cli {

void add_ls(CLI::App& program, context& shared);
void add_info(CLI::App& program, context& shared);
void add_stats(CLI::App& program, context& shared);
void add_cut(CLI::App& program, context& shared);
void add_cat(CLI::App& program, context& shared);
void add_merge(CLI::App& program, context& shared);
void add_cmp(CLI::App& program, context& shared);
void add_plot(CLI::App& program, context& shared);
void add_spectrogram(CLI::App& program, context& shared);
void add_export(CLI::App& program, context& shared);
void add_import(CLI::App& program, context& shared);
void add_view(CLI::App& program, context& shared);
void add_view(CLI::App& program, context& shared);

}  // namespace chanlog::cli
