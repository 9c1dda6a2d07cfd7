// The front end as a user meets it: the built orvek_cli run as a process.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/results.hpp"
#include "tests/support/process.hpp"

namespace fs = std::filesystem;
using kestrune::testing::read_file;
using kestrune::testing::run_program;
using kestrune::testing::system_error;
using kestrune::testing::SystemError;
using kestrune::testing::TempDir;
using kestrune::testing::write_file;

namespace {

const std::string kUsage =
    "usage: orvek_cli -f <image> [-wcs] [-o <base>] [ORVEK hints are ignored]\n";

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) names.push_back(fs::relative(e.path(), dir).generic_string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// Without an image the program prints the usage line, exits 16 and touches nothing.
TEST(Cli, UsageWithoutImage) {
  const std::vector<std::vector<std::string>> cases = {
      {},         {"-o", "x"},      {"-f"}, {"-f", "a.fits", "-f"}, {"-z", "-f", "a.fits"},
      {"a.fits"}, {"-wcs", "-sip"},
  };
  for (const auto& args : cases) {
    TempDir dir;
    write_file(dir / "a.ini", "old ini");
    write_file(dir / "a.wcs", "old wcs");
    write_file(dir / "log.txt", "");
    auto r =
        run_program(ORVEK_CLI_PATH, args,
                    {{"KESTRUNE_DB", "/nonexistent"}, {"KESTRUNE_LOG", (dir / "log.txt").string()}},
                    dir.path());
    SCOPED_TRACE(testing::PrintToString(args));
    EXPECT_EQ(r.exit_code, 16);
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(dir / "a.ini"), "old ini");
    EXPECT_EQ(read_file(dir / "a.wcs"), "old wcs");
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"a.ini", "a.wcs", "log.txt"}));
    // Only the argument list is logged, before the options are looked at.
    EXPECT_EQ(read_file(dir / "log.txt"), "args: " + kestrune::cli::debug_args(args) + "\n");
  }
}

// -h, --help and --version print their text on standard output and exit 0,
// but only where the usage line would be: a command line without an image
// and without any -f. Everywhere else the run is what it was before they
// existed: they are hints that swallow the argument after them.
TEST(Cli, HelpAndVersionOnlyInPlaceOfTheUsageLine) {
  enum Outcome { Help, Version, Usage, Solve };
  const struct {
    std::vector<std::string> args;
    Outcome outcome;
  } cases[] = {
      {{"--help"}, Help},
      {{"-h"}, Help},
      {{"--version"}, Version},
      {{"-h", "extra"}, Help},
      {{"-wcs", "--help", "-sip"}, Help},
      {{"-o", "out", "-h"}, Help},
      {{"-z", "3", "--version"}, Version},
      {{"--version", "--help"}, Version},  // the first counts; it swallows --help
      {{"--help", "--version"}, Help},
      // As the value of another option it is no option at all.
      {{"-z", "-h"}, Usage},
      {{"-o", "--version"}, Usage},
      // Any -f means the caller wanted a solve: a failed one stays a failure.
      {{"-h", "-f", "a.fits"}, Usage},
      {{"--help", "-f"}, Usage},
      {{"-o", "-f", "--help"}, Usage},
      {{"-f"}, Usage},
      // Other spellings are ordinary hints.
      {{"-help"}, Usage},
      {{"--HELP"}, Usage},
      {{"-V"}, Usage},
      // With an image they are hints, whatever their place.
      {{"-f", "a.fits", "-h"}, Solve},
      {{"-h", "1200", "-f", "a.fits"}, Solve},
      {{"--version", "x", "-f", "a.fits", "--help"}, Solve},
  };
  const std::string help = run_program(ORVEK_CLI_PATH, {"--help"}).out;
  const std::string version = run_program(ORVEK_CLI_PATH, {"--version"}).out;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    TempDir dir;
    write_file(dir / "a.ini", "old ini");
    write_file(dir / "a.wcs", "old wcs");
    auto log = (dir / "log.txt").string();
    auto r = run_program(ORVEK_CLI_PATH, c.args,
                         {{"KESTRUNE_DB", "/nonexistent"}, {"KESTRUNE_LOG", log}}, dir.path());
    switch (c.outcome) {
      case Help:
      case Version:
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, c.outcome == Help ? help : version);
        EXPECT_EQ(r.err, "");
        break;
      case Usage:
        EXPECT_EQ(r.exit_code, 16);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, kUsage);
        break;
      case Solve:  // reaches the database, which is missing
        EXPECT_EQ(r.exit_code, 32);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "star database not found: /nonexistent\n");
        EXPECT_EQ(read_file(dir / "a.ini"),
                  "PLTSOLVD=F\nERROR=star database not found: /nonexistent\n");
        EXPECT_FALSE(fs::exists(dir / "a.wcs"));
        continue;
    }
    // Like the usage line: nothing written or removed, only the arguments logged.
    EXPECT_EQ(read_file(dir / "a.ini"), "old ini");
    EXPECT_EQ(read_file(dir / "a.wcs"), "old wcs");
    EXPECT_EQ(read_file(log), "args: " + kestrune::cli::debug_args(c.args) + "\n");
  }
}

