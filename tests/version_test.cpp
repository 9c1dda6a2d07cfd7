// Every program reports the one project version, and the database format it
// reads or writes, through --version.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "core/db.hpp"
#include "tests/support/process.hpp"

using kestrune::testing::run_program;

namespace {

// The version as the top-level CMakeLists.txt declares it.
std::string project_version() {
  std::ifstream in(std::string(KESTRUNE_SOURCE_DIR) + "/CMakeLists.txt");
  std::stringstream text;
  text << in.rdbuf();
  std::smatch m;
  const std::string s = text.str();
  if (!std::regex_search(s, m, std::regex(R"(project\(kestrune VERSION ([0-9.]+))"))) return "?";
  return m[1];
}

}  // namespace

TEST(Version, EveryProgramPrintsTheProjectVersion) {
  const std::string version = project_version();
  ASSERT_NE(version, "?");
  const std::string format = std::to_string(kestrune::kDbVersion);
  const struct {
    const char* name;
    std::string path;
    std::string second_line;  // empty: none
  } programs[] = {
      {"orvek_cli", ORVEK_CLI_PATH, "reads star database format " + format},
      {"kestrune_build", KESTRUNE_BUILD_PATH, "writes star database format " + format},
      {"kestrune_render", KESTRUNE_RENDER_PATH, ""},
#ifdef KESTRUNE_ANNOTATE_PATH  // not built for Windows
      {"kestrune_annotate", KESTRUNE_ANNOTATE_PATH, "reads star database format " + format},
#endif
  };
  for (const auto& p : programs) {
    SCOPED_TRACE(p.name);
    auto r = run_program(p.path, {"--version"});
    EXPECT_EQ(r.exit_code, 0);
    std::string expected = std::string(p.name) + " (Kestrune) " + version + "\n";
    if (!p.second_line.empty()) expected += p.second_line + "\n";
    EXPECT_EQ(r.out, expected);
  }
}
