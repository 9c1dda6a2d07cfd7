// The synthetic deep catalogue: counts against magnitude and latitude follow
// the model loosely, a seed gives the same rows, real stars are kept and
// count towards the model, and the written export reads back at epoch 2000.
#include "tools/skygen.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <numbers>

#include "core/wcs.hpp"
#include "tests/support/process.hpp"

namespace kestrune::tools {
namespace {

double cap_area_deg2(double radius_deg) {
  return 2 * std::numbers::pi * (1 - std::cos(radius_deg * kDegToRad)) / (kDegToRad * kDegToRad);
}

std::vector<SkyStar> generate(const SkygenOptions& options,
                              std::span<const CatalogStar> bright = {}) {
  std::vector<SkyStar> out;
  generate_sky(options, bright,
               [&](std::span<const SkyStar> s) { out.insert(out.end(), s.begin(), s.end()); });
  return out;
}

// A region centred where galactic latitude is about `b_deg` (on the meridian through the galactic
// pole).
SkyRegion region_at_latitude(double b_deg, double radius_deg) {
  // The north galactic pole is at (192.86, +27.13); going south along RA 192.86 lowers b one for
  // one.
  return {192.85948, 27.12825 - (90.0 - b_deg), radius_deg};
}

TEST(SkyModel, CountsRiseWithMagnitudeAndTowardsTheMilkyWay) {
  EXPECT_NEAR(galactic_latitude(192.85948, 27.12825), 90.0, 1e-6);
  EXPECT_NEAR(galactic_latitude(266.405, -28.936), 0.0, 0.1);  // the galactic centre
  for (double m : {8.0, 12.0, 16.0, 20.0}) {
    // The latitude profile keeps the sky average: whole-sky totals of 4e4 (m 8) to 9e8 (m 20).
    double sum = 0, weight = 0;
    for (double b = -89.95; b < 90; b += 0.1) {
      sum += model_star_density(m, b) * std::cos(b * kDegToRad);
      weight += std::cos(b * kDegToRad);
    }
    const double whole_sky = sum / weight * 41253;
    const std::map<double, double> expected{
        {8.0, 4.2e4}, {12.0, 2.3e6}, {16.0, 7.1e7}, {20.0, 9.3e8}};
    EXPECT_NEAR(whole_sky / expected.at(m), 1.0, 0.05) << m;
    EXPECT_GT(model_star_density(m + 1, 30), 1.5 * model_star_density(m, 30)) << m;
  }
  // The Milky Way's contrast grows towards faint stars.
  const double contrast_10 = model_star_density(10, 0) / model_star_density(10, 90);
  const double contrast_18 = model_star_density(18, 0) / model_star_density(18, 90);
  EXPECT_GT(contrast_10, 8);
  EXPECT_GT(contrast_18, 3 * contrast_10);
}

TEST(SkyGenerator, CountsPerMagnitudeFollowTheModel) {
  for (double b : {60.0, 8.0}) {
    SkygenOptions options;
    options.region = region_at_latitude(b, 2.0);
    options.mag_limit = 15.0;
    options.clustering = 0;
    const auto stars = generate(options);
    std::map<int, double> counted;
    for (const SkyStar& s : stars) {
      ASSERT_FALSE(s.real);
      ASSERT_LE(s.mag, 15.0f);
      ASSERT_GE(s.mag, 10.0f);
      counted[static_cast<int>(s.mag)] += 1;
    }
    const double area = cap_area_deg2(2.0);
    for (int m = 10; m < 15; ++m) {
      const double expected = (model_star_density(m + 1, b) - model_star_density(m, b)) * area;
      const double tolerance = std::max(0.06 * expected, 4 * std::sqrt(expected));
      EXPECT_NEAR(counted[m], expected, tolerance) << "b " << b << " mag " << m;
    }
  }
}

TEST(SkyGenerator, SameSeedSameRowsWhateverTheRegion) {
  SkygenOptions options;
  options.region = {40.0, -30.0, 1.5};
  options.mag_limit = 14.0;
  options.seed = 7;
  const auto small = generate(options);
  options.region.radius_deg = 3.0;
  const auto large = generate(options);
  ASSERT_GT(small.size(), 200u);
  size_t found = 0;
  for (const SkyStar& s : small) {
    auto it = std::ranges::find(large, s.source_id, &SkyStar::source_id);
    ASSERT_NE(it, large.end());
    EXPECT_EQ(it->ra_deg, s.ra_deg);
    EXPECT_EQ(it->mag, s.mag);
    EXPECT_EQ(it->pmra, s.pmra);
    ++found;
  }
  EXPECT_EQ(found, small.size());
  options.region.radius_deg = 1.5;
  EXPECT_EQ(generate(options).size(), small.size());
  options.seed = 8;
  const auto other = generate(options);
  EXPECT_NE(other.size() == small.size() && other.front().ra_deg == small.front().ra_deg, true);
  // Everything within the region, in source_id order patch by patch.
  for (const SkyStar& s : small)
    EXPECT_LE(angle_between(unit_vector(s.ra_deg * kDegToRad, s.dec_deg * kDegToRad),
                            unit_vector(40 * kDegToRad, -30 * kDegToRad)),
              1.5 * kDegToRad);
}

TEST(SkyGenerator, RealStarsAreKeptAndCountTowardsTheModel) {
  SkygenOptions options;
  options.region = region_at_latitude(45, 1.5);
  options.mag_limit = 13.0;
  options.clustering = 0;
  const auto plain = generate(options);
  auto in_bin = [](const std::vector<SkyStar>& stars, bool real) {
    return std::ranges::count_if(
        stars, [&](const SkyStar& s) { return s.real == real && s.mag >= 12.0f && s.mag < 12.5f; });
  };
  const auto synthetic_alone = in_bin(plain, false);
  ASSERT_GT(synthetic_alone, 40);
  // Real stars where the synthetic ones of the 12 to 12.5 bin were, plus one outside the region.
  std::vector<CatalogStar> bright;
  for (const SkyStar& s : plain)
    if (s.mag >= 12.0f && s.mag < 12.5f) bright.push_back({s.ra_deg, s.dec_deg, 12.25f});
  bright.push_back({options.region.ra_deg + 20, options.region.dec_deg, 12.25f});
  const auto mixed = generate(options, bright);
  EXPECT_EQ(in_bin(mixed, true), synthetic_alone);
  EXPECT_LT(in_bin(mixed, false), synthetic_alone / 3);
  for (const SkyStar& s : mixed)
    if (s.real) {
      EXPECT_TRUE(std::ranges::any_of(bright, [&](const CatalogStar& c) {
        return c.ra_deg == s.ra_deg && c.dec_deg == s.dec_deg;
      }));
    }
}

TEST(SkyGenerator, WrittenExportReadsBackAtEpoch2000) {
  kestrune::testing::TempDir dir;
  SkygenOptions options;
  options.region = {300.0, 35.0, 0.7};
  options.mag_limit = 15.5;
  options.no_magnitude_fraction = 0.01;
  options.no_motion_fraction = 0.2;
  const std::vector<CatalogStar> bright{{300.1, 35.1, 7.5f}};
  const auto stars = generate(options, bright);
  const std::string path = (dir / "deep.csv.gz").string();
  auto written = write_sky(path, 6, options, bright);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->real + written->synthetic, stars.size());

