// The sky side of an annotation: the WCS read by wcslib, the grid, the
// compass, the catalogue stars and the named objects in the frame.
#include <wcslib/wcs.h>
#include <wcslib/wcshdr.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "tools/annotate.hpp"

namespace kestrune::tools::annotate {
namespace {

// Maps between pixel and sky coordinates through a wcslib description parsed from a FITS header,
// and plans the overlays of a frame: RA/Dec grid lines with edge labels, a north/east compass,
// catalogue star marks and named objects with projected outlines. SkyFrame::parse must succeed
// before to_pixel or to_sky is used. plan_frame samples the frame for its sky extent, picks grid
// steps, and projects sampled curves into unbroken pieces. catalog_in_frame and names_in_frame
// then read the plan's size and centre. Pixels are 0-based with integer pixel centres, so the
// frame spans -0.5 to width-0.5, and wcslib's 1-based pixels are shifted by one in each
// conversion.
bool inside(const Point& p, uint32_t width, uint32_t height) {
  return p[0] >= -0.5 && p[0] <= width - 0.5 && p[1] >= -0.5 && p[1] <= height - 0.5;
}

std::optional<uint32_t> naxis_card(std::string_view header, std::string_view key) {
  // Walks whole 80-character cards and stops at END. The key must be a prefix of the card and "= "
  // must sit at column 8. Cards whose value does not parse as an unsigned integer are passed over.
  for (size_t at = 0; at + 80 <= header.size(); at += 80) {
    const std::string_view card = header.substr(at, 80);
    if (card.substr(0, 8) == "END     ") break;
    if (card.substr(0, key.size()) != key || card.substr(8, 2) != "= ") continue;
    std::string_view value = card.substr(10);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    uint32_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec == std::errc()) return n;
  }
  return std::nullopt;
}

// Folds an angle into [-180, 180). Example: 350 gives -10, and -190 gives 170.
double wrap180(double deg) {
  double r = std::fmod(deg, 360.0);
  if (r >= 180) r -= 360;
  if (r < -180) r += 360;
  return r;
}

// Where the segment from `out` (outside the frame) to `in` (inside) crosses
// the frame's border, and which edge that is.
std::pair<Point, int> border_crossing(Point out, Point in, uint32_t width, uint32_t height) {
  // Forty bisections move the outside end toward the border. The result is the inside end, within
  // the segment length / 2^40 of the border.
  for (int i = 0; i < 40; ++i) {
    const Point mid{(out[0] + in[0]) / 2, (out[1] + in[1]) / 2};
    (inside(mid, width, height) ? in : out) = mid;
  }
  const double left = in[0] + 0.5, right = width - 0.5 - in[0];
  const double top = in[1] + 0.5, bottom = height - 0.5 - in[1];
  const double nearest = std::min({left, right, top, bottom});
  // Edges 0–3 are x = -0.5, x = width-0.5, y = -0.5 and y = height-0.5. Ties go to the lower
  // number.
  const int edge = nearest == left ? 0 : nearest == right ? 1 : nearest == top ? 2 : 3;
  return {in, edge};
}

// Splits a sampled curve into the pieces that project, breaking where a step
// jumps across a large part of the frame (a wrap or the far side of the sky).
std::vector<std::vector<Point>> project_curve(const SkyFrame& frame, std::span<const Point> sky,
                                              double max_step_px) {
  // Starts a new piece when a point fails to project or jumps more than max_step_px from the
  // previous point. A new piece is opened only when the current one is non-empty, so a run of
  // failures leaves one empty piece rather than many. Pieces of fewer than two points cannot be
  // drawn and are dropped.
  std::vector<std::vector<Point>> pieces(1);
  for (const Point& s : sky) {
    const auto p = frame.to_pixel(s[0], s[1]);
    auto& piece = pieces.back();
    const bool jump =
        p && !piece.empty() &&
        std::hypot((*p)[0] - piece.back()[0], (*p)[1] - piece.back()[1]) > max_step_px;
    if ((!p || jump) && !piece.empty()) pieces.emplace_back();
    if (p) pieces.back().push_back(*p);
  }
  std::erase_if(pieces, [](const auto& piece) { return piece.size() < 2; });
  return pieces;
}

void place_label(GridLine& line, uint32_t width, uint32_t height) {
  // Dec labels go to the left or right edge, RA labels to the bottom or top,
  // so that the two sets rarely meet; the other edges serve a rotated frame.
  static constexpr int kDecOrder[4] = {0, 1, 2, 3}, kRaOrder[4] = {3, 2, 1, 0};
  const int* order = line.is_ra ? kRaOrder : kDecOrder;
  // Any real rank is at most 3, so the first border crossing always wins. A line that never
  // crosses the border keeps its initial label_at and edge.
  int best_rank = 5;
  for (const auto& piece : line.pieces) {
    for (size_t i = 1; i < piece.size(); ++i) {
      const bool a = inside(piece[i - 1], width, height), b = inside(piece[i], width, height);
      if (a == b) continue;
      auto [at, edge] = a ? border_crossing(piece[i], piece[i - 1], width, height)
                          : border_crossing(piece[i - 1], piece[i], width, height);
      // The position of the edge in the preference order. Only a strictly better rank replaces the
      // current choice, so the first crossing on the best edge is kept.
      const int rank = static_cast<int>(std::find(order, order + 4, edge) - order);
      if (rank < best_rank) {
        best_rank = rank;
        line.label_at = at;
        line.edge = edge;
      }
    }
  }
}

}  // namespace

