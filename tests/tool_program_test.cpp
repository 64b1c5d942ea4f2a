// What every subcommand of the chanlog program shares, run as the real program: the subcommands
// are those its --help lists, so that a new one is covered here without a word.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "chanlog/version.h"
#include "support.h"
#include "tool_program.h"

namespace {

using test_support::run;
using test_support::scratch_dir;
using test_support::write_file;

using tool_test::chanlog_run;
using tool_test::program;

// The subcommands `chanlog --help` lists, in its order.
std::vector<std::string> subcommands() {
  auto help = chanlog_run({"--help"});
  std::istringstream lines(help.out.substr(help.out.find("\nSubcommands:\n") + 14));
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line) && line.starts_with("  ");)
    names.push_back(line.substr(2, line.find(' ', 2) - 2));
  return names;
}

TEST(Program, EverySubcommandHasHelpAndRefusesABadCommandLineWithAHint) {
  const auto names = subcommands();
  ASSERT_GE(names.size(), 10u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto help = chanlog_run({name, "--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_NE(help.out.find("Usage: chanlog " + name), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");

    auto refused = tool_test::expect_refused({{name, "--bogus", "file"}, 2, ""});
    EXPECT_TRUE(refused.err.ends_with("Run 'chanlog " + name + " --help' for more information.\n"))
        << refused.err;
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 2) << refused.err;
  }
}

// An empty -o names no file: not "no -o" (a new run, FILE.png), but a bad command line, before
// anything is read, a run number taken or a file written.
TEST(Program, EveryEmptyOutputNameIsABadCommandLine) {
  std::size_t writers = 0;
  for (const std::string& name : subcommands()) {
    if (chanlog_run({name, "--help"}).out.find("-o,--output") == std::string::npos) continue;
    SCOPED_TRACE(name);
    ++writers;
    scratch_dir dir;
    write_file(dir / "last_data", "42\n");
    write_file(dir / "rec", test_support::example_bytes());
    tool_test::expect_refused(
        {{name, "-o", "", "rec"}, 2, "--output: an empty name names no file\n"}, dir.path());
    EXPECT_EQ(test_support::read_file(dir / "last_data"), "42\n");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"last_data", "rec"}));
  }
  EXPECT_GE(writers, 6u);  // cut, cat, plot, spectrogram, export, import
}

// -o naming a descriptor that the shell opened on a file writes there, as -o - does: what the
// shell writes before and after stays in the same file, around the output.
TEST(Program, OutputToADescriptorByPathWritesWhereItStands) {
  scratch_dir dir;
  write_file(dir / "rec", test_support::example_bytes());
  const std::vector<std::string> commands[] = {
      {"cut", "rec"}, {"export", "rec"}, {"export", "--format", "wav", "rec"}, {"plot", "rec"}};
  for (const auto& args : commands) {
    for (const char* path : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
      SCOPED_TRACE(testing::PrintToString(args) + " -o " + path);
      std::string command = "\"$0\"";
      for (const std::string& a : args) command += " " + a;
      auto direct = run({"/bin/sh", "-c", command + " -o - > whole", program},
                        {.cwd = dir.path(), .extra_env = {}, .input = {}});
      ASSERT_EQ(direct.exit_status, 0) << direct.err;
      write_file(dir / "log", "");
      auto result = run(
          {"/bin/sh", "-c", "{ echo a; " + command + " -o " + path + "; echo b; } >> log", program},
          {.cwd = dir.path(), .extra_env = {}, .input = {}});
      EXPECT_EQ(result.exit_status, 0) << result.err;
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(test_support::read_file(dir / "log"),
                "a\n" + test_support::read_file(dir / "whole") + "b\n");
    }
  }
}

