// The database builder over the real catalogues, restricted to a sky region:
// the file loads with every check, star lists sit under the right HEALPix
// cells, stored quads are found again through a projected image, the output
// is deterministic, and the command line reports and fails cleanly.
#include "tools/builder.hpp"

#include <gtest/gtest.h>
#include <healpix_cxx/healpix_base.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <random>
#include <set>

#include "core/db.hpp"
#include "core/pattern.hpp"
#include "core/wcs.hpp"
#include "tests/support/process.hpp"
#include "tools/skygen.hpp"

namespace kestrune::tools {
namespace {

namespace fs = std::filesystem;

// Orion and its surroundings: bright stars, a dense Milky Way edge and empty sky.
constexpr SkyRegion kRegion{84.0, -2.0, 12.0};
constexpr const char* kPlan = "0.67,1.3,2.55,5,9.8";

struct Built {
  std::vector<CatalogStar> region_stars;  // merged catalogue stars of the region
  BuildOptions options;
  std::vector<BandSummary> bands;
  std::vector<std::byte> bytes;
  std::optional<Database> db;
};

Built* g_built = nullptr;

class BuilderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (g_built) return;
    const auto paths = default_catalog_paths(KESTRUNE_CACHE_DIR);
    for (const auto& p : paths)
      if (!fs::exists(p)) return;
    auto built = std::make_unique<Built>();
    built->options.region = kRegion;
    built->options.bands = *parse_band_plan(kPlan);
    // The region's stars as catalogue entries (merged within the region, which
    // is what the builder's merge gives there), so later builds skip the big files.
    const double cos_r = std::cos(kRegion.radius_deg / kRadToDeg);
    const double ra0 = kRegion.ra_deg / kRadToDeg, dec0 = kRegion.dec_deg / kRadToDeg;
    std::vector<CatalogStar> all;
    for (const auto& p : paths) {
      auto stars = read_catalog(p);
      ASSERT_TRUE(stars) << stars.error();
      for (const auto& s : *stars) {
        const double ra = s.ra_deg / kRadToDeg, dec = s.dec_deg / kRadToDeg;
        if (std::sin(dec) * std::sin(dec0) + std::cos(dec) * std::cos(dec0) * std::cos(ra - ra0) >=
            cos_r - 1e-6)
          all.push_back(s);
      }
    }
    built->region_stars = merge_catalogs(std::move(all));
    auto desc = plan_database(select_stars(built->region_stars, built->options), built->options,
                              &built->bands);
    ASSERT_TRUE(desc) << desc.error();
    auto encoded = encode_database(*desc);
    ASSERT_TRUE(encoded) << encoded.error().message();
    built->bytes = std::move(encoded->bytes);
    auto db = Database::load(built->bytes, true, true);
    ASSERT_TRUE(db) << db.error().message();
    built->db = *db;
    g_built = built.release();
  }

  void SetUp() override {
    if (!g_built) GTEST_SKIP() << "catalogues not fetched";
  }
  const Database& db() const { return *g_built->db; }
};

std::array<double, 3> vec(const StarRecord& s) { return {s.x, s.y, s.z}; }

