// skygen.cpp — the star count model and the patch-by-patch generator.
#include "tools/skygen.hpp"

#include <healpix_cxx/healpix_base.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <numbers>

#include "core/wcs.hpp"
#include "tools/random.hpp"
#include "tools/text_io.hpp"

namespace kestrune::tools {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kSkyDeg2 = 4.0 * kPi / (kDegToRad * kDegToRad);

// log10 of the stars per square degree brighter than m = 6, 7, ..., 21 over
// the whole sky (whole-sky totals from 5,000 at m = 6 to 1.5 billion at 21).
constexpr double kFirstMag = 6.0;
constexpr std::array kLogCount{-0.92, -0.44, 0.01, 0.46, 0.89, 1.32, 1.75, 2.14,
                               2.53,  2.89,  3.24, 3.56, 3.85, 4.11, 4.35, 4.56};
// Star density at the galactic poles over the sky average, at the same magnitudes.
constexpr std::array kPoleRatio{0.3,  0.3,  0.3,  0.3,   0.3,  0.26,  0.22, 0.19,
                                0.16, 0.14, 0.12, 0.105, 0.09, 0.075, 0.06, 0.05};
constexpr double kDiskScaleDeg = 12.0;  // e-folding latitude of the Milky Way's excess
// Patches of depth 7 are 0.46 degrees across.
constexpr int kPatchDepth = 7;
constexpr int kSourceIdDepth = 12;  // Gaia's source_id carries this HEALPix cell
constexpr double kBinMag = 0.5;
// North galactic pole (J2000).
constexpr double kPoleRa = 192.85948, kPoleDec = 27.12825;

double table(const auto& values, double mag) {
  const double x = std::clamp(mag - kFirstMag, 0.0, static_cast<double>(values.size() - 1));
  const size_t i = std::min(static_cast<size_t>(x), values.size() - 2);
  const double f = x - static_cast<double>(i);
  return values[i] * (1 - f) + values[i + 1] * f;
}

// Sky average of exp(-|b| / h), h in radians.
double disk_average(double h) { return h * (h * std::exp(-kPi / (2 * h)) + 1) / (h * h + 1); }

double log_count(double mag) {
  if (mag >= kFirstMag) return table(kLogCount, mag);
  // Brighter than the table: its first slope continued.
  return kLogCount[0] + (mag - kFirstMag) * (kLogCount[1] - kLogCount[0]);
}

uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A smooth random field of order one over the sphere: a few plane waves of
// wavelengths between 3 and 15 degrees.
class Modulation {
 public:
  Modulation(uint64_t seed, double amplitude) : amplitude_(amplitude) {
    Rng rng(mix(seed ^ 0x6d6f64756c617465ULL));
    for (auto& w : waves_) {
      std::array<double, 3> dir{rng.normal(), rng.normal(), rng.normal()};
      const double len = std::hypot(dir[0], dir[1], dir[2]);
      const double k = 2 * kPi / (rng.uniform(3.0, 15.0) * kDegToRad);
      for (size_t a = 0; a < 3; ++a) w.k[a] = dir[a] / len * k;
      w.phase = rng.uniform(0, 2 * kPi);
    }
  }
  double at(const vec3& v) const {
    double sum = 0;
    for (const auto& w : waves_)
      sum += std::sin(w.k[0] * v.x + w.k[1] * v.y + w.k[2] * v.z + w.phase);
    return 1.0 + amplitude_ * std::tanh(sum / std::sqrt(waves_.size() / 2.0));
  }