// The help text says what the program does: every switch it lists as taking
// no value does take none, and every exit code and variable is explained.
TEST(Cli, HelpTextMatchesTheProgram) {
  const std::string help = run_program(ORVEK_CLI_PATH, {"--help"}).out;
  ASSERT_TRUE(help.starts_with("Usage: orvek_cli -f IMAGE [-o BASE] [HINTS...]\n")) << help;
  for (const char* text :
       {"\n  KESTRUNE_DB ", "\n  KESTRUNE_LOG ", "\n  KESTRUNE_VERIFY ", "\n  0 ", "\n  1 ",
        "\n  2 ", "\n  16 ", "\n  32 ", "\n  33 ", "\n  BASE.ini ", "\n  BASE.wcs ",
        "\n  -f IMAGE ", "\n  -o BASE ", "\n  -h, --help ", "\n  --version ", "kestrune.krdb"})
    EXPECT_NE(help.find(text), std::string::npos) << text;

  // The switch list as the help gives it, run one by one before -f.
  const std::string intro = "The switches ";
  const size_t from = help.find(intro);
  ASSERT_NE(from, std::string::npos);
  std::string list =
      help.substr(from + intro.size(), help.find(" take no value", from) - from - intro.size());
  std::replace(list.begin(), list.end(), '\n', ' ');
  std::vector<std::string> switches;
  for (size_t i = 0; i < list.size();) {
    size_t end = list.find(' ', i);
    if (end == std::string::npos) end = list.size();
    if (end > i) switches.push_back(list.substr(i, end - i));
    i = end + 1;
  }
  EXPECT_EQ(switches.size(), 9u) << list;
  for (const auto& name : switches) {
    SCOPED_TRACE(name);
    TempDir dir;
    auto r = run_program(ORVEK_CLI_PATH, {name, "-f", "a.fits"}, {{"KESTRUNE_DB", "/nonexistent"}},
                         dir.path());
    EXPECT_EQ(r.exit_code, 32);
    EXPECT_TRUE(fs::exists(dir / "a.ini"));
  }
}

// Which image and which base the option scan picks shows in the failure .ini
// that a missing database leaves behind.
TEST(Cli, OptionScanPicksImageAndBase) {
  struct Case {
    std::vector<std::string> args;
    std::string ini;  // the one result file expected
  };
  const Case cases[] = {
      {{"-f", "a.fits"}, "a.ini"},
      {{"-f", "a.fits", "-f", "b.fits"}, "b.ini"},
      {{"-f", "a.fits", "-o", "x", "-o", "y"}, "y.ini"},
      {{"-z", "2", "-f", "a.fits"}, "a.ini"},
      {{"-fov", "0", "-f", "a.fits"}, "a.ini"},
      {{"-wcs", "-f", "a.fits", "-sip", "-update"}, "a.ini"},
      {{"-r", "30", "-f", "a.fits", "-W", "-f", "-fits", "q"}, "a.ini"},
      {{"-f", "-wcs"}, "-wcs.ini"},
      {{"", "-f", "dir/m31.fits"}, "dir/m31.ini"},
      {{"-f", "m31"}, "m31.ini"},
      {{"-f", "m31.final.fits"}, "m31.final.ini"},
      {{"-f", "a.fits", "-o", "out/result.INI"}, "out/result.ini"},
      {{"-f", "a.fits", "-o", "out/result.wcs"}, "out/result.ini"},
      {{"-f", "a.fits", "-o", "out/result.txt"}, "out/result.txt.ini"},
      {{"-f", "a.fits", "-o", "out/.ini"}, "out/.ini.ini"},
      {{"-f", "..", "-o", "out/.."}, "out/...ini"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    TempDir dir;
    fs::create_directories(dir / "out");
    fs::create_directories(dir / "dir");
    auto r = run_program(ORVEK_CLI_PATH, c.args, {{"KESTRUNE_DB", "/nonexistent"}}, dir.path());
    EXPECT_EQ(r.exit_code, 32);
    EXPECT_EQ(r.err, "star database not found: /nonexistent\n");
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{c.ini});
  }
}