// The struct was calloc'd by parse, so it is handed to wcsvfree as an array of one. That frees
// both its contents and the block.
void SkyFrame::Free::operator()(wcsprm* wcs) const {
  int n = 1;
  wcsvfree(&n, &wcs);
}

std::expected<SkyFrame, std::string> SkyFrame::parse(std::string_view header) {
  if (header.size() < 80) return std::unexpected("not a FITS header: shorter than one card");
  // Drops any partial card at the end. wcspih takes a whole number of 80-character cards.
  std::string cards(header.substr(0, header.size() / 80 * 80));
  int nreject = 0, nwcs = 0;
  wcsprm* all = nullptr;
  const int status = wcspih(cards.data(), static_cast<int>(cards.size() / 80), WCSHDR_all, 0,
                            &nreject, &nwcs, &all);
  if (status != 0) {
    if (all) wcsvfree(&nwcs, &all);
    return std::unexpected("wcslib cannot parse the header (wcspih status " +
                           std::to_string(status) + ")");
  }
  if (nwcs < 1 || all == nullptr) {
    if (all) wcsvfree(&nwcs, &all);
    return std::unexpected("the header holds no world coordinate system");
  }
  // The primary description is the first; copy it out so the rest can go.
  auto* wcs = static_cast<wcsprm*>(std::calloc(1, sizeof(wcsprm)));
  wcs->flag = -1;
  // Null axis arguments copy every axis of the first description. The remaining descriptions are
  // freed right after.
  const int copied = wcssub(1, all, nullptr, nullptr, wcs);
  wcsvfree(&nwcs, &all);
  SkyFrame frame;
  // The struct is owned by the frame before the copy status is checked, so every later return
  // frees it.
  frame.wcs_.reset(wcs);
  if (copied != 0) return std::unexpected("wcslib cannot copy the header's WCS");
  if (const int s = wcsset(wcs); s != 0)
    return std::unexpected("wcslib rejects the header's WCS (wcsset status " + std::to_string(s) +
                           ")");
  if (wcs->naxis != 2 || wcs->lng < 0 || wcs->lat < 0)
    return std::unexpected("the header's WCS has no celestial axes (CTYPE1/CTYPE2 RA/DEC)");
  // The image size comes straight from the header cards. A missing card gives 0.
  frame.naxis_ = {naxis_card(header, "NAXIS1").value_or(0),
                  naxis_card(header, "NAXIS2").value_or(0)};
  return frame;
}

