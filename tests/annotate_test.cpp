// kestrune_annotate end to end: fields rendered by kestrune_render and solved by
// orvek_cli are annotated, and what the tool says it drew (its --list) is
// checked against the renderer's truth through wcslib: catalogue marks, names,
// grid lines and compass where the sky puts them, in the frame the solver saw.
#include "tools/annotate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/image_access.hpp"
#include "tests/support/image_fixtures.hpp"
#include "tests/support/process.hpp"
#include "tests/support/solvable_field.hpp"
#include "tests/support/truth.hpp"
#include "tools/render.hpp"

namespace fs = std::filesystem;
using namespace kestrune;
using namespace kestrune::testing;
using nlohmann::json;

namespace {

// A star-table line in the fixed columns of the bright-star table: RA, Dec,
// 25 columns of motion and parallax, the magnitude at columns 46-51, then the
// designation (seven columns) and an optional proper name.
std::string star_line(double ra_deg, double dec_deg, double mag, const std::string& names) {
  const long ra_cs = std::lround(ra_deg / 15 * 360000);        // hundredths of a second of time
  const long dec_ds = std::lround(std::abs(dec_deg) * 36000);  // tenths of an arc second
  char line[160];
  std::snprintf(line, sizeof line, "%02ld%02ld%05.2f %c%02ld%02ld%04.1f %s%6.2f0.00A0 0%s",
                ra_cs / 360000, ra_cs / 6000 % 60, ra_cs % 6000 / 100.0, dec_deg < 0 ? '-' : '+',
                dec_ds / 36000, dec_ds / 600 % 60, dec_ds % 600 / 10.0, "+000000.0+000000.000000.0",
                mag, names.c_str());
  return line;
}

struct World {
  TempDir dir;
  std::string db, csv, star_names, deep_sky;
  // Sky positions of the name fixtures, as written (rounded to the files' precision).
  Vec2 named_star{}, bayer_star{}, cluster{}, star_object{}, far_object{};
};

void fill(World* w) {
  const Field& f = solvable_field();
  w->db = (w->dir / "field.krdb").string();
  write_file(w->db,
             std::string(reinterpret_cast<const char*>(f.database.data()), f.database.size()));
  std::string csv = "ra_deg,dec_deg,mag\n";
  for (const auto& s : f.catalogue) {
    char row[96];
    std::snprintf(row, sizeof row, "%.10f,%.10f,%.3f\n", s.ra_deg, s.dec_deg, s.mag);
    csv += row;
  }
  w->csv = (w->dir / "field.csv").string();
  write_file(w->csv, csv);

  // Names at places inside the frame whichever way the image is turned.
  const Wcs wcs = tools::true_wcs(f.desc);
  auto sky = [&](double x, double y) {
    const Vec2 s = wcs.pixel_to_sky(x, y);
    return Vec2{s[0] * kRadToDeg, s[1] * kRadToDeg};
  };
  auto rounded_star = [](Vec2 s) {  // what the fixed columns keep
    return Vec2{std::lround(s[0] / 15 * 360000) / 360000.0 * 15,
                std::copysign(std::lround(std::abs(s[1]) * 36000) / 36000.0, s[1])};
  };
  w->named_star = rounded_star(sky(45, 35));
  w->bayer_star = rounded_star(sky(100, 40));
  w->cluster = sky(70, 85);
  w->star_object = sky(110, 80);
  w->far_object = sky(-300, 60);
  w->star_names = (w->dir / "stars.dat").string();
  write_file(w->star_names,
             "# fixture\n" +
                 star_line(w->named_star[0], w->named_star[1], 4.2, ", bet Ori, Fixture Star") +
                 "\n" + star_line(w->bayer_star[0], w->bayer_star[1], 5.1, ", gam1Ori") + "\n" +
                 star_line(w->bayer_star[0] + 0.2, w->bayer_star[1], 6.0, "") + "\n");
  w->deep_sky = (w->dir / "ngc.kscat").string();
  char sql[1024];
  std::snprintf(sql, sizeof sql,
                "CREATE TABLE cat(type INT, ra REAL, dec REAL, magnitude REAL, name TEXT, "
                "long_name TEXT, major_axis REAL, minor_axis REAL, position_angle REAL);"
                "INSERT INTO cat VALUES(3, %.12f, %.12f, 6.5, 'NGC 9001', 'PGC 1, Fixture "
                "Cluster', 20, 10, 30);"
                "INSERT INTO cat VALUES(0, %.12f, %.12f, 9, 'NGC 9002', '', NULL, NULL, NULL);"
                "INSERT INTO cat VALUES(8, %.12f, %.12f, 10, 'NGC 9003', '', 2, 1, NULL);",
                w->cluster[0], w->cluster[1], w->star_object[0], w->star_object[1],
                w->far_object[0], w->far_object[1]);
  run_tool("sqlite3 " + kestrune::testing::quoted(fs::path(w->deep_sky)) + " \"" + sql + "\"");
}

// Built once; its folder goes when the program ends.
const World& world() {
  static World w;
  static const bool filled = (fill(&w), true);
  (void)filled;
  return w;
}

struct Case {
  const char* name;
  const char* format;
  const char* extension;
  bool flip;
  int orientation;  // EXIF orientation set on the rendered file (1: none)
};

// The mirrored field and the turned JPEG make a reader that ignored parity or
// the orientation put every mark in the wrong place.
const Case kCases[] = {{"fits16", "fits16", ".fits", false, 1},
                       {"png16 mirrored", "png16", ".png", true, 1},
                       {"jpeg turned by EXIF 6", "jpeg", ".jpg", false, 6}};

// Renders the field with kestrune_render (the truth goes to <stem>.json) and
// solves it with orvek_cli; returns the image's path, empty after a failure.
std::string render_and_solve(const World& w, const std::string& stem, const Case& c) {
  std::vector<std::string> render{
      "--no-cache", "--catalog",  w.csv, "--ra", "83.8",   "--dec", "-5.4", "--scale",
      "30",         "--rotation", "20",  "-W",   "160",    "-H",    "120",  "--fwhm",
      "2.2",        "--seed",     "3",   "-f",   c.format, "-o",    stem};
  if (c.flip) render.push_back("--flip");
  const auto rendered = run_program(KESTRUNE_RENDER_PATH, render);
  EXPECT_EQ(rendered.exit_code, 0) << rendered.err;
  const std::string image = stem + c.extension;
  if (c.orientation != 1)
    run_tool("exiftool -q -overwrite_original -Orientation#=" + std::to_string(c.orientation) +
             " " + kestrune::testing::quoted(fs::path(image)));
  const auto solved = run_program(ORVEK_CLI_PATH, {"-f", image}, {{"KESTRUNE_DB", w.db}});
  EXPECT_EQ(solved.exit_code, 0) << solved.err;
  return rendered.exit_code == 0 && solved.exit_code == 0 ? image : std::string();
}

// The rendered field's truth, seen in the frame of the plane the solver reads.
struct PlaneTruth {
  WcslibProjection wcs;
  int orientation;
  double stored_height;
  std::optional<Vec2> to_plane(double ra, double dec) const {
    auto p = wcs.sky_to_pixel(ra, dec);
    if (!p || orientation == 1) return p;
    return Vec2{stored_height - 1 - (*p)[1], (*p)[0]};  // turned a quarter clockwise
  }
  std::optional<Vec2> to_sky(double x, double y) const {
    return orientation == 1 ? wcs.pixel_to_sky(x, y) : wcs.pixel_to_sky(y, stored_height - 1 - x);
  }
};

std::pair<uint32_t, uint32_t> png_size(const fs::path& path) {
  const std::string bytes = read_file(path);
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  auto be32 = [&](size_t at) {
    return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
           uint32_t(uint8_t(bytes[at + 2])) << 8 | uint32_t(uint8_t(bytes[at + 3]));
  };
  return {be32(16), be32(20)};
}

double angle_deg(double ra1, double dec1, double ra2, double dec2) {
  constexpr double r = 3.14159265358979323846 / 180;
  return angle_between(unit_vector(ra1 * r, dec1 * r), unit_vector(ra2 * r, dec2 * r)) / r;
}

constexpr double kHalfPixelDeg = 0.5 * 30 / 3600;  // the field's scale is 30″ per pixel

TEST(Annotate, MarksSitWhereTheTruthPutsThem) {
  const World& w = world();
  const Field& f = solvable_field();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string stem = (dir / "field").string();
    const std::string image = render_and_solve(w, stem, c);
    ASSERT_FALSE(image.empty());

    const auto drawn = run_program(
        KESTRUNE_ANNOTATE_PATH, {image, "--db", w.db, "--list", stem + "-list.json", "--star-names",
                                 w.star_names, "--deep-sky", w.deep_sky});
    ASSERT_EQ(drawn.exit_code, 0) << drawn.err;
    const json list = json::parse(read_file(stem + "-list.json"));
    const auto truth_file = read_truth(stem + ".json");
    ASSERT_TRUE(truth_file) << truth_file.error();
    auto wcs = WcslibProjection::from_truth(truth_file->json);
    ASSERT_TRUE(wcs) << wcs.error();
    const PlaneTruth truth{std::move(*wcs), c.orientation, double(f.desc.height)};

    const bool turned = c.orientation != 1;
    const uint32_t width = turned ? f.desc.height : f.desc.width;
    const uint32_t height = turned ? f.desc.width : f.desc.height;
    EXPECT_EQ(list["width"], width);
    EXPECT_EQ(list["height"], height);
    EXPECT_EQ(png_size(stem + "-annotated.png"), std::make_pair(width, height));

    // Every catalogue mark where the truth projects its star.
    const auto& catalog = list["catalog"];
    ASSERT_GE(catalog.size(), 20u);
    for (const auto& m : catalog) {
      const auto p = truth.to_plane(m["ra_deg"], m["dec_deg"]);
      ASSERT_TRUE(p);
      EXPECT_NEAR(m["x"].get<double>(), (*p)[0], 0.5);
      EXPECT_NEAR(m["y"].get<double>(), (*p)[1], 0.5);
    }
    // The brightest catalogue stars sit on detected stars (a blend or a star
    // at the border may be missed by the extraction).
    const auto& detected = list["detected"];
    int on_a_star = 0;
    for (size_t i = 0; i < 10; ++i) {
      double nearest = 1e9;
      for (const auto& d : detected)
        nearest =
            std::min(nearest, std::hypot(d["x"].get<double>() - catalog[i]["x"].get<double>(),
                                         d["y"].get<double>() - catalog[i]["y"].get<double>()));
      on_a_star += nearest < 1.0;
    }
    EXPECT_GE(on_a_star, 8);

    // Names: the two stars and the cluster, each at its position; the single
    // star of the NGC list and the object outside the frame are left out.
    std::map<std::string, Vec2> expected{{"Fixture Star", w.named_star},
                                         {"γ¹ Ori", w.bayer_star},
                                         {"NGC 9001 Fixture Cluster", w.cluster}};
    ASSERT_EQ(list["names"].size(), expected.size()) << list["names"].dump();
    for (const auto& n : list["names"]) {
      const auto it = expected.find(n["name"]);
      ASSERT_NE(it, expected.end()) << n["name"];
      const auto p = truth.to_plane(it->second[0], it->second[1]);
      ASSERT_TRUE(p);
      EXPECT_NEAR(n["x"].get<double>(), (*p)[0], 0.5) << n["name"];
      EXPECT_NEAR(n["y"].get<double>(), (*p)[1], 0.5) << n["name"];
    }

    // Grid lines: each label sits on its line, so the sky there has the
    // line's value; both kinds are there.
    int ra_lines = 0, dec_lines = 0;
    for (const auto& g : list["grid"]) {
      if (!g.contains("label_at")) continue;
      const auto s = truth.to_sky(g["label_at"][0], g["label_at"][1]);
      ASSERT_TRUE(s);
      const double value = g["value_deg"];
      if (g["axis"] == "ra") {
        ++ra_lines;
        EXPECT_NEAR(std::remainder((*s)[0] - value, 360.0) * std::cos((*s)[1] * M_PI / 180), 0,
                    kHalfPixelDeg)
            << g["label"];
      } else {
        ++dec_lines;
        EXPECT_NEAR((*s)[1], value, kHalfPixelDeg) << g["label"];
      }
    }
    EXPECT_GE(ra_lines, 2);
    EXPECT_GE(dec_lines, 2);

    // The compass arrows point to larger Dec and larger RA.
    const auto centre = truth.to_sky((width - 1) / 2.0, (height - 1) / 2.0);
    ASSERT_TRUE(centre);
    const auto& north = list["compass"]["north"];
    const auto& east = list["compass"]["east"];
    const auto n = truth.to_sky((width - 1) / 2.0 + 20 * north[0].get<double>(),
                                (height - 1) / 2.0 + 20 * north[1].get<double>());
    const auto e = truth.to_sky((width - 1) / 2.0 + 20 * east[0].get<double>(),
                                (height - 1) / 2.0 + 20 * east[1].get<double>());
    ASSERT_TRUE(n && e);
    EXPECT_NEAR((*n)[1] - (*centre)[1], 20 * 30 / 3600.0, 0.01);
    EXPECT_NEAR(angle_deg((*e)[0], (*centre)[1], (*centre)[0], (*centre)[1]), 20 * 30 / 3600.0,
                0.01);
    EXPECT_GT(std::remainder((*e)[0] - (*centre)[0], 360.0), 0);
  }
}

