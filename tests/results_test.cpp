// The result files' text: the .ini lines and the names derived from the options.
#include "cli/results.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/wcs.hpp"

using namespace kestrune;
using namespace kestrune::cli;

namespace {

Solution solution_with(Vec2 crval_deg, Vec2 crpix, std::array<double, 4> cd_deg) {
  Solution s;
  s.wcs.crval = {crval_deg[0] / kRadToDeg, crval_deg[1] / kRadToDeg};
  s.wcs.crpix = crpix;
  for (int i = 0; i < 4; ++i) s.wcs.cd[i] = cd_deg[i] / kRadToDeg;
  return s;
}

}  // namespace

TEST(Results, SuccessIniLines) {
  auto s = solution_with({-0.5, -12.25}, {99.5, 49}, {-0.001, 0, 0, 0.001});
  EXPECT_EQ(success_ini(s),
            "PLTSOLVD=T\n"
            "CRPIX1=100.500000000000\n"
            "CRPIX2=50.000000000000\n"
            "CRVAL1=359.500000000000\n"
            "CRVAL2=-12.250000000000\n"
            "CDELT1=-0.001000000000\n"
            "CDELT2=0.001000000000\n"
            "CROTA1=-0.000000000000\n"
            "CROTA2=-0.000000000000\n"
            "CD1_1=-0.001000000000\n"
            "CD1_2=0.000000000000\n"
            "CD2_1=0.000000000000\n"
            "CD2_2=0.001000000000\n");
}

TEST(Results, SuccessIniSpecialValues) {
  auto s = solution_with({10, 20}, {0, 0}, {NAN, 0, 0, INFINITY});
  std::string ini = success_ini(s);
  EXPECT_NE(ini.find("CD1_1=NaN\n"), std::string::npos);
  EXPECT_NE(ini.find("CD2_2=inf\n"), std::string::npos);
  EXPECT_NE(ini.find("CDELT1=NaN\n"), std::string::npos);
}

TEST(Results, FailureIni) {
  EXPECT_EQ(failure_ini("No solution found: exhausted (40 stars)"),
            "PLTSOLVD=F\nERROR=No solution found: exhausted (40 stars)\n");
}

TEST(Results, OutputBaseAndExtension) {
  struct Case {
    const char* image;
    const char* out;  // nullptr: no -o
    const char* base;
  };
  const Case cases[] = {
      {"dir/m31.fits", nullptr, "dir/m31"},
      {"m31", nullptr, "m31"},
      {"m31.final.fits", nullptr, "m31.final"},
      {".hidden", nullptr, ".hidden"},
      {"dir.d/noext", nullptr, "dir.d/noext"},
      {"..", nullptr, ".."},
      {"a.fits", "out/result.INI", "out/result"},
      {"a.fits", "out/result.Wcs", "out/result"},
      {"a.fits", "out/result.txt", "out/result.txt"},
      {"a.fits", "out/.ini", "out/.ini"},
      {"a.fits", "plain", "plain"},
  };
  for (const auto& c : cases) {
    Args a;
    a.image = c.image;
    if (c.out) a.out = c.out;
    EXPECT_EQ(output_base(a), c.base) << c.image << " " << (c.out ? c.out : "-");
  }
  EXPECT_EQ(with_ext("m31.final", "ini"), "m31.final.ini");
}

// RA and rotation on the console and in the log: rounding never shows 360.
TEST(Results, DegreesRoundedStayBelow360) {
  const struct {
    double deg;
    int digits;
    const char* text;
  } cases[] = {
      {359.998, 2, "0.00"},
      {359.994, 2, "359.99"},
      {359.995, 2, "0.00"},
      {0, 2, "0.00"},
      {359.999996, 5, "0.00000"},
      {359.999994, 5, "359.99999"},
      {83.79996, 5, "83.79996"},
      {NAN, 2, "NaN"},
      {180, 0, "180"},
      {359.6, 0, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_degrees_360(c.deg, c.digits), c.text) << c.deg;
}

// Arguments are bytes: text shows as itself, control characters as \u{..},
// and bytes that are not well-formed UTF-8 one by one as \x{..}.
TEST(Results, DebugArgumentsEscapeWhatIsNotText) {
  const struct {
    std::string arg;
    const char* shown;
  } cases[] = {
      {"m31.fits", "\"m31.fits\""},
      {"é ✓ 𝄞", "\"é ✓ 𝄞\""},
      {"\xff.fits", "\"\\x{ff}.fits\""},
      {"\xc3", "\"\\x{c3}\""},                        // a sequence cut short
      {"\xc3(", "\"\\x{c3}(\""},                      // a lead byte without its continuation
      {"\x80\xbf", "\"\\x{80}\\x{bf}\""},             // continuation bytes alone
      {"\xc0\xaf", "\"\\x{c0}\\x{af}\""},             // an overlong '/'
      {"\xe0\x80\xaf", "\"\\x{e0}\\x{80}\\x{af}\""},  // overlong in three bytes
      {"\xed\xa0\x80", "\"\\x{ed}\\x{a0}\\x{80}\""},  // a surrogate
      {"\xf4\x90\x80\x80", "\"\\x{f4}\\x{90}\\x{80}\\x{80}\""},  // past U+10FFFF
      {"\x1b\x7f\u200b", "\"\\u{1b}\\u{7f}\\u{200b}\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> args = {c.arg};
    EXPECT_EQ(debug_args(args), std::string("[") + c.shown + "]") << c.arg;
  }
}