 private:
  struct Wave {
    std::array<double, 3> k;
    double phase;
  };
  std::array<Wave, 8> waves_{};
  double amplitude_;
};

// Proper motion spread, mas/yr per component: bright stars are nearer.
double motion_sigma(double mag) { return 3.0 + 25.0 * std::pow(10.0, -0.2 * (mag - 8.0)); }

void draw_motion(Rng& rng, double mag, SkyStar& s) {
  // One star in two hundred moves fast (a nearby dwarf).
  const double sigma = rng.chance(0.005) ? 150.0 : motion_sigma(mag);
  s.pmra = static_cast<float>(sigma * rng.normal());
  s.pmdec = static_cast<float>(sigma * rng.normal());
  s.has_motion = true;
}

// A direction uniform within `radius` of `centre`.
vec3 in_cap(Rng& rng, const vec3& centre, double radius) {
  const double z = 1 - rng.uniform() * (1 - std::cos(radius));
  const double r = std::sqrt(std::max(0.0, 1 - z * z));
  const double phi = 2 * kPi * rng.uniform();
  // An orthonormal frame around the centre.
  vec3 a = std::abs(centre.z) < 0.9 ? vec3(0, 0, 1) : vec3(1, 0, 0);
  vec3 e1 = crossprod(a, centre);
  e1.Normalize();
  const vec3 e2 = crossprod(centre, e1);
  return centre * z + e1 * (r * std::cos(phi)) + e2 * (r * std::sin(phi));
}

CatalogStar to_star(const vec3& v, float mag) {
  const double ra = wrap_degrees_below_360(std::atan2(v.y, v.x) / kDegToRad);
  return {ra, std::atan2(v.z, std::hypot(v.x, v.y)) / kDegToRad, mag};
}

void append_number(std::string& out, double v, int decimals) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  out.append(buf, r.ptr);
}

}  // namespace

double galactic_latitude(double ra_deg, double dec_deg) {
  const double s = std::sin(dec_deg * kDegToRad) * std::sin(kPoleDec * kDegToRad) +
                   std::cos(dec_deg * kDegToRad) * std::cos(kPoleDec * kDegToRad) *
                       std::cos((ra_deg - kPoleRa) * kDegToRad);
  return std::asin(std::clamp(s, -1.0, 1.0)) / kDegToRad;
}

double model_star_density(double mag, double b_deg) {
  const double r = table(kPoleRatio, mag);
  const double h = kDiskScaleDeg * kDegToRad;
  const double c = (1 / r - 1) / disk_average(h);
  const double profile = r * (1 + c * std::exp(-std::abs(b_deg) * kDegToRad / h));
  return std::pow(10.0, log_count(mag)) * profile;
}

namespace {

using Grid = T_Healpix_Base<int64_t>;
// Bright stars as (patch, index into the bright list), sorted.
using PatchEntry = std::pair<int64_t, uint32_t>;

// The region as a test on directions: a cap around its centre, or every direction.
struct RegionCap {
  bool whole_sky;
  Vec3 centre;
  double cos_radius;

  explicit RegionCap(const SkyRegion& region)
      : whole_sky(region.radius_deg >= 180.0),
        centre(unit_vector(region.ra_deg * kDegToRad, region.dec_deg * kDegToRad)),
        cos_radius(std::cos(std::min(region.radius_deg, 180.0) * kDegToRad)) {}
  bool contains(const vec3& v) const {
    return whole_sky || v.x * centre[0] + v.y * centre[1] + v.z * centre[2] >= cos_radius;
  }
};

// The patches that touch the region, every one for the whole sky.
std::vector<int64_t> covering_patches(const Grid& grid, const SkyRegion& region,
                                      const RegionCap& cap) {
  std::vector<int64_t> patches;
  if (cap.whole_sky) {
    patches.resize(static_cast<size_t>(grid.Npix()));
    for (size_t i = 0; i < patches.size(); ++i) patches[i] = static_cast<int64_t>(i);
  } else {
    rangeset<int64_t> cover;
    grid.query_disc_inclusive(pointing(vec3(cap.centre[0], cap.centre[1], cap.centre[2])),
                              region.radius_deg * kDegToRad, cover, 4);
    for (size_t r = 0; r < cover.nranges(); ++r)
      for (int64_t p = cover.ivbegin(r); p < cover.ivend(r); ++p) patches.push_back(p);
  }
  return patches;
}

// The real stars by patch, those of the region only.
std::vector<PatchEntry> bright_by_patch(const Grid& grid, std::span<const CatalogStar> bright,
                                        const RegionCap& cap) {
  std::vector<PatchEntry> by_patch;
  for (uint32_t i = 0; i < bright.size(); ++i) {
    const auto u = unit_vector(bright[i].ra_deg * kDegToRad, bright[i].dec_deg * kDegToRad);
    const vec3 v(u[0], u[1], u[2]);
    if (cap.contains(v)) by_patch.push_back({grid.vec2pix(v), i});
  }
  std::ranges::sort(by_patch);
  return by_patch;
}

// One patch as it is drawn: its own stream, its middle and the model's scale
// there, its real stars and the serial of the next source_id.
struct PatchDraw {
  int64_t patch;
  Rng rng;
  vec3 middle;
  double b;              // galactic latitude of the middle, degrees
  double density_scale;  // the modulation there times the patch's area
  std::span<const PatchEntry> real;
  uint64_t serial = 0;
};

// The region's sky, drawn patch by patch.
class SkyGenerator {
 public:
  SkyGenerator(const SkygenOptions& options, std::span<const CatalogStar> bright)
      : options_(options),
        bright_(bright),
        grid_(kPatchDepth, NEST),
        id_grid_(kSourceIdDepth, NEST),
        patch_deg2_(kSkyDeg2 / static_cast<double>(grid_.Npix())),
        patch_radius_(grid_.max_pixrad()),
        cap_(options.region),
        patches_(covering_patches(grid_, options.region, cap_)),
        by_patch_(bright_by_patch(grid_, bright, cap_)),
        modulation_(options.seed, options.clustering) {}

