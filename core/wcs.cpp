// wcs.cpp — SIP evaluation, conversions between pixels and sky, the FITS cards
// of a Wcs, and the linear fits behind them.
#include "core/wcs.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

#include "core/numfmt.hpp"

namespace kestrune {
namespace {

// Caps the precomputed term table and the power arrays in eval; a higher order is treated as 9 by
// terms() and eval(), so its higher terms are neither evaluated nor written as cards.
constexpr unsigned kMaxSipDegree = 9;

// Counts every monomial of total degree up to `degree`, less the three of degree 0 and 1. For
// example, degree 3 gives 4*5/2 - 3 = 7 and degree 9 gives 52; degrees 0 and 1 give none.
constexpr size_t term_count(unsigned degree) {
  // Degrees 2..degree contribute 3, 4, ..., degree + 1 terms.
  return degree < 2 ? 0 : (degree + 1) * (degree + 2) / 2 - 3;
}

// Built at compile time in ascending degree blocks, so the first term_count(order) entries are
// exactly the terms up to that order. Sip::terms depends on this when it takes a prefix.
constexpr auto kSipTerms = [] {
  std::array<SipTerm, term_count(kMaxSipDegree)> table{};
  size_t i = 0;
  for (unsigned n = 2; n <= kMaxSipDegree; ++n) {
    // Starting from n + 1 and testing before decrementing yields p = n down to 0 without the
    // unsigned counter wrapping below zero.
    for (unsigned p = n + 1; p-- > 0;) {
      table[i++] = SipTerm{static_cast<uint8_t>(p), static_cast<uint8_t>(n - p)};
    }
  }
  return table;
}();

// Writes the ORDER card, then one card per coefficient keyed letter_p_q in term order. If there
// are fewer coefficients than terms, only those are written; extra coefficients are dropped.
void append_sip_cards(std::string& out, char letter, const std::vector<double>& coeffs,
                      uint8_t order) {
  // The uint8_t promotes to int, so the order is written as digits rather than as a character.
  wcs::append_card(out, std::string(1, letter) + "_ORDER", std::to_string(order));
  out += '\n';
  const auto terms = Sip::terms(order);
  const size_t n = std::min(terms.size(), coeffs.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string key = std::string(1, letter) + "_" + std::to_string(terms[i].p) + "_" +
                            std::to_string(terms[i].q);
    wcs::append_card(out, key, fmt_exp(coeffs[i], 15));
    out += '\n';
  }
}

}  // namespace

// An order of 0 or 1 gives an empty span.
std::span<const SipTerm> Sip::terms(unsigned order) {
  return std::span<const SipTerm>(kSipTerms).first(term_count(std::min(order, kMaxSipDegree)));
}

// Powers of u and v are tabulated once, so each monomial and its partial derivatives cost two
// lookups. Only as many terms as the shorter of a and b are evaluated, so short coefficient
// vectors are never read past their end.
SipEval Sip::eval(double u, double v, bool derivatives) const {
  const unsigned m = std::min<unsigned>(order, kMaxSipDegree);
  // Filling with 1.0 sets the zeroth powers; entries above m keep 1.0 but are never read, because
  // every p and q in terms(m) is at most m.
  std::array<double, kMaxSipDegree + 1> up, vp;
  up.fill(1.0);
  vp.fill(1.0);
  for (unsigned k = 1; k <= m; ++k) {
    up[k] = up[k - 1] * u;
    vp[k] = vp[k - 1] * v;
  }
  SipEval e;
  const auto list = terms(m);
  const size_t n = std::min({list.size(), a.size(), b.size()});
  for (size_t i = 0; i < n; ++i) {
    const unsigned p = list[i].p, q = list[i].q;
    const double mono = up[p] * vp[q];
    e.du += a[i] * mono;
    e.dv += b[i] * mono;
    // Only plane_to_pixel's Newton iteration asks for derivatives; pixel_to_sky passes false and
    // skips this work.
    if (!derivatives) continue;
    // The guards keep p - 1 and q - 1 from indexing below zero; a term with no u has no
    // u-derivative.
    if (p > 0) {
      const double d = p * up[p - 1] * vp[q];
      e.ddu_du += a[i] * d;
      e.ddv_du += b[i] * d;
    }
    if (q > 0) {
      const double d = q * up[p] * vp[q - 1];
      e.ddu_dv += a[i] * d;
      e.ddv_dv += b[i] * d;
    }
  }
  return e;
}

Vec2 Wcs::pixel_to_sky(double x, double y) const {
  // Offsets from crpix are distorted by SIP first, then cd carries them to the tangent plane in
  // radians.
  double u = x - crpix[0], v = y - crpix[1];
  if (sip) {
    const SipEval e = sip->eval(u, v, false);
    u += e.du;
    v += e.dv;
  }
  const double xi = cd[0] * u + cd[1] * v;
  const double eta = cd[2] * u + cd[3] * v;
  return deproject(crval, xi, eta);
}

std::optional<Vec2> Wcs::sky_to_pixel(double ra, double dec) const {
  const auto plane = project(crval, Vec2{ra, dec});
  if (!plane) return std::nullopt;
  return plane_to_pixel((*plane)[0], (*plane)[1]);
}

std::optional<Vec2> Wcs::plane_to_pixel(double xi, double eta) const {
  // Inverts cd by the 2x2 adjugate over the determinant. The result, ul and vl, is the distorted
  // offset that SIP must reproduce.
  const double det = determinant(cd);
  if (det == 0 || !std::isfinite(det)) return std::nullopt;
  const double ul = (xi * cd[3] - eta * cd[1]) / det;
  const double vl = (eta * cd[0] - xi * cd[2]) / det;
  if (!sip) return Vec2{ul + crpix[0], vl + crpix[1]};

  // Newton's method solves u + du(u, v) = ul and v + dv(u, v) = vl, starting from the undistorted
  // offsets.
  double u = ul, v = vl;
  for (int step = 0; step < 10; ++step) {
    const SipEval e = sip->eval(u, v, true);
    // Determinant of the Jacobian of the distorted map. A non-positive value means the distortion
    // folds or flips the plane here, so no inverse is returned.
    const double j = (1 + e.ddu_du) * (1 + e.ddv_dv) - e.ddu_dv * e.ddv_du;
    if (!(j > 0) || !std::isfinite(j)) return std::nullopt;
    const double ru = u + e.du - ul, rv = v + e.dv - vl;
    // The residual is multiplied by the inverse of the 2x2 Jacobian, written out by Cramer's rule.
    const double du = ((1 + e.ddv_dv) * ru - e.ddu_dv * rv) / j;
    const double dv = ((1 + e.ddu_du) * rv - e.ddv_du * ru) / j;
    u -= du;
    v -= dv;
    if (!std::isfinite(u) || !std::isfinite(v)) return std::nullopt;
    // Converges once a step is below 1e-6 pixel. Ten steps without that give empty.
    if (std::max(std::abs(du), std::abs(dv)) < 1e-6) return Vec2{u + crpix[0], v + crpix[1]};
  }
  return std::nullopt;
}

// Precomputes the unit vector of the tangent point and the unit east and north vectors of its
// tangent plane. The gnomonic coordinates are then xi = d.east / d.centre and eta = d.north /
// d.centre, where any scale of d cancels.
DirectionProjector::DirectionProjector(const Wcs& wcs) : wcs_(wcs) {
  const double sa = std::sin(wcs.crval[0]), ca = std::cos(wcs.crval[0]);
  const double sd = std::sin(wcs.crval[1]), cd = std::cos(wcs.crval[1]);
  centre_ = {cd * ca, cd * sa, sd};
  east_ = {-sa, ca, 0};
  north_ = {-sd * ca, -sd * sa, cd};
}

std::optional<Vec2> DirectionProjector::to_pixel(double x, double y, double z) const {
  const double along = x * centre_[0] + y * centre_[1] + z * centre_[2];
  // Same limit as the angular form: the direction's cosine to the tangent point.
  if (!(along > 1e-12 * std::sqrt(x * x + y * y + z * z))) return std::nullopt;
  // east_[2] is zero, so z drops out of xi.
  const double xi = (x * east_[0] + y * east_[1]) / along;
  const double eta = (x * north_[0] + y * north_[1] + z * north_[2]) / along;
  if (!std::isfinite(xi) || !std::isfinite(eta)) return std::nullopt;
  return wcs_.plane_to_pixel(xi, eta);
}

std::string Wcs::to_fits_header() const {
  // The -SIP suffix on both CTYPE values tells a reader that A_ and B_ cards follow.
  const char* suffix = sip ? "-SIP" : "";
  std::string out;
  // Only a capacity hint for the cards appended below.
  out.reserve(80 * 37);
  auto card = [&out](std::string_view key, const std::string& value) {
    wcs::append_card(out, key, value);
    out += '\n';
  };
  card("CTYPE1", std::string("'RA---TAN") + suffix + "'");
  card("CTYPE2", std::string("'DEC--TAN") + suffix + "'");
  card("CRVAL1", fmt_exp(crval[0] * kRadToDeg, 15));
  card("CRVAL2", fmt_exp(crval[1] * kRadToDeg, 15));
  // Adding 1 converts the zero-based crpix to FITS's one-based pixels.
  card("CRPIX1", fmt_fixed(crpix[0] + 1, 6));
  card("CRPIX2", fmt_fixed(crpix[1] + 1, 6));
  card("CD1_1", fmt_exp(cd[0] * kRadToDeg, 15));
  card("CD1_2", fmt_exp(cd[1] * kRadToDeg, 15));
  card("CD2_1", fmt_exp(cd[2] * kRadToDeg, 15));
  card("CD2_2", fmt_exp(cd[3] * kRadToDeg, 15));
  card("EQUINOX", "2000.0");
  if (sip) {
    append_sip_cards(out, 'A', sip->a, sip->order);
    append_sip_cards(out, 'B', sip->b, sip->order);
  }
  return out;
}

namespace wcs {

void append_card(std::string& out, std::string_view key, std::string_view value) {
  std::string card(key);
  // A key longer than 8 characters is kept whole and pushes the rest right.
  card.resize(std::max<size_t>(card.size(), 8), ' ');
  card += "= ";
  // A value of 20 or more characters gets no padding. For example, a 22-character exponent starts
  // at column 11, and resize(80) then cuts anything past column 80.
  if (value.size() < 20) card.append(20 - value.size(), ' ');
  card += value;
  card.resize(80, ' ');
  out += card;
}

namespace {

// The sky points on the tangent plane of one tangent point after another. The
// declinations do not change between passes; for the small fits of the search
// (four pairs, thousands of times) their sines and cosines are kept rather
// than recomputed.
class SkyOnPlane {
 public:
  // Caching is used only for up to 16 points, in fixed arrays, so construction never allocates.
  // Larger sets recompute the trigonometry on every call, and their arrays are never read.
  explicit SkyOnPlane(std::span<const Vec2> sky) : sky_(sky), keep_(sky.size() <= kKept) {
    if (keep_) {
      for (size_t i = 0; i < sky.size(); ++i) {
        sin_dec_[i] = std::sin(sky[i][1]);
        cos_dec_[i] = std::cos(sky[i][1]);
      }
    }
  }