std::optional<Point> SkyFrame::to_pixel(double ra_deg, double dec_deg) const {
  double world[2], phi = 0, theta = 0, img[2], pix[2];
  int stat = 0;
  // Slots are filled by the header's longitude and latitude axis indices, so a header with Dec on
  // axis 1 also works.
  world[wcs_->lng] = ra_deg;
  world[wcs_->lat] = dec_deg;
  // A non-zero stat marks a point that the projection cannot place, for example one outside its
  // valid region.
  if (wcss2p(wcs_.get(), 1, 2, world, &phi, &theta, img, pix, &stat) != 0 || stat != 0)
    return std::nullopt;
  if (!std::isfinite(pix[0]) || !std::isfinite(pix[1])) return std::nullopt;
  return Point{pix[0] - 1, pix[1] - 1};
}

std::optional<Point> SkyFrame::to_sky(double x, double y) const {
  double pix[2] = {x + 1, y + 1}, img[2], phi = 0, theta = 0, world[2];
  int stat = 0;
  if (wcsp2s(wcs_.get(), 1, 2, pix, img, &phi, &theta, world, &stat) != 0 || stat != 0)
    return std::nullopt;
  const double ra = world[wcs_->lng], dec = world[wcs_->lat];
  if (!std::isfinite(ra) || !std::isfinite(dec)) return std::nullopt;
  // RA passes through wrap_degrees before it is returned.
  return Point{wrap_degrees(ra), dec};
}

double grid_step_deg(double span_deg, bool ra) {
  static constexpr double kDec[] = {1.0 / 3600,  2.0 / 3600, 5.0 / 3600, 10.0 / 3600, 15.0 / 3600,
                                    30.0 / 3600, 1.0 / 60,   2.0 / 60,   5.0 / 60,    10.0 / 60,
                                    15.0 / 60,   30.0 / 60,  1,          2,           5,
                                    10,          15,         30};
  // Seconds and minutes of time, then hours; 15 degrees to the hour.
  static constexpr double kRa[] = {
      15.0 / 3600, 30.0 / 3600, 75.0 / 3600, 150.0 / 3600, 225.0 / 3600, 450.0 / 3600, 15.0 / 60,
      30.0 / 60,   75.0 / 60,   150.0 / 60,  225.0 / 60,   300.0 / 60,   450.0 / 60,   15,
      30,          45,          90};
  // Returns the first step that gives at most seven intervals over the span, or the largest step.
  // Example: a 2.3° Dec span skips 15′ (9.2 intervals) and returns 30′ (4.6 intervals). The RA
  // table holds 1s to 30s, 1m to 30m, and 1h to 6h of time.
  const std::span<const double> steps = ra ? std::span<const double>(kRa) : kDec;
  for (double step : steps)
    if (span_deg / step <= 7) return step;
  return steps.back();
}

std::string format_ra(double ra_deg, double step_deg) {
  // The unit is the coarsest one the step is a whole multiple of.
  const double step_s = step_deg / 15 * 3600;
  // The 1e-6 slack keeps a step computed as 59.9999999 s in the minute unit. Example: RA 188.737°
  // with a 10m step gives 754.95 minutes, which rounds to 755, then 12h35m.
  const long unit = step_s >= 3600 - 1e-6 ? 3600 : step_s >= 60 - 1e-6 ? 60 : 1;
  long total = std::lround(wrap_degrees(ra_deg) / 15 * 3600 / unit) * unit;
  // Rounding can reach exactly 24h, and this folds it back to 0h.
  total %= 24 * 3600;
  char text[32];
  const long h = total / 3600, m = total / 60 % 60, s = total % 60;
  if (unit == 3600)
    std::snprintf(text, sizeof text, "%ldh", h);
  else if (unit == 60)
    std::snprintf(text, sizeof text, "%ldh%02ldm", h, m);
  else
    std::snprintf(text, sizeof text, "%ldh%02ldm%02lds", h, m, s);
  return text;
}