  const std::vector<int64_t>& patches() const { return patches_; }

  // The patch's stars into `stars` in source_id order; returns how many are real.
  size_t generate(int64_t patch, std::vector<SkyStar>& stars) const {
    PatchDraw draw{patch,
                   Rng(mix(options_.seed * 0x9e3779b97f4a7c15ULL + static_cast<uint64_t>(patch))),
                   grid_.pix2vec(patch),
                   0,
                   0,
                   {}};
    const CatalogStar mid = to_star(draw.middle, 0);
    draw.b = galactic_latitude(mid.ra_deg, mid.dec_deg);
    draw.density_scale = modulation_.at(draw.middle) * patch_deg2_;
    auto first = std::ranges::lower_bound(by_patch_, std::pair{patch, uint32_t{0}});
    auto last = first;
    while (last != by_patch_.end() && last->first == patch) ++last;
    draw.real = std::span<const PatchEntry>(first, last);

    stars.clear();
    add_real_stars(draw, stars);
    const size_t real_stars = stars.size();
    add_synthetic_stars(draw, stars);
    std::ranges::sort(stars, {}, &SkyStar::source_id);
    return real_stars;
  }

 private:
  uint64_t source_id(PatchDraw& draw, const vec3& v) const {
    return (static_cast<uint64_t>(id_grid_.vec2pix(v)) << 35) | draw.serial++;
  }

  void add_real_stars(PatchDraw& draw, std::vector<SkyStar>& stars) const {
    for (const PatchEntry& e : draw.real) {
      const CatalogStar& c = bright_[e.second];
      if (!(c.mag <= options_.mag_limit)) continue;
      SkyStar s{0, c.ra_deg, c.dec_deg, c.mag, 0, 0, false, true, true};
      const auto u = unit_vector(c.ra_deg * kDegToRad, c.dec_deg * kDegToRad);
      s.source_id = source_id(draw, vec3(u[0], u[1], u[2]));
      draw_motion(draw.rng, c.mag, s);
      stars.push_back(s);
    }
  }