  std::vector<CatalogStar> read;
  auto stats = read_catalog(path, ReadOptions{}, [&](std::span<const CatalogStar> s) {
    read.insert(read.end(), s.begin(), s.end());
  });
  ASSERT_TRUE(stats) << stats.error();
  const auto without_mag =
      std::ranges::count_if(stars, [](const SkyStar& s) { return !s.has_magnitude; });
  const auto unmoved = std::ranges::count_if(
      stars, [](const SkyStar& s) { return !s.has_motion && s.has_magnitude; });
  EXPECT_GT(without_mag, 0);
  EXPECT_GT(unmoved, 0);
  EXPECT_EQ(stats->no_magnitude, static_cast<uint64_t>(without_mag));
  EXPECT_EQ(stats->rows, stars.size());
  ASSERT_EQ(read.size(), stars.size() - without_mag);
  size_t k = 0;
  for (const SkyStar& s : stars) {
    if (!s.has_magnitude) continue;
    const CatalogStar& r = read[k++];
    // Moved to 2016 and back: a fraction of a milliarcsecond at most (the step's second order).
    const double err = angle_between(unit_vector(r.ra_deg * kDegToRad, r.dec_deg * kDegToRad),
                                     unit_vector(s.ra_deg * kDegToRad, s.dec_deg * kDegToRad)) /
                       kDegToRad * 3600;
    EXPECT_LT(err, 1e-3) << s.source_id;
    EXPECT_NEAR(r.mag, s.mag, 5e-5);
  }
  EXPECT_TRUE(std::ranges::any_of(read, [](const CatalogStar& r) {
    return std::abs(r.ra_deg - 300.1) < 1e-7 && r.mag == 7.5f;
  }));
}

}  // namespace
}  // namespace kestrune::tools