// The picture is the plane, stretched: the brightest stars are bright where
// the list puts them (row for row, or turned over with --bottom-up), and the
// sky is a dark grey rather than black or washed out.
TEST(Annotate, PictureShowsThePlaneStretched) {
  const World& w = world();
  TempDir dir;
  const std::string stem = (dir / "field").string();
  const std::string image = render_and_solve(w, stem, kCases[1]);
  ASSERT_FALSE(image.empty());
  for (const bool bottom_up : {false, true}) {
    SCOPED_TRACE(bottom_up ? "bottom up" : "top down");
    std::vector<std::string> args{
        image, "--no-catalog",       "--no-names", "--list", stem + "-list.json",
        "-o",  stem + "-picture.png"};
    if (bottom_up) args.push_back("--bottom-up");
    const auto run = run_program(KESTRUNE_ANNOTATE_PATH, args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto picture = cli::load_image(stem + "-picture.png");
    ASSERT_TRUE(picture) << picture.error().text();
    ASSERT_EQ(picture->width, 160u);
    ASSERT_EQ(picture->height, 120u);
    const json list = json::parse(read_file(stem + "-list.json"));
    // The three brightest stars away from the edges, where grid labels and
    // the compass are drawn.
    int checked = 0;
    for (const auto& star : list["detected"]) {
      const long x = std::lround(star["x"].get<double>());
      const long y = std::lround(star["y"].get<double>());
      if (x < 25 || x > 135 || y < 25 || y > 95) continue;
      const long row = bottom_up ? 119 - y : y;
      EXPECT_GT(picture->samples[row * 160 + x], 0.7 * 65535) << "star at " << x << ", " << y;
      if (++checked == 3) break;
    }
    EXPECT_EQ(checked, 3);
    std::vector<uint16_t> sorted = picture->samples;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const double sky = sorted[sorted.size() / 2] / 65535.0;
    EXPECT_GT(sky, 0.04);
    EXPECT_LT(sky, 0.25);
  }
}

TEST(Annotate, ErrorsNameTheProblemAndExitWithTheirCode) {
  const World& w = world();
  TempDir dir;
  const std::string stem = (dir / "field").string();
  const std::string image = render_and_solve(w, stem, kCases[1]);
  ASSERT_FALSE(image.empty());
  // A .wcs of another size: the same solution written for a larger image.
  std::string other = read_file(stem + ".wcs");
  const size_t naxis1 = other.find("NAXIS1  =");
  ASSERT_NE(naxis1, std::string::npos);
  other.replace(naxis1 + 10, 20, "                 320");
  write_file(dir / "other.wcs", other);
  write_file(dir / "notwcs.wcs", std::string(2880, ' '));
  write_file(dir / "broken.kscat", "not a database");

  struct ErrorCase {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int code;
    std::string message;  // part of standard error
  };
  const std::string db = w.db;
  const ErrorCase cases[] = {
      {"bad option", {image, "--frobnicate"}, {}, 2, "frobnicate"},
      {"no image", {}, {}, 2, "image"},
      {"missing image",
       {(dir / "none.png").string(), "--wcs", stem + ".wcs", "--db", db},
       {},
       3,
       "none.png"},
      {"missing wcs",
       {image, "--wcs", (dir / "none.wcs").string(), "--db", db},
       {},
       4,
       "none.wcs: cannot open"},
      {"header without WCS",
       {image, "--wcs", (dir / "notwcs.wcs").string(), "--db", db},
       {},
       4,
       "notwcs.wcs"},
      {"wcs of another size",
       {image, "--wcs", (dir / "other.wcs").string(), "--db", db},
       {},
       4,
       "320x120"},
      {"database missing",
       {image},
       {{"KESTRUNE_DB", (dir / "none.krdb").string()}},
       5,
       "star database not found: " + (dir / "none.krdb").string()},
      {"database unusable",
       {image, "--db", (dir / "broken.kscat").string()},
       {},
       5,
       "loading database"},
      {"star names unreadable",
       {image, "--db", db, "--star-names", (dir / "none.dat").string()},
       {},
       6,
       "none.dat"},
      {"deep-sky list unreadable",
       {image, "--db", db, "--deep-sky", (dir / "broken.kscat").string()},
       {},
       6,
       "broken.kscat"},
      {"output directory missing",
       {image, "--db", db, "--no-names", "-o", (dir / "no" / "such.png").string()},
       {},
       7,
       "such.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = run_program(KESTRUNE_ANNOTATE_PATH, c.args, c.env);
    EXPECT_EQ(run.exit_code, c.code) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(stem + "-annotated.png"));
  }

  const auto help = run_program(KESTRUNE_ANNOTATE_PATH, {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Exit codes"), std::string::npos);
  // Without a database the picture still comes, with no catalogue stars.
  const auto bare = run_program(KESTRUNE_ANNOTATE_PATH,
                                {image, "--no-catalog", "--no-names", "--list", stem + ".json2"});
  EXPECT_EQ(bare.exit_code, 0) << bare.err;
  EXPECT_TRUE(json::parse(read_file(stem + ".json2"))["catalog"].empty());
}

TEST(Annotate, DesignationsAndCoordinateTexts) {
  using namespace kestrune::tools::annotate;
  const std::pair<const char*, const char*> designations[] = {
      {"alp Ori", "α Ori"},  {"alp1Cen", "α¹ Cen"}, {"51  And", "51 And"}, {"G   Sco", "G Sco"},
      {"c  1Cen", "c¹ Cen"}, {".b  Cen", "b Cen"},  {"       ", ""},       {"mu  Gem", "μ Gem"},
  };
  for (const auto& [in, out] : designations) EXPECT_EQ(star_designation(in), out) << in;

  struct Text {
    double value, step;
    const char* text;
  };
  const Text ras[] = {
      {83.75, 0.5, "5h35m"},
      {83.8249, 15.0 / 3600, "5h35m18s"},
      {359.999, 15.0 / 3600, "0h00m00s"},  // rounds up to 24h, which is 0h
      {-5.5, 1, "23h38m"},
      {15, 15, "1h"},
  };
  for (const auto& t : ras) EXPECT_EQ(format_ra(t.value, t.step), t.text) << t.value;
  const Text decs[] = {
      {83.75, 0.5, "+83°45′"},
      {-5.999999, 1.0 / 3600, "-6°00′00″"},  // never 60″
      {-0.0001, 1.0 / 60, "+0°00′"},         // no "-0"
      {-30, 10, "-30°"},
  };
  for (const auto& t : decs) EXPECT_EQ(format_dec(t.value, t.step), t.text) << t.value;
}

}  // namespace