  // Synthetic stars fill each half-magnitude bin up to the model's count.
  void add_synthetic_stars(PatchDraw& draw, std::vector<SkyStar>& stars) const {
    Rng& rng = draw.rng;
    for (double m0 = options_.fill_from_mag; m0 < options_.mag_limit; m0 += kBinMag) {
      const double m1 = std::min(m0 + kBinMag, options_.mag_limit);
      const double expected =
          (model_star_density(m1, draw.b) - model_star_density(m0, draw.b)) * draw.density_scale;
      const auto real = std::ranges::count_if(draw.real, [&](const PatchEntry& e) {
        return bright_[e.second].mag >= m0 && bright_[e.second].mag < m1;
      });
      const uint64_t count = rng.count(expected - static_cast<double>(real));
      // Magnitudes follow the local slope of the counts within the bin.
      const double slope = (log_count(m1) - log_count(m0)) / (m1 - m0);
      const double span = std::pow(10.0, slope * (m1 - m0)) - 1;
      for (uint64_t k = 0; k < count; ++k) {
        vec3 v;
        do v = in_cap(rng, draw.middle, patch_radius_);
        while (grid_.vec2pix(v) != draw.patch);
        const double mag = m0 + std::log10(1 + rng.uniform() * span) / slope;
        const CatalogStar c = to_star(v, static_cast<float>(mag));
        SkyStar s{source_id(draw, v), c.ra_deg, c.dec_deg, c.mag, 0, 0, false, true, false};
        draw_motion(rng, mag, s);
        if (mag > 15.0 && rng.chance(options_.no_motion_fraction)) s.has_motion = false;
        if (rng.chance(options_.no_magnitude_fraction)) s.has_magnitude = false;
        if (cap_.contains(v)) stars.push_back(s);
      }
    }
  }

  const SkygenOptions& options_;
  std::span<const CatalogStar> bright_;
  const Grid grid_;
  const Grid id_grid_;
  const double patch_deg2_;
  const double patch_radius_;
  const RegionCap cap_;
  const std::vector<int64_t> patches_;
  const std::vector<PatchEntry> by_patch_;
  const Modulation modulation_;
};

}  // namespace

SkygenStats generate_sky(const SkygenOptions& options, std::span<const CatalogStar> bright,
                         const std::function<void(std::span<const SkyStar>)>& sink,
                         const std::function<void(double)>& progress) {
  const SkyGenerator sky(options, bright);
  const std::vector<int64_t>& patches = sky.patches();
  SkygenStats stats;
  std::vector<SkyStar> stars;
  for (size_t n = 0; n < patches.size(); ++n) {
    if (progress && (n & 0x3FF) == 0) progress(static_cast<double>(n) / patches.size());
    const size_t real_stars = sky.generate(patches[n], stars);
    stats.real += real_stars;
    stats.synthetic += stars.size() - real_stars;
    ++stats.patches;
    if (!stars.empty()) sink(stars);
  }
  if (progress) progress(1.0);
  return stats;
}

std::string gaia_csv_header() { return "source_id,ra,dec,phot_g_mean_mag,pmra,pmdec,ref_epoch\n"; }

void append_gaia_row(std::string& out, const SkyStar& star, double ref_epoch) {
  CatalogStar at{star.ra_deg, star.dec_deg, star.mag};
  if (star.has_motion) at = propagate(at, star.pmra, star.pmdec, ref_epoch - 2000.0);
  char id[24];
  out.append(id, std::to_chars(id, id + sizeof id, star.source_id).ptr);
  out += ',';
  append_number(out, at.ra_deg, 10);
  out += ',';
  append_number(out, at.dec_deg, 10);
  out += ',';
  if (star.has_magnitude) append_number(out, star.mag, 4);
  out += ',';
  if (star.has_motion) {
    append_number(out, star.pmra, 3);
    out += ',';
    append_number(out, star.pmdec, 3);
  } else {
    out += ',';
  }
  out += ',';
  append_number(out, ref_epoch, 1);
  out += '\n';
}

std::expected<SkygenStats, std::string> write_sky(const std::string& path, int gzip_level,
                                                  const SkygenOptions& options,
                                                  std::span<const CatalogStar> bright,
                                                  const std::function<void(double)>& progress) {
  auto writer = TextWriter::open(path, gzip_level);
  if (!writer) return std::unexpected(writer.error());
  writer->write(gaia_csv_header());
  std::string text;
  const auto stats = generate_sky(
      options, bright,
      [&](std::span<const SkyStar> stars) {
        text.clear();
        for (const SkyStar& s : stars) append_gaia_row(text, s, options.ref_epoch);
        writer->write(text);
      },
      progress);
  if (auto closed = writer->close(); !closed) return std::unexpected(closed.error());
  return stats;
}

}  // namespace kestrune::tools
