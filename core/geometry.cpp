// geometry.cpp — directions, angle wrapping and the gnomonic projection.
#include "core/geometry.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace kestrune {

Vec3 unit_vector(double ra, double dec) {
  return {std::cos(dec) * std::cos(ra), std::cos(dec) * std::sin(ra), std::sin(dec)};
}

// Taking atan2 of the cross product's length and the dot product stays accurate near 0 and pi,
// where acos loses precision; the inputs' lengths scale both arguments alike, so they need not be
// unit vectors.
double angle_between(const Vec3& a, const Vec3& b) {
  const double cross =
      std::hypot(a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]);
  return std::atan2(cross, a[0] * b[0] + a[1] * b[1] + a[2] * b[2]);
}

Vec2 direction_radec(double x, double y, double z) {
  double lon = std::atan2(y, x);
  if (lon < 0) lon += kTwoPi;
  // A tiny negative longitude such as -1e-17 plus 2pi rounds to exactly 2pi, so it is folded to 0
  // to keep the result in [0, 2pi).
  if (lon >= kTwoPi) lon = 0;
  return {lon, std::atan2(z, std::hypot(x, y))};
}

double wrap_radians(double angle) {
  const double r = std::fmod(angle, kTwoPi);
  // fmod keeps the sign of its argument: -1 gives -1, which is shifted to 2pi - 1.
  return r < 0 ? r + kTwoPi : r;
}

double wrap_degrees(double deg) {
  const double r = std::fmod(deg, 360.0);
  return r < 0 ? r + 360.0 : r;
}

double wrap_degrees_below_360(double deg) {
  const double r = wrap_degrees(deg);
  // For example, -1e-14 wraps to 360 after rounding, so 0 is returned instead.
  return r >= 360.0 ? 0.0 : r;
}

double ra_degrees(double ra) { return wrap_degrees_below_360(ra * kRadToDeg); }

int64_t total_order_key(double v) {
  const auto bits = std::bit_cast<int64_t>(v);
  // For a negative v, bits >> 63 is all ones, and the unsigned shift turns it into every bit but
  // the sign, which flips the magnitude; for a positive v the mask is 0.
  return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

Tangent::Tangent(double ra, double dec)
    : ra0(ra), sin_dec0(std::sin(dec)), cos_dec0(std::cos(dec)) {}

std::optional<Vec2> project(const Tangent& t, double ra, double sin_dec, double cos_dec) {
  const double dra = ra - t.ra0;
  const double cos_dra = std::cos(dra);
  const double d = sin_dec * t.sin_dec0 + cos_dec * t.cos_dec0 * cos_dra;
  // d is the cosine of the distance to the tangent point; the negated test also rejects a NaN d.
  if (!(d > 1e-12)) return std::nullopt;
  const double xi = std::sin(dra) * cos_dec / d;
  const double eta = (sin_dec * t.cos_dec0 - cos_dra * cos_dec * t.sin_dec0) / d;
  if (!std::isfinite(xi) || !std::isfinite(eta)) return std::nullopt;
  return Vec2{xi, eta};
}

std::optional<Vec2> project(Vec2 tangent, Vec2 sky) {
  return project(Tangent(tangent[0], tangent[1]), sky[0], std::sin(sky[1]), std::cos(sky[1]));
}

Vec2 deproject(Vec2 tangent, double xi, double eta) {
  const double r = std::hypot(xi, eta);
  // A zero r would divide by zero in the formulas below.
  if (r == 0 || !std::isfinite(r)) return {wrap_radians(tangent[0]), tangent[1]};
  const double rho = std::atan(r);
  const double sin_rho = std::sin(rho), cos_rho = std::cos(rho);
  const double sin_dec0 = std::sin(tangent[1]), cos_dec0 = std::cos(tangent[1]);
  // Clamping keeps rounding from pushing asin outside its domain.
  const double s = std::clamp(eta * sin_rho * cos_dec0 / r + sin_dec0 * cos_rho, -1.0, 1.0);
  const double ra =
      tangent[0] + std::atan2(xi * sin_rho, cos_dec0 * r * cos_rho - eta * sin_dec0 * sin_rho);
  return {wrap_radians(ra), std::asin(s)};
}

}  // namespace kestrune
