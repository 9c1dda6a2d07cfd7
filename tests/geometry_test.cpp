// geometry_test.cpp — angle wrapping, the total-order key and the gnomonic
// projection's round trip.
#include "core/geometry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace kestrune {
namespace {

TEST(Geometry, WrapDegrees) {
  // CRVAL1 of the .ini goes through this.
  const std::pair<double, double> cases[] = {{-0.5, 359.5}, {0, 0},    {360, 0},
                                             {725, 5},      {-720, 0}, {359.25, 359.25}};
  // Exact equality holds here: 725 wraps to 5 and -720 to 0, and an angle already in range such as
  // 359.25 comes back unchanged.
  for (auto [in, out] : cases) EXPECT_EQ(wrap_degrees(in), out) << in;
  // A tiny negative angle rounds up to 360 here, and to 0 where 360 must not show.
  EXPECT_EQ(wrap_degrees(-1e-14), 360.0);
  EXPECT_EQ(wrap_degrees_below_360(-1e-14), 0.0);
  EXPECT_EQ(wrap_degrees_below_360(-90), 270.0);
  EXPECT_EQ(ra_degrees(-1e-17), 0.0);
  // ra_degrees takes radians, so -pi/2 wraps to 270 degrees.
  EXPECT_NEAR(ra_degrees(-std::numbers::pi / 2), 270.0, 1e-12);
  // NaN is passed through, not wrapped to a number.
  EXPECT_TRUE(std::isnan(ra_degrees(std::numeric_limits<double>::quiet_NaN())));
  // Even a negative angle this small never comes back below zero.
  EXPECT_GE(wrap_radians(-1e-300), 0.0);
  EXPECT_NEAR(wrap_radians(-std::numbers::pi), std::numbers::pi, 1e-15);
}

TEST(Geometry, TotalOrderKeySortsAsIeeeTotalOrder) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Strictly increasing keys between neighbours mean -0.0 and 0.0 get distinct keys, subnormals
  // sit between zero and one, and the NaN with its sign bit set sorts below -inf.
  const std::vector<double> ordered = {-nan, -kInf,  -1e300, -1,    -1e-310, -0.0,
                                       0.0,  1e-310, 1,      1e300, kInf,    nan};
  for (size_t i = 1; i < ordered.size(); ++i)
    EXPECT_LT(total_order_key(ordered[i - 1]), total_order_key(ordered[i])) << i;
}

TEST(Geometry, ProjectionRoundTripsAndStopsAtNinetyDegrees) {
  struct Case {
    Vec2 tangent, sky;
  };
  const Case cases[] = {
      {{0.1, 0.2}, {0.12, 0.19}},
      {{6.2, -0.5}, {0.05, -0.45}},  // across RA 0
      {{1.0, 1.55}, {4.0, 1.5}},     // over the pole
  };
  for (const Case& c : cases) {
    const auto plane = project(c.tangent, c.sky);
    ASSERT_TRUE(plane);
    const Vec2 back = deproject(c.tangent, (*plane)[0], (*plane)[1]);
    // Comparing unit vectors keeps a pole crossing or an RA wrap from failing the check.
    EXPECT_LT(angle_between(unit_vector(back[0], back[1]), unit_vector(c.sky[0], c.sky[1])), 1e-12);
    EXPECT_GE(back[0], 0.0);
    EXPECT_LT(back[0], kTwoPi);
  }
  // A sky point 90 degrees from the tangent point has no projection, and neither does one farther
  // away.
  EXPECT_FALSE(project(Vec2{0, 0}, Vec2{std::numbers::pi / 2, 0}));
  EXPECT_FALSE(project(Vec2{0, 0}, Vec2{std::numbers::pi, 0.1}));
  // The plane origin deprojects to the tangent point, its RA of -0.25 wrapped to 2pi - 0.25 and
  // its Dec exact.
  const Vec2 same = deproject({-0.25, 0.3}, 0, 0);
  EXPECT_DOUBLE_EQ(same[0], kTwoPi - 0.25);
  EXPECT_EQ(same[1], 0.3);
}

TEST(Geometry, DirectionRadecOfAnyLength) {
  // (-3, -3, 0) points at RA 5pi/4, that is -3pi/4 wrapped, and Dec 0.
  const Vec2 rd = direction_radec(-3, -3, 0);
  EXPECT_NEAR(rd[0], 1.25 * std::numbers::pi, 1e-15);
  EXPECT_EQ(rd[1], 0.0);
  const Vec3 v = unit_vector(2.5, -0.7);
  // Scaling the vector by 4 leaves RA and Dec as they were.
  const Vec2 back = direction_radec(4 * v[0], 4 * v[1], 4 * v[2]);
  EXPECT_NEAR(back[0], 2.5, 1e-15);
  EXPECT_NEAR(back[1], -0.7, 1e-15);
}

}  // namespace
}  // namespace kestrune