TEST_F(BuilderTest, LoadsWithEveryCheckAndFollowsThePlan) {
  const auto& header = db().header();
  const auto& plan = g_built->options.bands;
  ASSERT_EQ(header.band_count, plan.size());
  EXPECT_GT(header.star_count, 10'000u);
  EXPECT_GT(header.pattern_count, 1'000u);
  EXPECT_LE(static_cast<double>(header.pattern_count), 0.5 * header.slot_count);
  // Band 0 lists every star; the others are subsets.
  EXPECT_EQ(db().band_star_list(0).size(), header.star_count);
  std::vector<uint32_t> per_band(plan.size(), 0);
  for (const auto& p : db().patterns()) ++per_band[p.band];
  for (size_t b = 0; b < plan.size(); ++b) {
    const BandEntry& e = db().bands()[b];
    EXPECT_EQ(e.fov_deg, plan[b].fov_deg);
    EXPECT_EQ(e.depth, plan[b].depth);
    EXPECT_EQ(e.size_scale_rad, plan[b].size_scale_rad);
    EXPECT_EQ(per_band[b], g_built->bands[b].patterns) << "band " << b;
    EXPECT_GT(per_band[b], 0u) << "band " << b;
    auto list = db().band_star_list(b);
    std::set<uint32_t> unique(list.begin(), list.end());
    EXPECT_EQ(unique.size(), list.size()) << "band " << b;
    if (b > 0) {
      EXPECT_LE(list.size(), db().band_star_list(b - 1).size());
    }
  }
  // Star ids follow brightness.
  auto stars = db().stars();
  EXPECT_TRUE(std::ranges::is_sorted(stars, {}, &StarRecord::mag));
}

TEST_F(BuilderTest, StarListsAreGroupedUnderTheirHealpixCells) {
  std::mt19937 rng(5);
  for (size_t b = 0; b < db().band_count(); ++b) {
    const BandEntry& band = db().bands()[b];
    const T_Healpix_Base<int64_t> grid(static_cast<int>(band.depth), NEST);
    auto list = db().band_star_list(b);
    auto cells = db().band_cells(b);
    const uint32_t per_cell = g_built->options.bands[b].stars_per_cell;
    // Every cell: brightest first and within the band's cap.
    for (size_t h = 0; h + 1 < cells.size(); ++h) {
      ASSERT_LE(cells[h], cells[h + 1]);
      if (per_cell) {
        ASSERT_LE(cells[h + 1] - cells[h], per_cell) << "band " << b << " cell " << h;
      }
      for (uint32_t p = cells[h]; p + 1 < cells[h + 1]; ++p) ASSERT_LT(list[p], list[p + 1]);
    }
    // A sample of entries against the HEALPix library, from RA and Dec.
    std::uniform_int_distribution<size_t> pick(0, list.size() - 1);
    for (int i = 0; i < 300; ++i) {
      const size_t pos = pick(rng);
      const auto radec = star_radec(db().star_at(list[pos]));
      const int64_t cell = grid.ang2pix(pointing(std::numbers::pi / 2 - radec[1], radec[0]));
      ASSERT_GE(pos, cells[static_cast<size_t>(cell)]) << "band " << b;
      ASSERT_LT(pos, cells[static_cast<size_t>(cell) + 1]) << "band " << b;
    }
  }
}

TEST_F(BuilderTest, UniformisedBandsHoldEnoughStarsForVerification) {
  // The smallest field a band serves, centred at a few places inside the region.
  const std::array<std::array<double, 2>, 3> places{{{84.0, -2.0}, {80.0, 3.0}, {88.0, -6.0}}};
  for (size_t b = 1; b < db().band_count(); ++b) {
    const double fov = db().bands()[b].fov_deg;
    const double radius = fov / 1.34 / 2.0 * 0.8;  // the height of a 4:3 field
    for (auto [ra, dec] : places) {
      const std::array<double, 3> c{std::cos(dec / kRadToDeg) * std::cos(ra / kRadToDeg),
                                    std::cos(dec / kRadToDeg) * std::sin(ra / kRadToDeg),
                                    std::sin(dec / kRadToDeg)};
      std::vector<uint32_t> ids;
      db().stars_in_cone(b, c, radius / kRadToDeg, ids);
      std::vector<uint32_t> all;
      db().stars_in_cone(0, c, radius / kRadToDeg, all);
      // As many as the catalogue offers up to a comfortable margin, never thousands.
      EXPECT_GE(ids.size(), std::min<size_t>(all.size(), 100))
          << "band " << b << " at " << ra << "," << dec;
      EXPECT_LT(ids.size(), 3000u) << "band " << b;
    }
  }
}

// Projects a stored quad through a random TAN Wcs whose field the band serves
// and looks the pixel quad up: the pattern is found with the right correspondence.
TEST_F(BuilderTest, StoredQuadsAreFoundThroughAProjectedImage) {
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> unit(0, 1);
  const double width = 1600, height = 1200, diag = std::hypot(width, height);
  auto patterns = db().patterns();
  std::vector<std::vector<uint32_t>> by_band(db().band_count());
  for (uint32_t i = 0; i < patterns.size(); ++i) by_band[patterns[i].band].push_back(i);
  for (size_t b = 0; b < by_band.size(); ++b) {
    const BandEntry& band = db().bands()[b];
    std::uniform_int_distribution<size_t> pick(0, by_band[b].size() - 1);
    for (int trial = 0; trial < 40; ++trial) {
      const uint32_t index = by_band[b][pick(rng)];
      const PatternRecord& rec = patterns[index];
      std::array<StarRecord, 4> quad;
      std::array<double, 3> sum{};
      for (int k = 0; k < 4; ++k) {
        quad[k] = db().star_at(rec.star_ids[k]);
        for (int a = 0; a < 3; ++a) sum[a] += vec(quad[k])[a];
      }
      const StarRecord centre{static_cast<float>(sum[0]), static_cast<float>(sum[1]),
                              static_cast<float>(sum[2]), 0, 0};
      // A field the band serves, large enough to hold the quad, any rotation and parity.
      const auto sky = pattern::sky_pattern(quad);
      ASSERT_TRUE(sky);
      const double lo = std::max(band.fov_deg / 1.34, sky->longest * kRadToDeg * 1.3) * 1.02;
      const double hi = band.fov_deg * 2.6 * 0.98;
      ASSERT_LT(lo, hi);
      const double field = lo * std::pow(hi / lo, unit(rng));
      const double scale = field / kRadToDeg / diag, angle = 2 * std::numbers::pi * unit(rng);
      const double flip = unit(rng) < 0.5 ? -1.0 : 1.0;
      Wcs wcs;
      wcs.crval = star_radec(centre);
      wcs.crpix = {(width - 1) / 2 + 100 * (unit(rng) - 0.5),
                   (height - 1) / 2 + 100 * (unit(rng) - 0.5)};
      wcs.cd = {flip * scale * std::cos(angle), -scale * std::sin(angle),
                flip * scale * std::sin(angle), scale * std::cos(angle)};
      std::array<Vec2, 4> pixels;
      for (int k = 0; k < 4; ++k) {
        const Vec2 radec = star_radec(quad[k]);
        auto p = wcs.sky_to_pixel(radec[0], radec[1]);
        ASSERT_TRUE(p);
        pixels[k] = *p;
      }
      const auto image = pattern::image_pattern(pixels);
      ASSERT_TRUE(image);
      bool found = false;
      pattern::lookup(db(), *image, {0, 1, 2, 3}, diag, [&](const pattern::PatternHit& hit) {
        if (hit.pattern_index != index) return false;
        found = true;
        EXPECT_EQ(hit.band, b);
        for (int k = 0; k < 4; ++k)
          EXPECT_EQ(hit.catalogue_stars[k], rec.star_ids[hit.image_stars[k]]) << "pair " << k;
        return true;
      });
      EXPECT_TRUE(found) << "band " << b << " pattern " << index << " field " << field;
    }
  }
}

// A simulated frame: the `count` brightest catalogue stars that a frame of
// `field_deg` across, centred at (ra_deg, dec_deg) and rolled by `angle`,
// puts on its width x height pixels, by id and pixel position (fewer when
// the catalogue is thin there).
std::vector<std::pair<uint32_t, Vec2>> brightest_in_frame(const Database& db, double ra_deg,
                                                          double dec_deg, double field_deg,
                                                          double angle, double width, double height,
                                                          size_t count) {
  const double scale = field_deg / kRadToDeg / std::hypot(width, height);
  Wcs wcs;
  wcs.crval = {ra_deg / kRadToDeg, dec_deg / kRadToDeg};
  wcs.crpix = {(width - 1) / 2, (height - 1) / 2};
  wcs.cd = {scale * std::cos(angle), -scale * std::sin(angle), scale * std::sin(angle),
            scale * std::cos(angle)};
  std::vector<uint32_t> ids;
  db.stars_in_cone(0, unit_vector(ra_deg / kRadToDeg, dec_deg / kRadToDeg),
                   field_deg / 2 / kRadToDeg * 1.01, ids);
  std::ranges::sort(ids);  // brightest first
  std::vector<std::pair<uint32_t, Vec2>> image;
  for (uint32_t id : ids) {
    const Vec2 radec = star_radec(db.star_at(id));
    auto p = wcs.sky_to_pixel(radec[0], radec[1]);
    if (p && (*p)[0] >= 0 && (*p)[0] < width && (*p)[1] >= 0 && (*p)[1] < height)
      image.push_back({id, *p});
    if (image.size() == count) break;
  }
  return image;
}

// Whether some quad of the image's stars finds a stored pattern that names
// exactly those catalogue stars, each in its place.
bool finds_stored_quad(const Database& db, const std::vector<std::pair<uint32_t, Vec2>>& image,
                       double diag) {
  bool found = false;
  for (size_t l = 3; l < image.size() && !found; ++l)
    for (size_t i = 0; i < l && !found; ++i)
      for (size_t j = i + 1; j < l && !found; ++j)
        for (size_t k = j + 1; k < l && !found; ++k) {
          const std::array<size_t, 4> q{i, j, k, l};
          const auto shape = pattern::image_pattern(
              {image[i].second, image[j].second, image[k].second, image[l].second});
          if (!shape) continue;
          pattern::lookup(db, *shape, {0, 1, 2, 3}, diag, [&](const pattern::PatternHit& hit) {
            for (int n = 0; n < 4; ++n)
              if (hit.catalogue_stars[n] != image[q[hit.image_stars[n]]].first) return false;
            return found = true;
          });
        }
  return found;
}

// Simulated images across the whole range of diagonals: among the quads of an
// image's eight brightest stars, one is usually stored, in a band whose size
// gates accept the field, and it comes back with the right stars.
TEST_F(BuilderTest, QuadsOfTheBrightestImageStarsAreStored) {
  std::mt19937_64 rng(29);
  std::uniform_real_distribution<double> unit(0, 1);
  const double width = 1600, height = 1200, diag = std::hypot(width, height);
  const double smallest = db().bands()[0].fov_deg / 1.34;
  const double largest =
      std::min(db().bands()[db().band_count() - 1].fov_deg * 2.6, kRegion.radius_deg);
  int fields = 0, solved = 0;
  for (int trial = 0; trial < 120; ++trial) {
    const double field = smallest * std::pow(largest / smallest, unit(rng));
    const double room = kRegion.radius_deg - field / 2;
    const double r = room * std::sqrt(unit(rng)), t = 2 * std::numbers::pi * unit(rng);
    const double dec = kRegion.dec_deg + r * std::sin(t);
    const double ra = kRegion.ra_deg + r * std::cos(t) / std::cos(dec / kRadToDeg);
    const double angle = 2 * std::numbers::pi * unit(rng);
    const auto image = brightest_in_frame(db(), ra, dec, field, angle, width, height, 8);
    if (image.size() < 8) continue;  // the catalogue is too thin for this field
    ++fields;
    const bool found = finds_stored_quad(db(), image, diag);
    solved += found ? 1 : 0;
  }
  ASSERT_GT(fields, 60);
  EXPECT_GE(solved * 100, fields * 90) << solved << " of " << fields;
}

TEST_F(BuilderTest, SameStarsInAnyOrderGiveTheSameBytes) {
  auto stars = g_built->region_stars;
  std::ranges::shuffle(stars, std::mt19937_64(3));
  auto desc = plan_database(select_stars(stars, g_built->options), g_built->options);
  ASSERT_TRUE(desc) << desc.error();
  auto encoded = encode_database(*desc);
  ASSERT_TRUE(encoded);
  EXPECT_TRUE(encoded->bytes == g_built->bytes);
}

TEST(BandPlan, DefaultCoversHalfToSixtyDegreesWithOverlap) {
  const auto plan = default_band_plan();
  ASSERT_GE(plan.size(), 2u);
  ASSERT_LE(plan.size(), 8u);
  EXPECT_EQ(plan[0].stars_per_cell, 0u);
  for (double d = 0.5; d <= 60.0; d *= 1.05) {
    int serving = 0;
    for (const auto& band : plan)
      serving += (d >= band.fov_deg / 1.34 && d <= band.fov_deg * 2.6) ? 1 : 0;
    EXPECT_GE(serving, 1) << d;
  }
  for (size_t b = 0; b < plan.size(); ++b) {
    EXPECT_GT(plan[b].stars_per_cell == 0 ? 1u : plan[b].stars_per_cell, 0u);
    // The longest storable quad must fit the size field.
    EXPECT_GE(plan[b].size_scale_rad * kRadToDeg, 2 * plan[b].radius_deg);
    if (b > 0) {
      EXPECT_GT(plan[b].fov_deg, plan[b - 1].fov_deg);
    }
  }

  struct Case {
    const char* text;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"1", true},
                                         {"0.5, 2,8", true},
                                         {"2,1", false},
                                         {"1,1", false},
                                         {"", false},
                                         {"1,x", false},
                                         {"0", false},
                                         {"1,2,3,4,5,6,7,8,9", false}}) {
    EXPECT_EQ(parse_band_plan(c.text).has_value(), c.ok) << c.text;
  }
}

