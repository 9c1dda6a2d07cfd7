// Tests of the further attempts after a failed first search: which rung's
// answer counts (always the first in ladder order that solves, with one
// thread or two), the time budget, a padded frame's solution moved back into
// the image, and the solver entry falling back to the ladder only when the
// first search fails.
#include "core/ladder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "core/solve.hpp"
#include "core/solve_image.hpp"
#include "support/tiny_db.hpp"
#include "tests/support/truth.hpp"
#include "tools/render.hpp"

namespace kestrune {
namespace {

using testing::worst_grid_error;

constexpr double kPi = std::numbers::pi;
constexpr double kArcsec = kPi / (180.0 * 3600.0);
constexpr uint32_t kWidth = 640, kHeight = 480;
constexpr double kScale = 9;  // arc seconds per pixel: a 2-degree diagonal

class CountingClock final : public Clock {
 public:
  double now_ms() override { return static_cast<double>(reads++) * step; }
  size_t reads = 0;
  double step = 0.01;
};

// A rendered field and a database of one band of diagonal `band_diag` times
// the frame's, whose patterns are the quads of the field's 12 brightest stars.
struct Scene {
  Wcs truth;
  std::vector<uint16_t> plane;
  testing::TinyDb db;
};

Scene scene(double band_diag) {
  tools::RenderSpec desc;
  desc.ra_deg = 121.5;
  desc.dec_deg = 33.2;
  desc.scale_arcsec = kScale;
  desc.rotation_deg = 70;
  desc.width = kWidth;
  desc.height = kHeight;
  desc.seed = 5;
  const double diag_rad = std::hypot(kWidth, kHeight) * kScale * kArcsec;
  const auto records = testing::random_stars_in_cap(900, desc.ra_deg * kPi / 180,
                                                    desc.dec_deg * kPi / 180, diag_rad, 3);
  auto image = tools::render_field(desc, testing::catalogue_of(records));
  EXPECT_TRUE(image.has_value()) << image.error();

  tools::DbSpec db_desc;
  db_desc.stars = records;
  db_desc.bands.push_back(
      {band_diag * diag_rad * kRadToDeg, diag_rad, 4, testing::all_ids(records.size())});
  const auto bright = testing::ids_inside_frame(records, image->wcs, kWidth, kHeight, 12);
  EXPECT_EQ(bright.size(), 12u);
  testing::add_all_quads(db_desc, bright);

  std::vector<uint16_t> plane(size_t{kWidth} * kHeight);
  for (size_t i = 0; i < plane.size(); ++i)
    plane[i] = static_cast<uint16_t>(std::clamp(std::lround(image->pixels[i]), 0L, 65535L));
  return {image->wcs, std::move(plane), testing::must_make_db(db_desc)};
}

// A frame seven times wider than the image puts the field-size estimate far
// outside the band's gates: a rung that always fails after its every quad.
constexpr Rung kFails{.name = "fails", .pad = 3};
constexpr Rung kBinned{.name = "binned"};
constexpr Rung kUnbinned{.name = "unbinned", .binning = 1};

LadderOutcome climb(const Scene& s, std::span<const Rung> rungs, unsigned threads,
                    double budget_ms = 1e9, double step_ms = 0.01) {
  CountingClock clock;
  clock.step = step_ms;
  return climb_ladder(s.db.db, s.plane, kWidth, kHeight, kFrontEndExtractParams,
                      kFrontEndSolveParams, rungs, budget_ms, clock, threads);
}

TEST(ClimbLadder, TheFirstRungInOrderThatSolvesWins) {
  const Scene s = scene(1.0);
  const struct {
    const char* name;
    std::vector<Rung> rungs;
    uint32_t winner;  // 1-based, 0: none
  } cases[] = {
      {"first rung", {kBinned, kFails, kUnbinned}, 1},
      {"after two failures", {kFails, kFails, kUnbinned, kBinned}, 3},
      {"a later solver waits for the earlier", {kFails, kBinned, kUnbinned}, 2},
      {"a slower earlier solver still wins", {kUnbinned, kBinned}, 1},
      {"five stars are too few to search", {Rung{.name = "five", .stars = 5}, kBinned}, 2},
      {"none", {kFails, kFails, kFails}, 0},
  };
  for (const auto& c : cases) {
    for (unsigned threads : {1u, 2u}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      const LadderOutcome o = climb(s, c.rungs, threads);
      EXPECT_EQ(o.rung, c.winner);
      if (c.winner == 0) {
        ASSERT_TRUE(std::holds_alternative<NotSolved>(o.result));
        // Every rung ran all its quads.
        EXPECT_EQ(o.quads_tried, c.rungs.size() * 4845u);
        continue;
      }
      const auto* sol = std::get_if<Solution>(&o.result);
      ASSERT_NE(sol, nullptr);
      EXPECT_LT(worst_grid_error(s.truth, sol->wcs, kWidth, kHeight), 0.5);
      // The solution is the winning rung's own, whatever else ran beside it.
      CountingClock clock;
      const LadderOutcome alone =
          climb_ladder(s.db.db, s.plane, kWidth, kHeight, kFrontEndExtractParams,
                       kFrontEndSolveParams, {&c.rungs[c.winner - 1], 1}, 1e9, clock, 1);
      const auto* own = std::get_if<Solution>(&alone.result);
      ASSERT_NE(own, nullptr);
      EXPECT_EQ(0, std::memcmp(&own->wcs.cd, &sol->wcs.cd, sizeof sol->wcs.cd));
      EXPECT_EQ(0, std::memcmp(&own->wcs.crval, &sol->wcs.crval, sizeof sol->wcs.crval));
    }
  }
}

TEST(ClimbLadder, TheBudgetBoundsEveryRung) {
  const Scene s = scene(1.0);
  const std::vector<Rung> rungs = {kFails, kBinned};
  // The clock advances one step per reading and a search reads it once per
  // quad: the failing rung's 4845 quads take 48.5 ms at 0.01 ms a step and
  // 97 ms at 0.02.
  const struct {
    const char* name;
    double budget_ms, step_ms;
    uint32_t quads_min, quads_max;
  } cases[] = {
      {"no budget", 0, 0.01, 0, 0},
      {"too little to start a rung", kLadderMinRungMs - 1, 0.01, 0, 0},
      {"the second rung has too little left", 60, 0.01, 4845, 4845},
      {"the first rung stops at the budget", 60, 0.02, 2000, 3100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LadderOutcome o = climb(s, rungs, 1, c.budget_ms, c.step_ms);
    EXPECT_EQ(o.rung, 0u);
    EXPECT_TRUE(std::holds_alternative<NotSolved>(o.result));
    EXPECT_GE(o.quads_tried, c.quads_min);
    EXPECT_LE(o.quads_tried, c.quads_max);
  }
}

TEST(ClimbLadder, UnbinnedRungsSkipLargeFrames) {
  // Sharp stars on a grid over a flat sky, and a database that matches
  // nothing: every rung that runs forms all its quads.
  const auto records = testing::random_stars(200, 4);
  tools::DbSpec db_desc{records, {{2.0, 0.05, 4, testing::all_ids(records.size())}}, {}};
  for (uint32_t i = 0; i + 3 < 40; i += 4)
    db_desc.patterns.push_back({{i, i + 1, i + 2, i + 3}, 0});
  const testing::TinyDb db = testing::must_make_db(db_desc);
  for (const uint32_t side : {1000u, 2048u}) {
    SCOPED_TRACE(side);
    std::vector<uint16_t> plane(size_t{side} * side, 1000);
    for (uint32_t k = 0; k < 60; ++k) {
      const uint32_t cx = 40 + (k * 7919) % (side - 80), cy = 40 + (k * 104729) % (side - 80);
      for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx)
          plane[size_t{cy + dy} * side + cx + dx] +=
              static_cast<uint16_t>((20000 + 100 * k) * std::exp(-(dx * dx + dy * dy) / 2.0));
    }
    CountingClock clock;
    const Rung unbinned{.name = "unbinned", .binning = 1};
    const LadderOutcome o = climb_ladder(db.db, plane, side, side, kFrontEndExtractParams,
                                         kFrontEndSolveParams, {&unbinned, 1}, 1e9, clock, 1);
    EXPECT_TRUE(std::holds_alternative<NotSolved>(o.result));
    EXPECT_EQ(o.quads_tried, uint64_t{side} * side > kUnbinnedMaxPixels ? 0u : 4845u);
  }
}

TEST(ClimbLadder, PaddedFrameSolutionsAreMovedBackIntoTheImage) {
  // The band serves diagonals from 1.1 times the frame's: the frame itself
  // fails the lookup's field-size gate, a frame padded by a tenth on each
  // side passes it.
  const Scene s = scene(1.1 * 1.34);
  const Rung padded{.name = "padded", .pad = 0.1};
  const std::vector<Rung> rungs = {kBinned, padded};
  const LadderOutcome o = climb(s, rungs, 2);
  ASSERT_EQ(o.rung, 2u);
  const Solution& sol = std::get<Solution>(o.result);
  EXPECT_LT(worst_grid_error(s.truth, sol.wcs, kWidth, kHeight), 0.5);
  // The summary describes the image, not the padded frame: its centre and size.
  EXPECT_EQ(sol.wcs.crpix, (Vec2{(kWidth - 1) * 0.5, (kHeight - 1) * 0.5}));
  const Vec2 centre = sol.wcs.pixel_to_sky((kWidth - 1) * 0.5, (kHeight - 1) * 0.5);
  EXPECT_NEAR(sol.ra_deg, centre[0] * kRadToDeg, 1e-9);
  EXPECT_NEAR(sol.dec_deg, centre[1] * kRadToDeg, 1e-9);
  EXPECT_NEAR(sol.fov_w_deg, kWidth * kScale / 3600, 1e-4);
  EXPECT_NEAR(sol.fov_h_deg, kHeight * kScale / 3600, 1e-4);
}

TEST(SolveImageWithStars, TheLadderAnswersOnlyWhenTheFirstSearchFails) {
  const struct {
    const char* name;
    double band_diag;
    bool first_solves;
  } cases[] = {
      {"the first search solves", 1.0, true},
      // The full frame is too wide for the band, its 0.7 crop is not: the
      // crop's solution wins although the ladder ran beside the crops.
      {"a crop solves", 0.85 / 2.6, true},
      {"only the padded rung passes the gate", 1.1 * 1.34, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Scene s = scene(c.band_diag);
    CountingClock clock;
    auto solved = solve_image_with_stars(s.db.db, s.plane, kWidth, kHeight, kFrontEndExtractParams,
                                         kFrontEndSolveParams, clock);
    ASSERT_TRUE(solved.has_value());
    const auto* sol = std::get_if<Solution>(&solved->result);
    ASSERT_NE(sol, nullptr);
    EXPECT_LT(worst_grid_error(s.truth, sol->wcs, kWidth, kHeight), 0.5);
    EXPECT_LE(sol->stats.extract_ms, sol->stats.total_ms);
    // The star list is always the first search's.
    auto first = extract_stars(s.plane, kWidth, kHeight, kFrontEndExtractParams,
                               kFrontEndSolveParams.max_stars);
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(solved->stars.size(), first->stars.size());
    EXPECT_EQ(0, std::memcmp(solved->stars.data(), first->stars.data(),
                             first->stars.size() * sizeof(ImageStar)));
    if (c.first_solves) {
      EXPECT_EQ(solved->attempt, 0u);
      // Exactly the first search's solution: the ladder never ran.
      CountingClock again;
      const SolveResult alone =
          solve_with_crops(s.db.db, first->stars, kWidth, kHeight, kFrontEndSolveParams, again);
      const auto& own = std::get<Solution>(alone);
      EXPECT_EQ(0, std::memcmp(&own.wcs.cd, &sol->wcs.cd, sizeof sol->wcs.cd));
      EXPECT_EQ(0, std::memcmp(&own.wcs.crpix, &sol->wcs.crpix, sizeof sol->wcs.crpix));
      EXPECT_EQ(sol->stats.quads_tried, own.stats.quads_tried);
      // A crop's solution counts the failed full frame's quads too.
      EXPECT_EQ(own.stats.quads_tried > 4845u, c.band_diag < 1.0);
    } else {
      ASSERT_GT(solved->attempt, 0u);
      EXPECT_GT(kLadder[solved->attempt - 1].pad, 0);
      EXPECT_GT(sol->stats.quads_tried, 4845u);  // the failed first search's quads count too
    }
  }
}

TEST(SolveImageWithStars, AFailureTheLadderCannotRescueIsTheFirstSearchs) {
  // A database of the wrong part of the sky: nothing can solve. The result is
  // the full frame's record, reason and star count, as without the ladder.
  const Scene s = scene(1.0);
  const auto elsewhere = testing::random_stars_in_cap(900, 2.0, -0.5, 0.05, 9);
  tools::DbSpec db_desc;
  db_desc.stars = elsewhere;
  db_desc.bands.push_back({2.0, 0.05, 4, testing::all_ids(elsewhere.size())});
  for (uint32_t i = 0; i + 3 < 40; i += 4)
    db_desc.patterns.push_back({{i, i + 1, i + 2, i + 3}, 0});
  const testing::TinyDb db = testing::must_make_db(db_desc);

  auto first = extract_stars(s.plane, kWidth, kHeight, kFrontEndExtractParams,
                             kFrontEndSolveParams.max_stars);
  ASSERT_TRUE(first.has_value());
  CountingClock plain;
  const SolveResult expected =
      solve_with_crops(db.db, first->stars, kWidth, kHeight, kFrontEndSolveParams, plain);
  const auto& want = std::get<NotSolved>(expected);

  CountingClock clock;
  auto solved = solve_image_with_stars(db.db, s.plane, kWidth, kHeight, kFrontEndExtractParams,
                                       kFrontEndSolveParams, clock);
  ASSERT_TRUE(solved.has_value());
  const auto* failed = std::get_if<NotSolved>(&solved->result);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->reason, want.reason);
  EXPECT_EQ(failed->stats.stars_used, want.stats.stars_used);
  EXPECT_EQ(failed->stats.quads_tried, want.stats.quads_tried);
  EXPECT_EQ(solved->attempt, 0u);
}

// Zeroes the slot table in place: every lookup then reads past the recorded
// longest probe, which the search reports as a damaged database.
void damage_slots(testing::TinyDb& db) {
  const SectionRef slots = db.db.header().slots;
  std::memset(db.encoded.bytes.data() + slots.offset, 0, slots.length);
}

TEST(ClimbLadder, DamageStopsEveryRung) {
  Scene s = scene(1.0);
  damage_slots(s.db);
  const std::vector<Rung> rungs = {kBinned, kUnbinned, kBinned, kUnbinned};
  for (unsigned threads : {1u, 2u}) {
    SCOPED_TRACE(threads);
    const LadderOutcome o = climb(s, rungs, threads);
    const auto* failed = std::get_if<NotSolved>(&o.result);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->reason, NotSolvedReason::DamagedDatabase);
    EXPECT_EQ(o.rung, 0u);
    // Each rung meets the damage at its first quad: no rung starts after it.
    EXPECT_LE(o.quads_tried, threads);
  }
}

TEST(SolveImageWithStars, ADamagedDatabaseEndsTheRunAfterTheFirstSearch) {
  Scene s = scene(1.0);
  damage_slots(s.db);
  auto first = extract_stars(s.plane, kWidth, kHeight, kFrontEndExtractParams,
                             kFrontEndSolveParams.max_stars);
  ASSERT_TRUE(first.has_value());
  CountingClock alone;
  const SolveResult full =
      solve_stars_frame(s.db.db, first->stars, kWidth, kHeight, kFrontEndSolveParams, alone);
  ASSERT_EQ(std::get<NotSolved>(full).reason, NotSolvedReason::DamagedDatabase);

  CountingClock clock;
  auto solved = solve_image_with_stars(s.db.db, s.plane, kWidth, kHeight, kFrontEndExtractParams,
                                       kFrontEndSolveParams, clock);
  ASSERT_TRUE(solved.has_value());
  const auto* failed = std::get_if<NotSolved>(&solved->result);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->reason, NotSolvedReason::DamagedDatabase);
  EXPECT_EQ(failed->stats.quads_tried, std::get<NotSolved>(full).stats.quads_tried);
  EXPECT_EQ(solved->attempt, 0u);
  // The full frame's search and the entry's three readings (start, after
  // extraction, end) are all: no crop and no rung read the clock.
  EXPECT_EQ(clock.reads, alone.reads + 3);
}

}  // namespace
}  // namespace kestrune
