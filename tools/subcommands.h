// The subcommands of the chanlog program, one file each.
#pragma once

#include "cli.h"

namespace chanlog::cli {

void add_info(CLI::App& program, context& shared);
void add_export(CLI::App& program, context& shared);
void add_import(CLI::App& program, context& shared);

}  // namespace chanlog::cli
