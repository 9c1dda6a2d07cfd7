// geometry.hpp — directions on the sky, angles and the gnomonic projection.
//
// The small mathematics that the WCS, the database and the tools share.
// Angles are radians unless a name says degrees; a direction is a 3-vector
// (x towards RA 0 on the equator, z towards the north pole). The gnomonic
// (TAN) projection maps a sky point to tangent-plane coordinates (xi, eta)
// about a tangent point, and deproject maps them back.
#pragma once

#include <array>
#include <cstdint>
#include <numbers>
#include <optional>

namespace kestrune {

using Vec2 = std::array<double, 2>;  // (x, y) pixels, (RA, Dec) or (xi, eta) radians
using Vec3 = std::array<double, 3>;  // a direction

inline constexpr double kRadToDeg = 57.29577951308232;
inline constexpr double kDegToRad = std::numbers::pi / 180;
inline constexpr double kTwoPi = 2.0 * std::numbers::pi;

// The unit vector of (RA, Dec).
Vec3 unit_vector(double ra, double dec);

// The angle between two directions, accurate at any separation.
double angle_between(const Vec3& a, const Vec3& b);

// (RA in [0, 2pi), Dec) of a direction, not necessarily of unit length.
Vec2 direction_radec(double x, double y, double z);

// An angle reduced into [0, 2pi); a negative angle within rounding of 0 gives 2pi.
double wrap_radians(double angle);
// An angle in degrees reduced into [0, 360); a negative angle within rounding
// of 0 gives 360.
double wrap_degrees(double deg);
// The same, but a result that rounds to 360 is 0: for printed angles.
double wrap_degrees_below_360(double deg);
// RA in radians as degrees in [0, 360): a result that rounds to 360 is 0.
double ra_degrees(double ra);

// The determinant of a 2 x 2 matrix m = {m11, m12, m21, m22}.
inline double determinant(const std::array<double, 4>& m) { return m[0] * m[3] - m[1] * m[2]; }

// An integer key that orders doubles as the IEEE total order does (-NaN <
// -inf < ... < -0 < +0 < ... < inf < NaN): negative values get their
// magnitude bits flipped so that a larger magnitude compares smaller.
int64_t total_order_key(double v);

// A tangent point with its trigonometry done once, for projecting many points.
struct Tangent {
  double ra0, sin_dec0, cos_dec0;
  Tangent(double ra, double dec);
};

// The gnomonic projection (xi, eta) of a point whose declination's sine and
// cosine are given; empty at or beyond 90 degrees from the tangent point and
// for non-finite plane coordinates.
[[nodiscard]] std::optional<Vec2> project(const Tangent& tangent, double ra, double sin_dec,
                                          double cos_dec);
[[nodiscard]] std::optional<Vec2> project(Vec2 tangent, Vec2 sky);

// The inverse gnomonic projection: the sky point at plane offset (xi, eta)
// from `tangent`, RA in [0, 2pi); a zero or non-finite offset gives the
// tangent point.
Vec2 deproject(Vec2 tangent, double xi, double eta);

}  // namespace kestrune