TEST(BandPlan, PresetsByUse) {
  const auto wide = field_plan("wide");
  ASSERT_TRUE(wide);
  ASSERT_EQ(wide->size(), default_band_plan().size());
  for (size_t b = 0; b < wide->size(); ++b) {
    EXPECT_EQ((*wide)[b].fov_deg, default_band_plan()[b].fov_deg);
    EXPECT_EQ((*wide)[b].stars_per_cell, default_band_plan()[b].stars_per_cell);
    EXPECT_EQ((*wide)[b].select_depth, (*wide)[b].depth);  // today's default, unchanged
  }
  EXPECT_FALSE(field_plan("medium"));

  const auto narrow = field_plan("narrow");
  ASSERT_TRUE(narrow);
  ASSERT_LE(narrow->size(), 8u);
  // Every diagonal from 0.1 to 1.5 degrees lies well inside the gates of a band
  // (the middle of [F/1.34, 2.6 F] where quads match reliably: 0.75 F to 1.6 F).
  for (double d = 0.1; d <= 1.5; d *= 1.02) {
    const bool served = std::ranges::any_of(
        *narrow, [&](const BandPlan& p) { return d >= 0.75 * p.fov_deg && d <= 1.6 * p.fov_deg; });
    EXPECT_TRUE(served) << d;
  }
  for (const BandPlan& p : *narrow) {
    // Every band, band 0 too, lists only what its fields need, and the cell
    // table in the file stays small however fine the selection.
    EXPECT_GT(p.stars_per_cell, 0u) << p.fov_deg;
    EXPECT_GE(p.select_depth, p.depth);
    EXPECT_LE(p.depth, 9u);
    EXPECT_GE(p.size_scale_rad * kRadToDeg, 2 * p.radius_deg);
  }
}

