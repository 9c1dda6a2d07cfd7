// ladder_bench — which attempt solves an image, for bench/realsky and for
// weighing the rungs of the ladder.
//
//   ladder_bench solve <image>...   one JSON line per image: what the solver
//                                   entry does, and which rung solved it
//   ladder_bench each <image>...    one JSON line per image: the first search
//                                   alone, then every rung on its own
//
// Both read the database named by KESTRUNE_DB and use the front end's
// parameters. "each" runs every rung with the full search limit whatever the
// others did, so that what a rung adds can be read off independently of its
// place in the ladder.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "cli/clock.hpp"
#include "cli/image_access.hpp"
#include "core/db.hpp"
#include "core/ladder.hpp"
#include "core/pattern.hpp"
#include "core/solve.hpp"
#include "core/solve_image.hpp"

namespace {

using namespace kestrune;
using Json = nlohmann::json;

// stats_of supplies quads and solve_ms for both outcomes. A Solution adds position, field size,
// log10 of the false-alarm value, stars_used as "pairs" and the band. A NotSolved adds the reason
// and its own stars_used.
Json describe(const SolveResult& r) {
  Json out;
  const SolveStats& stats = stats_of(r);
  out["quads"] = stats.quads_tried;
  out["solve_ms"] = stats.solve_ms;
  if (const auto* s = std::get_if<Solution>(&r)) {
    out["solved"] = true;
    out["ra"] = s->ra_deg;
    out["dec"] = s->dec_deg;
    out["fov_w"] = s->fov_w_deg;
    out["fov_h"] = s->fov_h_deg;
    out["log10_fa"] = std::log10(s->false_alarm);
    out["pairs"] = stats.stars_used;
    out["band"] = s->band;
  } else {
    const auto& n = std::get<NotSolved>(r);
    out["solved"] = false;
    out["reason"] = to_string(n.reason);
    out["stars"] = n.stats.stars_used;
  }
  return out;
}

// Every setup failure returns 2. The cone, patterns and probe modes read positional arguments
// rather than images and return before the per-image loop. Any mode not named below falls through
// to the "each" behaviour.
int run(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: ladder_bench solve|each <image>...\n", stderr);
    return 2;
  }
  const std::string mode = argv[1];
  const char* env = std::getenv("KESTRUNE_DB");
  if (!env) {
    std::fputs("KESTRUNE_DB is not set\n", stderr);
    return 2;
  }
  auto mapped = cli::map_file(env);
  if (!mapped) {
    std::fprintf(stderr, "%s\n", mapped.error().text().c_str());
    return 2;
  }
  // The database is loaded with both flags off, as in the plain load benchmark.
  auto db = Database::load(mapped->bytes(), false, false);
  if (!db) {
    std::fprintf(stderr, "loading database: %s\n", db.error().message().c_str());
    return 2;
  }
  if (mode == "cone") {
    // cone <ra_deg> <dec_deg> <radius_deg> [band]: the band's stars there.
    if (argc < 5) return 2;
    // Degrees are converted to radians by dividing by kRadToDeg. The band defaults to 0.
    const double ra = std::atof(argv[2]) / kRadToDeg, dec = std::atof(argv[3]) / kRadToDeg;
    const size_t band = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 0;
    std::vector<uint32_t> ids;
    // The cone centre is the unit vector of (ra, dec).
    db->stars_in_cone(band,
                      {std::cos(dec) * std::cos(ra), std::cos(dec) * std::sin(ra), std::sin(dec)},
                      std::atof(argv[4]) / kRadToDeg, ids);
    Json stars = Json::array();
    for (uint32_t id : ids) {
      const StarRecord s = db->star_at(id);
      // star_radec returns radians, which are converted back to degrees for output.
      const Vec2 p = star_radec(s);
      stars.push_back({p[0] * kRadToDeg, p[1] * kRadToDeg, s.mag});
    }
    std::printf("%s\n", stars.dump().c_str());
    return 0;
  }
  if (mode == "patterns") {
    // patterns <ra_deg> <dec_deg> <radius_deg>: stored patterns wholly in the cone.
    if (argc < 5) return 2;
    const double ra = std::atof(argv[2]) / kRadToDeg, dec = std::atof(argv[3]) / kRadToDeg;
    const double c[3] = {std::cos(dec) * std::cos(ra), std::cos(dec) * std::sin(ra), std::sin(dec)};
    // A star is inside when its unit vector's dot product with the centre is at least cos(radius),
    // that is, when its angular distance is at most the radius.
    const double cos_r = std::cos(std::atof(argv[4]) / kRadToDeg);
    auto inside = [&](uint32_t id) {
      const StarRecord s = db->star_at(id);
      return s.x * c[0] + s.y * c[1] + s.z * c[2] >= cos_r;
    };
    Json list = Json::array();
    // This scans every stored pattern in the database. A pattern is kept only if all four of its
    // stars pass the test.
    for (const PatternRecord& p : db->patterns()) {
      if (!(inside(p.star_ids[0]) && inside(p.star_ids[1]) && inside(p.star_ids[2]) &&
            inside(p.star_ids[3])))
        continue;
      Json stars = Json::array();
      for (uint32_t id : p.star_ids) {
        const Vec2 q = star_radec(db->star_at(id));
        stars.push_back({q[0] * kRadToDeg, q[1] * kRadToDeg, db->star_at(id).mag});
      }
      list.push_back({{"band", p.band}, {"stars", stars}});
    }
    std::printf("%s\n", list.dump().c_str());
    return 0;
  }
  if (mode == "probe") {
    // probe <image> <ra> <dec> <binning> <k_sigma> <radius_px> <quad_stars> <keep>: every hit
    // among the quads whose fit puts the centre within 2% of the frame of (ra, dec): the best
    // verification it reaches.
    if (argc < 10) return 2;
    auto plane = cli::load_image(argv[2]);
    if (!plane) return 2;
    const double ra0 = std::atof(argv[3]), dec0 = std::atof(argv[4]);
    ExtractParams ep = kFrontEndExtractParams;
    ep.k_sigma = static_cast<float>(std::atof(argv[6]));
    // The ones digit is the binning. binning % 100 ≥ 10 turns on plateau cores, and ≥ 100 turns on
    // full flux. For example, 112 → binning 2 with both on, and 102 → binning 2 with full flux
    // only.
    const int binning = std::atoi(argv[5]);  // + 10: plateau cores, + 100: full flux
    // At most 200 stars are extracted. Only the first "keep" of them are used.
    auto e = extract_stars(
        plane->samples, plane->width, plane->height, ep, 200,
        ExtractOptions{static_cast<uint32_t>(binning % 10), binning % 100 >= 10, binning >= 100});
    if (!e) return 2;
    SolveParams sp = kFrontEndSolveParams;
    sp.match_radius_px = std::atof(argv[7]);
    const uint32_t nq = static_cast<uint32_t>(std::atoi(argv[8]));
    std::vector<ImageStar> stars = e->stars;
    stars.resize(std::min<size_t>(stars.size(), std::atoi(argv[9])));
    // [pad]: the frame padded by this fraction on every side, as the padded rung searches it.
    const double pad = argc > 10 ? std::atof(argv[10]) : 0;
    // Padding shifts every star by floor(pad × size) and widens the frame by twice that. For
    // example, pad 0.25 on a 1000-pixel width → offset 250 and frame 1500.
    const double px = std::floor(pad * plane->width), py = std::floor(pad * plane->height);
    for (ImageStar& s : stars) s.x += px, s.y += py;
    Ctx ctx(*db, sp, stars, static_cast<uint32_t>(plane->width + 2 * px),
            static_cast<uint32_t>(plane->height + 2 * py));
    // The quad source is limited to the first nq stars, or fewer if fewer were kept.
    QuadSequence seq(std::min<uint32_t>(nq, ctx.stars.size()));
    std::array<uint32_t, 4> quad;
    Json best = nullptr;
    double best_fa = 1e300;
    int true_hits = 0, gated = 0;
    while (seq.next(quad)) {
      std::array<Vec2, 4> pts;
      for (int q = 0; q < 4; ++q) pts[q] = {ctx.stars[quad[q]].x, ctx.stars[quad[q]].y};
      const auto image = pattern::image_pattern(pts);
      // Any quad whose image pattern cannot be built is skipped.
      if (!image) continue;
      pattern::lookup(*db, *image, quad, ctx.diag, [&](const pattern::PatternHit& hit) {
        std::array<Vec2, 4> img, sky;
        // Summing the four catalogue unit vectors gives their mean direction, which the fit takes
        // as its reference.
        double sx = 0, sy = 0, sz = 0;
        for (int q = 0; q < 4; ++q) {
          const StarRecord s = db->star_at(hit.catalogue_stars[q]);
          sky[q] = star_radec(s);
          sx += s.x, sy += s.y, sz += s.z;
          img[q] = {ctx.stars[hit.image_stars[q]].x, ctx.stars[hit.image_stars[q]].y};
        }
        const auto fit = wcs::fit_wcs(img, sky, ctx.centre, direction_radec(sx, sy, sz));
        if (!fit) return false;
        const Vec2 c = fit->first.pixel_to_sky(ctx.centre[0], ctx.centre[1]);
        // This is the angular distance in degrees from the fitted frame centre to (ra, dec), by
        // the spherical law of cosines. Clamping at 1 keeps acos defined when rounding pushes the
        // value past 1.
        const double d = std::acos(std::min(1.0, std::sin(c[1]) * std::sin(dec0 / kRadToDeg) +
                                                     std::cos(c[1]) * std::cos(dec0 / kRadToDeg) *
                                                         std::cos(c[0] - ra0 / kRadToDeg))) *
                         kRadToDeg;
        // The square root of |det CD| is the fitted scale per pixel, converted to degrees.
        const double scale = std::sqrt(std::abs(fit->first.cd[0] * fit->first.cd[3] -
                                                fit->first.cd[1] * fit->first.cd[2])) *
                             kRadToDeg;
        // A hit is rejected if its centre is farther than 0.03 × scale × ctx.diag.
        if (d > 0.03 * scale * ctx.diag) return false;
        ++true_hits;
        // The RMS gate is only counted. Verification still runs for every hit that passed the
        // centre test.
        const bool rms_ok = fit->second <= 0.01 * image->longest;
        gated += rms_ok;
        const auto [ok, log_fa] =
            ctx.verify(fit->first, hit.band, hit.image_stars, hit.catalogue_stars);
        // ctx.img_pts is read after verify. Subtracting the quad's own four stars gives k.
        const size_t k = ctx.img_pts.size() - 4;
        // The hit with the lowest log_fa is kept. That value is converted from natural log to
        // log10 for output.
        if (log_fa < best_fa) {
          best_fa = log_fa;
          best = {{"log10_fa", log_fa / std::log(10.0)},
                  {"rms", fit->second},
                  {"rms_max", 0.01 * image->longest},
                  {"field", ctx.field.size()},
                  {"k", k},
                  {"band", hit.band},
                  {"quad", {quad[0], quad[1], quad[2], quad[3]}}};
        }
        return false;
      });
    }
    // best stays null when no quad landed near the given centre.
    Json out{{"image", argv[2]}, {"true_hits", true_hits}, {"rms_ok", gated}, {"best", best}};
    std::printf("%s\n", out.dump().c_str());
    return 0;
  }
  // Each image yields one JSON line, including images that fail to load.
  for (int a = 2; a < argc; ++a) {
    Json out{{"image", argv[a]}};
    auto plane = cli::load_image(argv[a]);
    if (!plane) {
      out["error"] = plane.error().text();
      std::printf("%s\n", out.dump().c_str());
      continue;
    }
    cli::StdClock clock;
    if (mode.starts_with("ex,")) {
      // ex,<binning>,<plateau cores 0/1>,<full flux 0/1>: the detections.
      unsigned binning = 2, plateau = 0, full = 0;
      // Fields missing from the mode string keep their defaults: binning 2, plateau and full flux
      // off.
      std::sscanf(mode.c_str(), "ex,%u,%u,%u", &binning, &plateau, &full);
      auto e = extract_stars(plane->samples, plane->width, plane->height, kFrontEndExtractParams,
                             kFrontEndSolveParams.max_stars,
                             ExtractOptions{binning, plateau != 0, full != 0});
      if (!e) continue;
      Json stars = Json::array();
      for (const ImageStar& s : e->stars) stars.push_back({s.x, s.y, s.flux});
      out["width"] = plane->width;
      out["height"] = plane->height;
      out["stars"] = stars;
      std::printf("%s\n", out.dump().c_str());
      continue;
    }
    if (mode.starts_with("try,")) {
      // try,key=value,...: one rung of these settings on its own (b binning, pc plateau
      // cores, ff full flux, r radius, pad, n stars, q quad stars).
      Rung rung{.name = "try"};
      // For an item without '=', eq is npos, so eq + 1 wraps to 0. The whole item becomes the key
      // and is also parsed as the value, giving "pc" → 0. Unknown keys are ignored.
      std::string settings = mode.substr(4);
      for (size_t at = 0; at < settings.size();) {
        size_t end = settings.find(',', at);
        if (end == std::string::npos) end = settings.size();
        const std::string item = settings.substr(at, end - at);
        const size_t eq = item.find('=');
        const std::string key = item.substr(0, eq);
        const double v = std::atof(item.substr(eq + 1).c_str());
        if (key == "b") rung.binning = static_cast<uint32_t>(v);
        if (key == "pc") rung.plateau_cores = v != 0;
        if (key == "ff") rung.full_flux = v != 0;
        if (key == "r") rung.match_radius_px = v;
        if (key == "pad") rung.pad = v;
        if (key == "n") rung.stars = static_cast<uint32_t>(v);
        if (key == "q") rung.quad_stars = static_cast<uint32_t>(v);
        // The scan steps past the comma. A trailing comma simply ends the loop.
        at = end + 1;
      }
      const double r0 = clock.now_ms();
      // The single rung runs on its own with three times the front end's time limit.
      LadderOutcome o = climb_ladder(*db, plane->samples, plane->width, plane->height,
                                     kFrontEndExtractParams, kFrontEndSolveParams, {&rung, 1},
                                     kFrontEndSolveParams.time_limit_ms * 3, clock);
      out["result"] = describe(o.result);
      out["ms"] = clock.now_ms() - r0;
      out["width"] = plane->width;
      out["height"] = plane->height;
    } else if (mode == "ladder") {
      // The ladder alone, as the solver entry runs it after a first search that took nothing.
      const double r0 = clock.now_ms();
      // This runs the full ladder with its own deadline and thread count.
      LadderOutcome o =
          climb_ladder(*db, plane->samples, plane->width, plane->height, kFrontEndExtractParams,
                       kFrontEndSolveParams, kLadder, kLadderDeadlineMs, clock, kLadderThreads);
      out["result"] = describe(o.result);
      out["rung"] = o.rung;
      out["ms"] = clock.now_ms() - r0;
    } else if (mode == "solve") {
      const double t0 = clock.now_ms();
      auto solved = solve_image_with_stars(*db, plane->samples, plane->width, plane->height,
                                           kFrontEndExtractParams, kFrontEndSolveParams, clock);
      out["ms"] = clock.now_ms() - t0;
      // When solve_image_with_stars returns nothing, only the time is printed.
      if (solved) {
        out["result"] = describe(solved->result);
        out["attempt"] = solved->attempt;
        // Attempt 0 is the first search. Attempt n ≥ 1 names kLadder[n − 1].
        out["rung"] = solved->attempt == 0 ? "first search" : kLadder[solved->attempt - 1].name;
      }
    } else {
      // The first search uses the front end's extraction and crop search. Then every rung runs
      // alone, each with a fresh timer and the same three-times limit.
      const double t0 = clock.now_ms();
      auto e = extract_stars(plane->samples, plane->width, plane->height, kFrontEndExtractParams,
                             kFrontEndSolveParams.max_stars);
      if (!e) continue;
      SolveResult first =
          solve_with_crops(*db, e->stars, plane->width, plane->height, kFrontEndSolveParams, clock);
      out["first"] = describe(first);
      out["first"]["ms"] = clock.now_ms() - t0;
      Json rungs = Json::array();
      for (const Rung& rung : kLadder) {
        const double r0 = clock.now_ms();
        LadderOutcome o = climb_ladder(*db, plane->samples, plane->width, plane->height,
                                       kFrontEndExtractParams, kFrontEndSolveParams, {&rung, 1},
                                       kFrontEndSolveParams.time_limit_ms * 3, clock);
        Json d = describe(o.result);
        d["name"] = rung.name;
        d["ms"] = clock.now_ms() - r0;
        rungs.push_back(d);
      }
      out["rungs"] = rungs;
    }
    std::printf("%s\n", out.dump().c_str());
    // Flushing after every line lets a caller read results while later images are still being
    // solved.
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
