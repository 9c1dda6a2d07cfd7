// The front end's platform layer, on the system the tests run on: names in
// UTF-8 whatever the system speaks, paths in the system's own syntax, file
// identity, the environment, error texts, and whole runs of orvek_cli on file
// names as capture programs write them.
#include "cli/platform.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/clock.hpp"
#include "cli/image_access.hpp"
#include "cli/results.hpp"
#include "tests/support/process.hpp"
#include "tests/support/solvable_field.hpp"
#include "tools/render.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;
using namespace kestrune;
using namespace kestrune::testing;
namespace platform = kestrune::cli::platform;

namespace {

void set_env(const std::string& name, const char* value) {
#ifdef _WIN32
  const std::u16string n = platform::utf16_from_utf8(name);
  const std::u16string v = value ? platform::utf16_from_utf8(value) : u"";
  SetEnvironmentVariableW(reinterpret_cast<const wchar_t*>(n.c_str()),
                          value ? reinterpret_cast<const wchar_t*>(v.c_str()) : nullptr);
#else
  if (value)
    ::setenv(name.c_str(), value, 1);
  else
    ::unsetenv(name.c_str());
#endif
}

// A path for the file APIs of the test itself (std::filesystem takes UTF-8
// only through char8_t).
fs::path utf8_path(const std::string& s) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

}  // namespace