std::string format_dec(double dec_deg, double step_deg) {
  const double step_as = step_deg * 3600;
  const long unit = step_as >= 3600 - 1e-6 ? 3600 : step_as >= 60 - 1e-6 ? 60 : 1;
  const long total = std::lround(std::abs(dec_deg) * 3600 / unit) * unit;
  // The sign is taken after rounding, so a slightly negative Dec that rounds to zero prints as +0.
  const char sign = dec_deg < 0 && total != 0 ? '-' : '+';
  const long d = total / 3600, m = total / 60 % 60, s = total % 60;
  char text[40];
  if (unit == 3600)
    std::snprintf(text, sizeof text, "%c%ld°", sign, d);
  else if (unit == 60)
    std::snprintf(text, sizeof text, "%c%ld°%02ld′", sign, d, m);
  else
    std::snprintf(text, sizeof text, "%c%ld°%02ld′%02ld″", sign, d, m, s);
  return text;
}

namespace {

// Where the frame lies on the sky: its Dec range and its RA range as offsets
// from the centre's RA; a pole inside the frame opens the RA range to the
// whole circle.
struct SkyExtent {
  // Each bound starts beyond its opposite so the first sample sets it. When no sample projects,
  // dec_min stays above dec_max and no Dec lines are drawn.
  double dec_min = 90, dec_max = -90, off_min = 180, off_max = -180;
  bool full_ra = false;
};

SkyExtent sky_extent(const SkyFrame& frame, uint32_t width, uint32_t height, const Point& centre) {
  // From the frame's border and a coarse interior lattice.
  constexpr int kSamples = 32;
  SkyExtent e;
  for (int i = 0; i <= kSamples; ++i) {
    for (int j = 0; j <= kSamples; ++j) {
      // Samples a 33 × 33 lattice across the full frame, border included. Pixels that do not
      // project are left out.
      const auto s =
          frame.to_sky(-0.5 + width * double(i) / kSamples, -0.5 + height * double(j) / kSamples);
      if (!s) continue;
      e.dec_min = std::min(e.dec_min, (*s)[1]);
      e.dec_max = std::max(e.dec_max, (*s)[1]);
      // RA is kept as an offset from the centre's RA, so a frame that straddles 0h gets one
      // contiguous range instead of one spanning almost 360°.
      const double off = wrap180((*s)[0] - centre[0]);
      e.off_min = std::min(e.off_min, off);
      e.off_max = std::max(e.off_max, off);
    }
  }
  for (double pole : {90.0, -90.0}) {
    // A pole that projects inside the frame means every RA meets the frame.
    const auto p = frame.to_pixel(centre[0], pole);
    if (p && inside(*p, width, height)) {
      e.full_ra = true;
      (pole > 0 ? e.dec_max : e.dec_min) = pole;
    }
  }
  if (e.full_ra) e.off_min = -180, e.off_max = 180;
  return e;
}

// The longer of the two corner-to-corner angles, in degrees.
double diagonal_deg(const SkyFrame& frame, uint32_t width, uint32_t height) {
  const auto corner = [&](double x, double y) { return frame.to_sky(x, y); };
  const auto c00 = corner(-0.5, -0.5), c11 = corner(width - 0.5, height - 0.5);
  const auto c10 = corner(width - 0.5, -0.5), c01 = corner(-0.5, height - 0.5);
  auto angle = [](const std::optional<Point>& a, const std::optional<Point>& b) {
    // A corner that does not project contributes 0 for its diagonal.
    if (!a || !b) return 0.0;
    return angle_between(unit_vector((*a)[0] * kDegToRad, (*a)[1] * kDegToRad),
                         unit_vector((*b)[0] * kDegToRad, (*b)[1] * kDegToRad)) /
           kDegToRad;
  };
  return std::max(angle(c00, c11), angle(c10, c01));
}

// Each grid line is sampled at 401 points.
constexpr int kLineSamples = 400;

// Lines of constant Dec, sampled over the RA range with a margin.
void add_dec_lines(Plan& plan, const SkyFrame& frame, const Point& centre, const SkyExtent& e,
                   double dec_step, double ra_step) {
  // A sample step longer than a quarter of width plus height counts as a break. For a 4000 × 3000
  // frame that is 1750 px.
  const double max_step_px = 0.25 * (plan.width + plan.height);
  // Ten percent of the RA range plus one RA step is added on each side so lines reach past the
  // frame edges. There is no pad when the range is already the whole circle.
  const double ra_pad = e.full_ra ? 0 : 0.1 * (e.off_max - e.off_min) + ra_step;
  for (long k = std::lround(std::ceil(e.dec_min / dec_step)); k * dec_step <= e.dec_max; ++k) {
    const double dec = k * dec_step;
    // A constant-Dec line at a pole is a single point and is skipped.
    if (std::abs(dec) >= 90 - 1e-9) continue;
    GridLine line{false, dec, format_dec(dec, dec_step), {}, {}, 0};
    std::vector<Point> sky;
    for (int i = 0; i <= kLineSamples; ++i)
      sky.push_back(
          {centre[0] + e.off_min - ra_pad + (e.off_max - e.off_min + 2 * ra_pad) * i / kLineSamples,
           dec});
    line.pieces = project_curve(frame, sky, max_step_px);
    place_label(line, plan.width, plan.height);
    plan.grid.push_back(std::move(line));
  }
}

// Lines of constant RA, on whole multiples of the step.
void add_ra_lines(Plan& plan, const SkyFrame& frame, const Point& centre, const SkyExtent& e,
                  double dec_step, double ra_step) {
  const double max_step_px = 0.25 * (plan.width + plan.height);
  const double dec_pad = 0.1 * (e.dec_max - e.dec_min) + dec_step;
  const double lo = std::max(-90.0, e.dec_min - dec_pad), hi = std::min(90.0, e.dec_max + dec_pad);
  // Meridians on whole multiples of the step that lie within the offset range. The k values can
  // fall outside 0 to 360/step, so wrap_degrees folds the RA.
  long k_first = std::lround(std::ceil((centre[0] + e.off_min) / ra_step));
  long k_last = std::lround(std::floor((centre[0] + e.off_max) / ra_step));
  // With a pole in view, every meridian is drawn once. Example: a 15° step gives k = 0 to 23.
  if (e.full_ra) k_first = 0, k_last = std::lround(360 / ra_step) - 1;
  for (long k = k_first; k <= k_last; ++k) {
    const double ra = wrap_degrees(k * ra_step);
    GridLine line{true, ra, format_ra(ra, ra_step), {}, {}, 0};
    std::vector<Point> sky;
    for (int i = 0; i <= kLineSamples; ++i) sky.push_back({ra, lo + (hi - lo) * i / kLineSamples});
    line.pieces = project_curve(frame, sky, max_step_px);
    place_label(line, plan.width, plan.height);
    plan.grid.push_back(std::move(line));
  }
}

// North and east at the centre, from a step small against the field.
std::optional<Compass> compass_at(const SkyFrame& frame, const Point& centre, double diagonal) {
  // The offset is 1/50 of the diagonal, with a floor. Near the north pole the step goes south and
  // the result is negated, so it still points north.
  const double d = std::max(diagonal, 1e-3) / 50;
  const double sign = centre[1] + d < 90 ? 1 : -1;
  const auto pc = frame.to_pixel(centre[0], centre[1]);
  const auto pn = frame.to_pixel(centre[0], centre[1] + sign * d);
  const auto pe =
      frame.to_pixel(centre[0] + d / std::max(std::cos(centre[1] * kDegToRad), 1e-6), centre[1]);
  if (!pc || !pn || !pe) return std::nullopt;
  Point north{sign * ((*pn)[0] - (*pc)[0]), sign * ((*pn)[1] - (*pc)[1])};
  Point east{(*pe)[0] - (*pc)[0], (*pe)[1] - (*pc)[1]};
  const double ln = std::hypot(north[0], north[1]), le = std::hypot(east[0], east[1]);
  if (ln <= 0 || le <= 0) return std::nullopt;
  return Compass{{north[0] / ln, north[1] / ln}, {east[0] / le, east[1] / le}};
}

}  // namespace