  // Empty when the point does not project about t, in which case every caller skips the pair.
  std::optional<Vec2> at(const Tangent& t, size_t i) const {
    return keep_ ? project(t, sky_[i][0], sin_dec_[i], cos_dec_[i])
                 : project(t, sky_[i][0], std::sin(sky_[i][1]), std::cos(sky_[i][1]));
  }

 private:
  static constexpr size_t kKept = 16;
  std::span<const Vec2> sky_;
  bool keep_;
  std::array<double, kKept> sin_dec_, cos_dec_;
};

// How many pairs project about one tangent point, and the largest pixel
// offset of those from crpix along either axis: the scale of the fit's offsets.
struct ProjectedPairs {
  size_t count;
  double scale;
};

ProjectedPairs projected_pairs(const SkyOnPlane& plane, const Tangent& t,
                               std::span<const Vec2> pixels, Vec2 crpix) {
  size_t k = 0;
  double s = 0;
  // Indexes sky through the pixel index, so pixels and sky must be equally long; fit_wcs checks
  // this before calling.
  for (size_t i = 0; i < pixels.size(); ++i) {
    if (!plane.at(t, i)) continue;
    ++k;
    for (double off : {std::abs(pixels[i][0] - crpix[0]), std::abs(pixels[i][1] - crpix[1])}) {
      if (off > s) s = off;  // NaN offsets never win
    }
  }
  return {k, s};
}

// xi = p0 x + p1 y + p2 and eta = q0 x + q1 y + q2 over scaled pixel offsets.
struct LinearPlane {
  std::array<double, 3> p, q;
};

// The normal equations of the pairs that project about t, over the offsets
// from crpix divided by `pairs.scale`; empty when either system is singular.
std::optional<LinearPlane> fit_linear_plane(const SkyOnPlane& plane, const Tangent& t,
                                            std::span<const Vec2> pixels, Vec2 crpix,
                                            ProjectedPairs pairs) {
  // Dividing by the largest offset keeps x and y within [-1, 1]. This keeps the normal matrix's
  // entries comparable to its constant 1, so solve3's fixed 1e-12 pivot threshold means the same
  // at any image size.
  const double s = pairs.scale;
  double sxx = 0, sxy = 0, syy = 0, sx = 0, sy = 0;
  double sxix = 0, sxiy = 0, sxi = 0, setax = 0, setay = 0, seta = 0;
  for (size_t i = 0; i < pixels.size(); ++i) {
    const auto pl = plane.at(t, i);
    if (!pl) continue;
    const double xi = (*pl)[0], eta = (*pl)[1];
    const double x = (pixels[i][0] - crpix[0]) / s, y = (pixels[i][1] - crpix[1]) / s;
    sxx += x * x;
    sxy += x * y;
    syy += y * y;
    sx += x;
    sy += y;
    sxix += xi * x;
    sxiy += xi * y;
    sxi += xi;
    setax += eta * x;
    setay += eta * y;
    seta += eta;
  }
  // Dividing by the count turns the sums into averages, so the pivot threshold also does not
  // depend on how many pairs there are.
  const double kd = static_cast<double>(pairs.count);
  const std::array<double, 9> m{sxx / kd, sxy / kd, sx / kd, sxy / kd, syy / kd,
                                sy / kd,  sx / kd,  sy / kd, 1.0};
  // solve3 overwrites its arguments, so each axis solves its own copy of the shared matrix.
  std::array<double, 9> mp = m, mq = m;
  std::array<double, 3> bp{sxix / kd, sxiy / kd, sxi / kd};
  std::array<double, 3> bq{setax / kd, setay / kd, seta / kd};
  const auto sp = solve3(mp, bp);
  const auto sq = solve3(mq, bq);
  if (!sp || !sq) return std::nullopt;
  return LinearPlane{*sp, *sq};
}

// The squared pixel residuals of the pairs that project, summed, and how many
// pairs did.
struct Residuals {
  double sum = 0;
  size_t projected = 0;
};

Residuals residuals(const Wcs& wcs, std::span<const Vec2> pixels, std::span<const Vec2> sky) {
  Residuals r;
  for (size_t i = 0; i < sky.size(); ++i) {
    // Checks each pair in the forward direction through the finished Wcs. Pairs that fail to
    // project are skipped, not counted as errors.
    const auto px = wcs.sky_to_pixel(sky[i][0], sky[i][1]);
    if (!px) continue;
    const double dx = (*px)[0] - pixels[i][0], dy = (*px)[1] - pixels[i][1];
    r.sum += dx * dx + dy * dy;
    ++r.projected;
  }
  return r;
}

}  // namespace

std::optional<std::pair<Wcs, double>> fit_wcs(std::span<const Vec2> pixels,
                                              std::span<const Vec2> sky, Vec2 crpix, Vec2 crval0) {
  // Each axis has three unknowns, so fewer than three pairs cannot determine the plane.
  if (pixels.size() != sky.size() || pixels.size() < 3) return std::nullopt;
  double ra0 = crval0[0], dec0 = crval0[1];
  std::array<double, 3> p{}, q{};
  double s = 0;
  const SkyOnPlane plane(sky);
  for (int pass = 0; pass < 10; ++pass) {
    const Tangent t(ra0, dec0);
    const ProjectedPairs pairs = projected_pairs(plane, t, pixels, crpix);
    s = pairs.scale;
    // A zero scale means every projected pixel sits on crpix, and the scaled offsets would divide
    // by zero.
    if (pairs.count < 3 || !(s > 0) || !std::isfinite(s)) return std::nullopt;
    const auto fit = fit_linear_plane(plane, t, pixels, crpix, pairs);
    if (!fit) return std::nullopt;
    p = fit->p;
    q = fit->q;

    // p[2] and q[2] are the tangent-plane coordinates of crpix. Moving the tangent point there
    // makes the next pass's constant terms shrink toward zero.
    const Vec2 moved = deproject({ra0, dec0}, p[2], q[2]);
    ra0 = moved[0];
    dec0 = moved[1];
    // Stops once crpix lies within 1e-15 radians of the tangent point; otherwise ten passes run
    // and the last fit's linear terms are kept.
    if (std::max(std::abs(p[2]), std::abs(q[2])) < 1e-15) break;
  }

  Wcs out;
  out.crval = {ra0, dec0};
  out.crpix = crpix;
  // Dividing by s converts the coefficients from per scaled unit back to radians per pixel.
  out.cd = {p[0] / s, p[1] / s, q[0] / s, q[1] / s};
  const double det = determinant(out.cd);
  if (det == 0 || !std::isfinite(det)) return std::nullopt;
  // Pairs that no longer project about the final tangent point are left out.
  const Residuals r = residuals(out, pixels, sky);
  if (r.projected == 0) return std::nullopt;
  return std::pair{out, std::sqrt(r.sum / static_cast<double>(r.projected))};
}

std::optional<double> rms_px(const Wcs& wcs, std::span<const Vec2> pixels,
                             std::span<const Vec2> sky) {
  // Only the first min(len) pairs are compared. Unlike fit_wcs, a single pair that fails to
  // project makes the whole measure empty.
  const size_t n = std::min(pixels.size(), sky.size());
  if (n == 0) return std::nullopt;
  const Residuals r = residuals(wcs, pixels.first(n), sky.first(n));
  if (r.projected != n) return std::nullopt;
  return std::sqrt(r.sum / static_cast<double>(n));
}

std::optional<std::array<double, 3>> solve3(std::array<double, 9>& m, std::array<double, 3>& b) {
  auto at = [&m](int r, int c) -> double& { return m[static_cast<size_t>(r * 3 + c)]; };
  auto swap_rows = [&](int r1, int r2) {
    if (r1 == r2) return;
    for (int c = 0; c < 3; ++c) std::swap(at(r1, c), at(r2, c));
    std::swap(b[static_cast<size_t>(r1)], b[static_cast<size_t>(r2)]);
  };
  auto eliminate = [&](int col) -> bool {
    int pivot = col;
    for (int r = col + 1; r < 3; ++r) {
      if (std::abs(at(r, col)) > std::abs(at(pivot, col))) pivot = r;
    }
    // Written as a negated comparison so that a NaN pivot is also refused.
    if (!(std::abs(at(pivot, col)) > 1e-12)) return false;
    swap_rows(pivot, col);
    for (int r = col + 1; r < 3; ++r) {
      const double f = at(r, col) / at(col, col);
      for (int c = col; c < 3; ++c) at(r, c) -= f * at(col, c);
      b[static_cast<size_t>(r)] -= f * b[static_cast<size_t>(col)];
    }
    return true;
  };
  // Forward elimination of the first two columns; the last pivot is checked separately before back
  // substitution.
  if (!eliminate(0) || !eliminate(1)) return std::nullopt;
  if (!(std::abs(at(2, 2)) > 1e-12)) return std::nullopt;
  const double x2 = b[2] / at(2, 2);
  const double x1 = (b[1] - at(1, 2) * x2) / at(1, 1);
  const double x0 = (b[0] - at(0, 1) * x1 - at(0, 2) * x2) / at(0, 0);
  if (!std::isfinite(x0) || !std::isfinite(x1) || !std::isfinite(x2)) return std::nullopt;
  return std::array<double, 3>{x0, x1, x2};
}

bool solve_dense(std::span<double> a, std::span<double> b, size_t n) {
  // Undersized storage would be read out of bounds; refuse it instead.
  if (a.size() / std::max<size_t>(n, 1) < n || b.size() < n) return false;
  auto at = [&a, n](size_t r, size_t c) -> double& { return a[r * n + c]; };
  for (size_t i = 0; i < n; ++i) {
    size_t pivot = i;
    for (size_t r = i + 1; r < n; ++r) {
      if (std::abs(at(r, i)) > std::abs(at(pivot, i))) pivot = r;
    }
    if (!(std::abs(at(pivot, i)) > 1e-12)) return false;
    if (pivot != i) {
      for (size_t c = 0; c < n; ++c) std::swap(at(pivot, c), at(i, c));
      std::swap(b[pivot], b[i]);
    }
    for (size_t r = i + 1; r < n; ++r) {
      const double f = at(r, i) / at(i, i);
      for (size_t c = i; c < n; ++c) at(r, c) -= f * at(i, c);
      b[r] -= f * b[i];
    }
  }
  // Back substitution in place: b[k] for k > i already holds a solved unknown.
  for (size_t i = n; i-- > 0;) {
    double acc = b[i];
    for (size_t k = i + 1; k < n; ++k) acc -= at(i, k) * b[k];
    b[i] = acc / at(i, i);
  }
  // Checks every entry of b for finiteness.
  return std::all_of(b.begin(), b.end(), [](double v) { return std::isfinite(v); });
}

}  // namespace wcs
}  // namespace kestrune