TEST(Program, CommandLinesWithoutAKnownSubcommand) {
  auto none = tool_test::expect_refused({{}, 2, "A subcommand is required"});
  EXPECT_TRUE(none.err.ends_with("Run 'chanlog --help' for more information.\n")) << none.err;
  for (auto args : {std::vector<std::string>{"frobnicate"}, {"-q", "frobnicate", "x"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto unknown = chanlog_run(args);
    EXPECT_EQ(unknown.exit_status, 2);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err,
              "chanlog: unknown subcommand 'frobnicate'\n"
              "Run 'chanlog --help' for the list of subcommands.\n");
  }
}

TEST(Program, HelpAndVersion) {
  auto version = chanlog_run({"--version"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out, std::string("chanlog ") + CHANLOG_VERSION + "\n");
  auto help = chanlog_run({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_NE(help.out.find("Usage: chanlog"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("Exit status:"), std::string::npos) << help.out;
}

TEST(Program, DoubleDashEndsTheOptions) {
  scratch_dir dir;
  write_file(dir / "--json", test_support::example_bytes());
  auto result = chanlog_run({"info", "--", "--json"}, dir.path());
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("--json: 3 points")) << result.out;
}

TEST(Program, StandardInputNamedTwiceIsRefusedBeforeAnythingIsRead) {
  const std::vector<std::string> cases[] = {
      {"info", "-", "-"},  {"stats", "--json", "-", "-"},
      {"merge", "-", "-"}, {"cat", "-", "-", "-o", "-"},
      {"cmp", "-", "-"},
  };
  for (const auto& args : cases) {
    scratch_dir dir;
    write_file(dir / "last_data", "42\n");
    tool_test::expect_refused({args, 255, "Standard input (-) is named more than once\n"},
                              dir.path(), test_support::example_bytes());
    EXPECT_EQ(test_support::read_file(dir / "last_data"), "42\n");
  }
}

// A failed system call is told with the system's reason, in place of the message's full stop.
TEST(Program, FailuresNameTheProgramTheSubcommandAndTheReason) {
  scratch_dir dir;
  tool_test::expect_refused({{"info", dir.path()},
                             255,
                             "Couldn't open " + dir.path() + " file for read: Is a directory\n"});
  auto full = run({"/bin/sh", "-c", "exec \"$0\" info \"$1\" >/dev/full", program,
                   std::string(EXAMPLES_DIR) + "/d00017"});
  EXPECT_EQ(full.exit_status, 255);
  EXPECT_EQ(full.err, "chanlog info: Couldn't write standard output: No space left on device\n");
}

}  // namespace

// A copy of the program in a directory without its modules: what needs none runs as the program
// with them does (help, and what a file is by its first bytes, included), and everything that
// needs one fails with one line naming it and the loader's reason, before a file
// is written.
TEST(Program, WithoutItsModulesFailsOnlyWhatNeedsOneNamingIt) {
  scratch_dir dir;
  std::filesystem::create_directory(dir / "bin");
  const std::string alone = dir / "bin/chanlog";
  std::filesystem::copy_file(program, alone);
  write_file(dir / "rec", test_support::example_bytes());
  for (const char* made : {"rec.wav", "rec.edf", "rec.h5"})
    ASSERT_EQ(chanlog_run({"export", "rec", "-o", made}, dir.path()).exit_status, 0) << made;
  auto run_alone = [&](std::vector<std::string> args) {
    args.insert(args.begin(), alone);
    return run(args, {.cwd = dir.path(), .extra_env = {}, .input = {}});
  };

  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--version"},
                                             {"info", "rec"},
                                             {"stats", "rec"},
                                             {"export", "rec", "-o", "rec.csv"},
                                             {"import", "rec.csv", "-o", "back"},
                                             {"info", "rec.wav"},
                                             {"plot", "--help"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto done = run_alone(args);
    auto with_modules = chanlog_run(args, dir.path());
    EXPECT_EQ(done.exit_status, with_modules.exit_status) << done.err;
    EXPECT_EQ(done.out, with_modules.out);
    EXPECT_EQ(done.err, with_modules.err);
  }

  struct needing {
    std::vector<std::string> args;
    std::string module;
  };
  const std::vector<needing> cases = {
      {{"plot", "rec", "-o", "out.png"}, "chanlog-pictures"},
      {{"spectrogram", "-c", "pos", "rec", "-o", "out.png"}, "chanlog-pictures"},
      {{"export", "rec", "-o", "out.wav"}, "chanlog-sound"},
      {{"import", "rec.wav", "-o", "out"}, "chanlog-sound"},
      {{"export", "rec", "-o", "out.bdf"}, "chanlog-edf"},
      {{"import", "rec.edf", "-o", "out"}, "chanlog-edf"},
      {{"info", "rec.edf"}, "chanlog-edf"},
      {{"export", "rec", "-o", "out.h5"}, "chanlog-hdf5"},
      {{"import", "rec.h5", "-o", "out"}, "chanlog-hdf5"},
      {{"view", "rec", "--port", "0"}, "chanlog-view"},
  };
  for (const needing& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto failed = run_alone(c.args);
    EXPECT_EQ(failed.exit_status, 255);
    EXPECT_EQ(failed.out, "");
    const std::string start =
        "chanlog " + c.args.front() + ": Couldn't load the module " + c.module + ": ";
    EXPECT_TRUE(failed.err.starts_with(start)) << failed.err;
    EXPECT_NE(failed.err.find(c.module + ".so: cannot open shared object file"), std::string::npos)
        << failed.err;
    EXPECT_EQ(std::count(failed.err.begin(), failed.err.end(), '\n'), 1) << failed.err;
    for (const char* output : {"out", "out.png", "out.wav", "out.bdf", "out.h5"})
      EXPECT_FALSE(test_support::exists(dir / output)) << output;
  }
}