Plan plan_frame(const SkyFrame& frame, uint32_t width, uint32_t height) {
  Plan plan;
  plan.width = width;
  plan.height = height;
  // The geometric centre in 0-based pixels. If it does not project, the plan holds only its size.
  const double cx = (width - 1) / 2.0, cy = (height - 1) / 2.0;
  const auto centre = frame.to_sky(cx, cy);
  if (!centre) return plan;
  plan.centre_sky = *centre;

  const SkyExtent extent = sky_extent(frame, width, height, *centre);
  plan.diagonal_deg = diagonal_deg(frame, width, height);
  // Dec lines receive both steps because their RA padding uses the RA step.
  const double dec_step = grid_step_deg(extent.dec_max - extent.dec_min, false);
  const double ra_step = grid_step_deg(extent.off_max - extent.off_min, true);
  add_dec_lines(plan, frame, *centre, extent, dec_step, ra_step);
  add_ra_lines(plan, frame, *centre, extent, dec_step, ra_step);
  plan.compass = compass_at(frame, *centre, plan.diagonal_deg);
  return plan;
}

std::vector<CatalogMark> catalog_in_frame(const SkyFrame& frame, const Plan& plan,
                                          const Database& db, size_t limit) {
  std::vector<CatalogMark> marks;
  if (db.band_count() == 0 || limit == 0 || plan.width == 0) return marks;
  const auto bands = db.bands();
  size_t band = 0;
  // Uses the band with the longest star list, the first such band on ties.
  for (size_t b = 1; b < bands.size(); ++b)
    if (bands[b].star_list_len > bands[band].star_list_len) band = b;

  // The cone reaches the farthest corner, and a little beyond for rounding.
  const auto centre = unit_vector(plan.centre_sky[0] * kDegToRad, plan.centre_sky[1] * kDegToRad);
  // The cone radius is the largest angle from the plan's centre to a frame corner that projects,
  // then widened by 2% plus a small constant.
  double radius = 0;
  for (double x : {-0.5, plan.width - 0.5})
    for (double y : {-0.5, plan.height - 0.5})
      if (const auto s = frame.to_sky(x, y))
        radius = std::max(
            radius, angle_between(centre, unit_vector((*s)[0] * kDegToRad, (*s)[1] * kDegToRad)));
  std::vector<uint32_t> ids;
  db.stars_in_cone(band, centre, radius * 1.02 + 1e-5, ids);

  // Brightest first, so projection stops once the limit is reached.
  std::vector<std::pair<int16_t, uint32_t>> order;
  order.reserve(ids.size());
  for (uint32_t id : ids) order.push_back({db.star_at(id).mag, id});
  // Pairs sort by magnitude and then by id. A smaller magnitude is brighter, so the limit keeps
  // the brightest stars that land in the frame.
  std::ranges::sort(order);
  for (const auto& [mag, id] : order) {
    const Vec2 radec = star_radec(db.star_at(id));
    const double ra = radec[0] / kDegToRad, dec = radec[1] / kDegToRad;
    const auto p = frame.to_pixel(ra, dec);
    if (!p || !inside(*p, plan.width, plan.height)) continue;
    marks.push_back({(*p)[0], (*p)[1], ra, dec, mag});
    if (marks.size() == limit) break;
  }
  return marks;
}