// Every UTF-16 string, even one with unpaired surrogates (which Windows
// accepts in file names), comes back unchanged through UTF-8; valid text
// becomes standard UTF-8.
TEST(Platform, Utf16RoundTripsThroughUtf8) {
  const struct {
    std::u16string utf16;
    std::string utf8;
  } cases[] = {
      {u"", ""},
      {u"frame 1.fits", "frame 1.fits"},
      {u"Zo\u00EB \u00C5ngstr\u00F6m", "Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m"},
      {u"\u6771\u4EAC", "\xE6\x9D\xB1\xE4\xBA\xAC"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},                            // a surrogate pair
      {std::u16string(1, char16_t(0xD800)), "\xED\xA0\x80"},          // a lone high surrogate
      {std::u16string(1, char16_t(0xDC00)) + u"x", "\xED\xB0\x80x"},  // a lone low one
      {std::u16string{char16_t(0xDC00), char16_t(0xD800)}, "\xED\xB0\x80\xED\xA0\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(platform::utf8_from_utf16(c.utf16), c.utf8);
    EXPECT_EQ(platform::utf16_from_utf8(c.utf8), c.utf16);
  }
  // Bytes that are no text at all become replacement characters, one each.
  EXPECT_EQ(platform::utf16_from_utf8("a\xFF\xC3"), u"a\uFFFD\uFFFD");
  EXPECT_EQ(platform::utf16_from_utf8("\xC0\x80"), u"\uFFFD\uFFFD");  // overlong
}

// Where a path's directory part ends decides the output base: on Windows a
// backslash and a drive prefix end it too, on Linux a backslash is a letter.
TEST(Platform, PathsInTheSystemsSyntax) {
  const struct {
    std::string path;
    std::string base;                   // strip_extension
    std::optional<std::string> parent;  // parent_directory
  } cases[] = {
      {"m31.fits", "m31", std::nullopt},
      {"/m31.fits", "/m31", "/"},
      {"dir/m31.fits", "dir/m31", "dir"},
#ifdef _WIN32
      {"dir.d\\frame", "dir.d\\frame", "dir.d"},
      {"C:\\Users\\Zo\xC3\xAB\\frame 1.fits", "C:\\Users\\Zo\xC3\xAB\\frame 1",
       "C:\\Users\\Zo\xC3\xAB"},
      {"C:\\frame.fits", "C:\\frame", "C:\\"},
      {"C:frame.fits", "C:frame", "C:"},
      {"C:.fits", "C:.fits", "C:"},
      {"\\\\server\\share\\a.b\\x.fit", "\\\\server\\share\\a.b\\x", "\\\\server\\share\\a.b"},
      {"out/sub\\r.INI", "out/sub\\r", "out/sub"},
#else
      {"dir.d\\frame", "dir", std::nullopt}, {"C:\\frame.fits", "C:\\frame", std::nullopt},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(cli::strip_extension(c.path), c.base);
    EXPECT_EQ(platform::parent_directory(c.path), c.parent);
  }
}

// A variable set to nothing is set: KESTRUNE_DB="" names no file, while an
// unset one means the database beside the program.
TEST(Platform, EmptyAndUnsetVariablesDiffer) {
  const std::string name = "KESTRUNE_PLATFORM_TEST";
  set_env(name, "a value \xC3\xA9");
  EXPECT_EQ(platform::env(name.c_str()), "a value \xC3\xA9");
  set_env(name, "");
  EXPECT_EQ(platform::env(name.c_str()), "");
  set_env(name, nullptr);
  EXPECT_EQ(platform::env(name.c_str()), std::nullopt);
}

// Two names of one file are one file; a copy is another; nothing is nothing.
TEST(Platform, FileIdentityFollowsTheFileNotTheName) {
  TempDir dir;
  write_file(dir / "a.fits", "x");
  write_file(dir / "copy.fits", "x");
  fs::create_hard_link(dir / "a.fits", dir / "link.fits");
  const auto a = platform::file_id((dir / "a.fits").string());
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(platform::file_id((dir / "link.fits").string()), a);
  EXPECT_EQ(platform::file_id((dir / "." / "a.fits").string()), a);
  EXPECT_NE(platform::file_id((dir / "copy.fits").string()), a);
  EXPECT_EQ(platform::file_id((dir / "missing").string()), std::nullopt);
}

// The system's words, in one line, in the form "{text} (os error {code})",
// without the trailing period and line end that Windows puts there.
TEST(Platform, SystemErrorTexts) {
  for (auto which : {SystemError::NoSuchFile, SystemError::NoSuchDirectory,
                     SystemError::IsADirectory, SystemError::NotADirectory}) {
    const std::string text = system_error(which);
    SCOPED_TRACE(text);
    EXPECT_NE(text.find(" (os error "), std::string::npos);
    EXPECT_TRUE(text.ends_with(")"));
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    EXPECT_FALSE(text.starts_with(" ("));
    EXPECT_EQ(text.find(". (os error"), std::string::npos);
  }
}

// The clock never goes back and starts near zero.
TEST(Platform, MonotonicClock) {
  cli::StdClock clock;
  double last = clock.now_ms();
  EXPECT_GE(last, 0.0);
  EXPECT_LT(last, 1000.0);
  int64_t previous = platform::monotonic_ns();
  for (int i = 0; i < 10000; ++i) {
    const double now = clock.now_ms();
    EXPECT_GE(now, last);
    last = now;
    const int64_t ns = platform::monotonic_ns();
    EXPECT_GE(ns, previous);
    previous = ns;
  }
}

// Result files replace the old ones whole and leave nothing else behind; a
// missing directory is the system's error.
TEST(Platform, ResultFilesReplaceTheOldOnes) {
  TempDir dir;
  const std::string path = (dir / "r.ini").string();
  EXPECT_TRUE(cli::write_text(path, "first\n"));
  EXPECT_TRUE(cli::write_text(path, "PLTSOLVD=F\nERROR=x\n"));
  EXPECT_EQ(read_file(path), "PLTSOLVD=F\nERROR=x\n");
  const auto missing = cli::write_text((dir / "missing" / "r.ini").string(), "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), system_error(SystemError::NoSuchDirectory));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"r.ini"});
}

// A frame under a user folder whose names hold spaces and letters of several
// scripts, given by its full path as capture programs do, with a log there
// too: the results land beside the frame, the log names it exactly.
TEST(Platform, CaptureProgramPathsSolve) {
  const Field& f = solvable_field();
  auto rendered = tools::render_field(f.desc, f.catalogue);
  ASSERT_TRUE(rendered.has_value());
  TempDir dir;
  const std::string folder = "Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m/AppData/Local/Temp/N.I.N.A";
  const std::string name = "frame 1 \xD0\xBA\xD0\xB0\xD0\xB4\xD1\x80 \xE6\x9D\xB1\xE4\xBA\xAC";
  fs::create_directories(dir.path() / utf8_path(folder));
  const std::string frame = (dir.path() / utf8_path(folder) / utf8_path(name + ".fits")).string();
  ASSERT_TRUE(tools::write_image(frame, *rendered, {}).has_value());
  write_file(dir / "db.krdb",
             std::string(reinterpret_cast<const char*>(f.database.data()), f.database.size()));
  const std::string log = (dir.path() / utf8_path(folder) / utf8_path("solver log.txt")).string();

  const std::vector<std::string> args = {"-f", frame, "-fov", "1.2", "-r", "30", "-wcs"};
  auto r = run_program(ORVEK_CLI_PATH, args, {{"KESTRUNE_DB", "db.krdb"}, {"KESTRUNE_LOG", log}},
                       dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Solution found: RA ")) << r.out;
  const fs::path stem = dir.path() / utf8_path(folder) / utf8_path(name);
  EXPECT_TRUE(read_file(fs::path(stem) += ".ini").starts_with("PLTSOLVD=T\n"));
  EXPECT_EQ(read_file(fs::path(stem) += ".wcs").size() % 2880, 0u);
  const std::string logged = read_file(utf8_path(log));
  EXPECT_TRUE(logged.starts_with("args: " + cli::debug_args(args) + "\n  solved RA ")) << logged;

  // A missing frame under such a name is reported by that name.
  const std::string missing =
      (dir.path() / utf8_path(folder) / utf8_path(name + "2.fits")).string();
  r = run_program(ORVEK_CLI_PATH, {"-f", missing}, {{"KESTRUNE_DB", "db.krdb"}}, dir.path());
  EXPECT_EQ(r.exit_code, 16);
  EXPECT_EQ(r.err, "opening " + missing + ": " + system_error(SystemError::NoSuchFile) + "\n");
}