// A generated deep sky of a small region through the narrow plan: the file
// loads with every check, lists respect their caps on the selection cells,
// stars no band lists are left out, and stored quads come back through
// projected narrow images.
TEST(NarrowBuild, DeepRegionKeepsOnlyWhatTheBandsNeed) {
  SkygenOptions sky;
  sky.region = {120.0, -10.0, 0.8};
  sky.mag_limit = 21;  // denser than the narrow bands need
  sky.seed = 3;
  std::vector<CatalogStar> catalogue;
  generate_sky(sky, {}, [&](std::span<const SkyStar> s) {
    for (const SkyStar& star : s)
      if (star.has_magnitude) catalogue.push_back({star.ra_deg, star.dec_deg, star.mag});
  });
  ASSERT_GT(catalogue.size(), 20'000u);
  BuildOptions options;
  options.bands = narrow_band_plan();
  std::vector<BandSummary> summaries;
  auto desc = plan_database(select_stars(merge_catalogs(catalogue), options), options, &summaries);
  ASSERT_TRUE(desc) << desc.error();
  EXPECT_LT(desc->stars.size(), catalogue.size() * 9 / 10) << "the caps bind somewhere";
  auto encoded = encode_database(*desc);
  ASSERT_TRUE(encoded) << encoded.error().message();
  auto db = Database::load(encoded->bytes, true, true);
  ASSERT_TRUE(db) << db.error().message();

  std::vector<uint8_t> listed(db->header().star_count, 0);
  for (size_t b = 0; b < db->band_count(); ++b) {
    const BandPlan& plan = options.bands[b];
    const T_Healpix_Base<int64_t> select(static_cast<int>(plan.select_depth), NEST);
    std::map<int64_t, uint32_t> per_cell;
    for (uint32_t id : db->band_star_list(b)) {
      listed[id] = 1;
      const auto radec = star_radec(db->star_at(id));
      ++per_cell[select.ang2pix(pointing(std::numbers::pi / 2 - radec[1], radec[0]))];
    }
    for (const auto& [cell, n] : per_cell) ASSERT_LE(n, plan.stars_per_cell) << "band " << b;
    EXPECT_EQ(summaries[b].star_list_len, db->band_star_list(b).size());
  }
  EXPECT_TRUE(std::ranges::all_of(listed, [](uint8_t v) { return v == 1; }))
      << "an unlisted star was written";
  EXPECT_TRUE(std::ranges::is_sorted(db->stars(), {}, &StarRecord::mag));

  // Narrow frames of the region: the brightest catalogue stars in the frame
  // give a stored quad with the right stars, for most pointings.
  std::mt19937_64 rng(41);
  std::uniform_real_distribution<double> unit(0, 1);
  const double width = 1200, height = 900, diag = std::hypot(width, height);
  int fields = 0, found_fields = 0;
  for (int trial = 0; trial < 60; ++trial) {
    const double field = 0.1 * std::pow(10.0, unit(rng));
    const double r = (sky.region.radius_deg - field) * std::sqrt(unit(rng)),
                 t = 2 * std::numbers::pi * unit(rng);
    const double dec = sky.region.dec_deg + r * std::sin(t);
    const double ra = sky.region.ra_deg + r * std::cos(t) / std::cos(dec / kRadToDeg);
    const double angle = 2 * std::numbers::pi * unit(rng);
    const auto image = brightest_in_frame(*db, ra, dec, field, angle, width, height, 10);
    if (image.size() < 10) continue;
    ++fields;
    const bool found = finds_stored_quad(*db, image, diag);
    found_fields += found ? 1 : 0;
  }
  ASSERT_GT(fields, 40);
  EXPECT_GE(found_fields * 100, fields * 95) << found_fields << " of " << fields;
}

#ifdef KESTRUNE_BUILD_PATH
// The command line end to end, on a CSV copy of the region's stars.
TEST_F(BuilderTest, CommandLineBuildsReportsAndFailsCleanly) {
  kestrune::testing::TempDir dir;
  const fs::path csv = dir / "region.csv";
  {
    std::ofstream out(csv);
    out.precision(17);
    out << "ra_deg,dec_deg,mag\n";
    for (const auto& s : g_built->region_stars)
      if (s.mag < 9.0f) out << s.ra_deg << ',' << s.dec_deg << ',' << s.mag << '\n';
  }
  const fs::path db_path = dir / "small.krdb";
  auto run = kestrune::testing::run_program(
      KESTRUNE_BUILD_PATH,
      {csv.string(), "-o", db_path.string(), "-b", "2,5", "--region", "84,-2,8", "-m", "8.5"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  for (const char* item : {"stars read", "stars kept", "fov_deg", "patterns", "slots",
                           "load factor", "file size", "build time", "peak memory"})
    EXPECT_NE(run.out.find(item), std::string::npos) << item << "\n" << run.out;
  EXPECT_NE(run.err.find("band 1 patterns"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("remaining"), std::string::npos) << run.err;
  const std::string bytes = kestrune::testing::read_file(db_path);
  std::vector<std::byte> copy(bytes.size());
  std::memcpy(copy.data(), bytes.data(), bytes.size());
  auto db = Database::load(copy, true, true);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(db->band_count(), 2u);
  for (const auto& s : db->stars()) EXPECT_LE(s.mag, 8500);

  // A damaged input fails naming the file and line, and leaves the old file untouched.
  const fs::path bad = dir / "bad.csv";
  kestrune::testing::write_file(bad, "ra_deg,dec_deg,mag\n1,2,3\n4,five,6\n");
  auto failed = kestrune::testing::run_program(
      KESTRUNE_BUILD_PATH, {csv.string(), bad.string(), "-o", db_path.string()});
  EXPECT_NE(failed.exit_code, 0);
  EXPECT_NE(failed.err.find("bad.csv: line 3"), std::string::npos) << failed.err;
  EXPECT_EQ(kestrune::testing::read_file(db_path), bytes);
  auto fresh = kestrune::testing::run_program(KESTRUNE_BUILD_PATH,
                                              {bad.string(), "-o", (dir / "new.krdb").string()});
  EXPECT_NE(fresh.exit_code, 0);
  EXPECT_FALSE(fs::exists(dir / "new.krdb"));
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_TRUE(entry.path().extension() != ".tmp" &&
                entry.path().filename().string().find("new.krdb") == std::string::npos)
        << entry.path();

  // A gzip-compressed Gaia export through the narrow plan: rows without a
  // magnitude are counted and skipped, positions move to the epoch asked for.
  SkygenOptions sky;
  sky.region = {84.0, -2.0, 1.0};
  sky.mag_limit = 16.0;
  sky.no_magnitude_fraction = 0.01;
  const fs::path gaia = dir / "export.csv.gz";
  auto written = write_sky(gaia.string(), 6, sky, g_built->region_stars);
  ASSERT_TRUE(written) << written.error();
  const fs::path narrow_db = dir / "narrow.krdb";
  auto gaia_run = kestrune::testing::run_program(
      KESTRUNE_BUILD_PATH,
      {gaia.string(), "--fields", "narrow", "--epoch", "2025.5", "-o", narrow_db.string()});
  ASSERT_EQ(gaia_run.exit_code, 0) << gaia_run.err;
  for (const char* item :
       {"rows read", "without magnitude", "epoch           2025.50", "bytes per star", "0.085"})
    EXPECT_NE(gaia_run.out.find(item), std::string::npos) << item << "\n" << gaia_run.out;
  EXPECT_NE(gaia_run.err.find("reading export.csv.gz"), std::string::npos) << gaia_run.err;
  const std::string narrow_bytes = kestrune::testing::read_file(narrow_db);
  std::vector<std::byte> narrow_copy(narrow_bytes.size());
  std::memcpy(narrow_copy.data(), narrow_bytes.data(), narrow_bytes.size());
  auto narrow = Database::load(narrow_copy, true, true);
  ASSERT_TRUE(narrow) << narrow.error().message();
  EXPECT_EQ(narrow->band_count(), narrow_band_plan().size());
  EXPECT_LT(narrow->header().star_count, written->real + written->synthetic);

  auto help = kestrune::testing::run_program(KESTRUNE_BUILD_PATH, {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* option : {"--output", "--mag-limit", "--region", "--bands", "--fields",
                             "--epoch", "--max-load", "--quiet", "catalogues"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
}
#endif

}  // namespace
}  // namespace kestrune::tools