std::vector<NameMark> names_in_frame(const SkyFrame& frame, const Plan& plan,
                                     std::span<const SkyName> names, const PlanOptions& options) {
  // Deep-sky objects without a magnitude are ranked by size: a 5′ object
  // counts as magnitude 12, each factor of ten in size as 2.5 magnitudes.
  auto rank = [](const SkyName& n) {
    // Example: a 50′ object without a magnitude ranks as 12 - 2.5 × log10(10) = 9.5, and a 0.5′
    // one ranks as 14.5. Without a size it ranks 20.
    if (n.kind == NameKind::Star || n.mag < 90) return n.mag;
    if (n.major_arcmin > 0) return 12 - 2.5 * std::log10(n.major_arcmin / 5);
    return 20.0;
  };
  std::vector<const SkyName*> stars, deep;
  for (const SkyName& n : names) {
    const auto p = frame.to_pixel(n.ra_deg, n.dec_deg);
    if (!p || !inside(*p, plan.width, plan.height)) continue;
    (n.kind == NameKind::Star ? stars : deep).push_back(&n);
  }
  std::ranges::stable_sort(stars, {}, [&](const SkyName* n) { return rank(*n); });
  std::ranges::stable_sort(deep, [&](const SkyName* a, const SkyName* b) {
    // Messier objects come first, then by rank. A stable sort keeps catalogue order among equal
    // ranks.
    if (a->messier != b->messier) return a->messier;
    return rank(*a) < rank(*b);
  });
  // Truncation happens after sorting, so the option counts keep the best-ranked names. Stars come
  // first in the output, then deep-sky objects.
  if (stars.size() > options.star_names) stars.resize(options.star_names);
  if (deep.size() > options.deep_sky_names) deep.resize(options.deep_sky_names);

  std::vector<NameMark> marks;
  for (const auto* list : {&stars, &deep}) {
    for (const SkyName* n : *list) {
      // The same projection already succeeded in the filter above, which is why the result is
      // dereferenced without a test.
      const auto p = frame.to_pixel(n->ra_deg, n->dec_deg);
      NameMark mark{*n, (*p)[0], (*p)[1], {}};
      if (n->kind == NameKind::DeepSky && n->major_arcmin > 0) {
        // The extent as an ellipse on the sky, major axis at the position
        // angle (north through east), projected point by point.
        const double a = n->major_arcmin / 120 * kDegToRad;
        const double b =
            (n->minor_arcmin > 0 ? n->minor_arcmin : n->major_arcmin) / 120 * kDegToRad;
        const double pa = n->pa_deg * kDegToRad;
        const Vec2 tangent{n->ra_deg * kDegToRad, n->dec_deg * kDegToRad};
        constexpr int kPoints = 48;
        for (int i = 0; i < kPoints; ++i) {
          const double t = 2 * std::numbers::pi * i / kPoints;
          const double along = a * std::cos(t), across = b * std::sin(t);
          // xi points east and eta points north on the tangent plane. At t = 0 the point lies at
          // the position angle: pa = 0 points north, and pa = 90° points east.
          const double xi = along * std::sin(pa) + across * std::cos(pa);
          const double eta = along * std::cos(pa) - across * std::sin(pa);
          const Vec2 s = deproject(tangent, xi, eta);
          if (const auto q = frame.to_pixel(s[0] / kDegToRad, s[1] / kDegToRad))
            mark.outline.push_back(*q);
        }
        // The outline is all or nothing: if any of the 48 points fails to project, no outline is
        // drawn.
        if (mark.outline.size() != kPoints) mark.outline.clear();
      }
      marks.push_back(std::move(mark));
    }
  }
  return marks;
}

}  // namespace kestrune::tools::annotate