// A stale result pair is removed before the database is looked at, so a run
// that then fails leaves only its own failure .ini; the log gets two lines.
TEST(Cli, MissingDatabaseAfterStaleFiles) {
  TempDir dir;
  fs::create_directories(dir / "out");
  write_file(dir / "out/r.wcs", "stale");
  write_file(dir / "out/r.ini", "PLTSOLVD=T\n");
  auto log = (dir / "log.txt").string();
  auto r = run_program(ORVEK_CLI_PATH, {"-f", "x.fits", "-o", "out/r.INI"},
                       {{"KESTRUNE_DB", "/nonexistent"}, {"KESTRUNE_LOG", log}}, dir.path());
  EXPECT_EQ(r.exit_code, 32);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "star database not found: /nonexistent\n");
  EXPECT_FALSE(fs::exists(dir / "out/r.wcs"));
  EXPECT_EQ(read_file(dir / "out/r.ini"),
            "PLTSOLVD=F\nERROR=star database not found: /nonexistent\n");
  EXPECT_EQ(read_file(log),
            "args: [\"-f\", \"x.fits\", \"-o\", \"out/r.INI\"]\n"
            "  exit 32: star database not found: /nonexistent\n");
}

// An empty KESTRUNE_DB names no file; without it the program looks beside itself.
TEST(Cli, DatabaseLocation) {
  TempDir dir;
  auto r = run_program(ORVEK_CLI_PATH, {"-f", "a.fits"}, {{"KESTRUNE_DB", ""}}, dir.path());
  EXPECT_EQ(r.exit_code, 32);
  EXPECT_EQ(r.err, "star database not found: \n");

  // A copy of the program in a folder of its own has no database beside it.
  const fs::path copy = dir.path() / fs::path(ORVEK_CLI_PATH).filename();
  fs::copy_file(ORVEK_CLI_PATH, copy);
  r = run_program(copy.string(), {"-f", "a.fits"}, {}, dir.path());
  EXPECT_EQ(r.exit_code, 32);
  EXPECT_EQ(r.err, "star database not found: " +
                       (fs::canonical(dir.path()) / "kestrune.krdb").string() + "\n");
}

// A database that cannot be opened or mapped exits 33 with the system's text.
TEST(Cli, UnreadableDatabase) {
  TempDir dir;
  fs::create_directories(dir / "db.krdb");
  auto r = run_program(ORVEK_CLI_PATH, {"-f", "a.fits"}, {{"KESTRUNE_DB", "db.krdb"}}, dir.path());
  EXPECT_EQ(r.exit_code, 33);
  const std::string message = "mapping db.krdb: " + system_error(SystemError::IsADirectory);
  EXPECT_EQ(r.err, message + "\n");
  EXPECT_EQ(read_file(dir / "a.ini"), "PLTSOLVD=F\nERROR=" + message + "\n");
}

// Logging never changes the course of a run, even when the log cannot be written.
TEST(Cli, UnwritableLogIsIgnored) {
  TempDir dir;
  auto r = run_program(ORVEK_CLI_PATH, {"-f", "a.fits"},
                       {{"KESTRUNE_DB", "/nonexistent"}, {"KESTRUNE_LOG", "/nonexistent/dir/log"}},
                       dir.path());
  EXPECT_EQ(r.exit_code, 32);
  EXPECT_EQ(r.err, "star database not found: /nonexistent\n");
}

// Log lines append across runs; the argument list is written in its debug form.
TEST(Cli, LogAppendsDebugArguments) {
  TempDir dir;
  auto log = (dir / "log.txt").string();
  write_file(log, "earlier\n");
  run_program(ORVEK_CLI_PATH, {"a\"b\\c", "tab\there", "nl\n", "\x1b", "é"},
              {{"KESTRUNE_LOG", log}}, dir.path());
  EXPECT_EQ(read_file(log),
            "earlier\n"
            "args: [\"a\\\"b\\\\c\", \"tab\\there\", \"nl\\n\", \"\\u{1b}\", \"é\"]\n");
}

// An output base in a missing directory: the failure .ini cannot be written,
// and the run keeps its own exit code.
TEST(Cli, OutputInMissingDirectory) {
  TempDir dir;
  auto r = run_program(ORVEK_CLI_PATH, {"-f", "a.fits", "-o", "nowhere/r"},
                       {{"KESTRUNE_DB", "/nonexistent"}}, dir.path());
  EXPECT_EQ(r.exit_code, 32);
  EXPECT_TRUE(files_in(dir.path()).empty());
}
