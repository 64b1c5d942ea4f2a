/*
 * Builds the command line, runs the chosen subcommand and turns what it throws into a message and
 * an exit status. The adders register with the program and the shared context first, then the
 * subcommand's name is looked up so that messages can carry it, and parsing then runs the
 * subcommand's callback. Failures that a subcommand reports itself through context::report reach
 * the exit status by way of the same shared context.
 */
#include "program/program.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>

#include "chanlog/version.h"
#include "program/output.h"

namespace chanlog::cli {
namespace {

// The options the program itself takes before a subcommand's name.
bool is_program_option(std::string_view argument) {
  return argument == "-q" || argument == "--quiet";
}

// The subcommand the command line names, or nothing when it names none (only --help, say):
// known before parsing, so that every message of the run can name it.
std::optional<std::string_view> named_subcommand(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (is_program_option(argument)) continue;
    // Any other leading option, a lone - included, ends the search without a name and is left to
    // the parser.
    if (argument.starts_with('-')) return std::nullopt;
    return argument;
  }
  return std::nullopt;
}

}  // namespace

std::string context::program_name() const {
  return command.empty() ? "chanlog" : "chanlog " + command;
}

void context::note(std::string_view line) const {
  print_error(program_name() + ": " + std::string(line));
}

void context::report(const error& failure) {
  print_error(program_name() + ": " + failure_text(failure));
  status = exit_failure;
}

std::string failure_text(const error& failure) {
  std::string text = failure.what();
  // Without an error number there is no system reason to add, and the message keeps its full stop.
  if (failure.kind() != error_kind::system || failure.error_number() == 0) return text;
  if (text.ends_with('.')) text.pop_back();
  return text + ": " + std::strerror(failure.error_number());
}

int run_program(int argc, char** argv, std::span<const subcommand_adder> subcommands) {
  context shared;
  CLI::App program(
      "Looks inside recordings (chanlog data files), takes them apart and puts them together, "
      "compares, converts, draws and shows them.",
      "chanlog");
  program.set_version_flag("--version", std::string("chanlog ") + chanlog::version());
  program.require_subcommand(1);
  // Lets -q stand after the subcommand's name too. CLI11 subcommands inherit this setting when
  // they are created, so it must come before the adders run.
  program.fallthrough();
  program.add_flag("-q,--quiet", shared.quiet, "Show no progress bar");
  program.footer(
      "An input named - is standard input; -o - writes to standard output.\n"
      "Exit status: 0 success, 1 the recordings differ (cmp) or a data file is broken (ls), 2 a "
      "bad command line, 255 any other failure, with one line on standard error.");
  for (subcommand_adder add : subcommands) add(program, shared);

  if (auto name = named_subcommand(argc, argv)) {
    // Looks among the registered subcommands, so the adders must have run by now.
    auto known = program.get_subcommands(
        [&](CLI::App* command) { return command->check_name(std::string(*name)); });
    if (known.empty()) {
      print_error("chanlog: unknown subcommand '" + std::string(*name) + "'");
      print_error("Run 'chanlog --help' for the list of subcommands.");
      return exit_usage;
    }
    shared.command = *name;
  }
  try {
    program.parse(argc, argv);
    // Flushed inside the try, so that output which fails only on delivery still ends in a message
    // and exit_failure.
    flush_output();
  } catch (const CLI::ParseError& e) {
    // CLI11 also throws for --help and --version, with exit code 0; exit prints their text.
    if (e.get_exit_code() == 0) return program.exit(e);  // --help, --version
    print_error(shared.program_name() + ": " + e.what());
    print_error("Run '" + shared.program_name() + " --help' for more information.");
    return exit_usage;
  } catch (const error& e) {
    shared.report(e);
  } catch (const std::bad_alloc&) {
    shared.report(error::out_of_memory());
  } catch (const std::length_error&) {  // a size beyond what a container can hold
    shared.report(error::out_of_memory());
  } catch (const std::exception& e) {
    // Must stay the last handler: bad_alloc and length_error derive from std::exception and would
    // otherwise end here.
    shared.report(error(e.what(), error_kind::invalid_argument));
  }
  return shared.status;
}

}  // namespace chanlog::cli
