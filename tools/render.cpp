// render.cpp — drawing star fields (PSF, sky, noise, defects), writing them in
// every output format, the truth record and the random fields of a batch.
#include "tools/render.hpp"

#include <fitsio.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <type_traits>

#include "cli/platform.hpp"
#include "tools/db_writer.hpp"
#include "tools/random.hpp"

namespace kestrune::tools {
namespace {

constexpr double kPi = std::numbers::pi;
// Ratio of a Gaussian's FWHM to its sigma; dividing an FWHM by it gives the sigma that Psf and
// add_trail work with.
constexpr double kFwhmPerSigma = 2.3548200450309493;
// A stamp reaches out to where a star adds less than this to a pixel.
constexpr double kStampFloorAdu = 0.01;
// Upper bound on any stamp's half-width in pixels. selection_radius also pads the frame by this
// much, so stars just outside the edge can still light it.
constexpr int kMaxStampRadius = 300;

// Seed of field `index` in a batch. Adding 1 to the index makes even field 0 differ from the batch
// seed itself.
uint64_t mix_seed(uint64_t seed, uint32_t index) {
  return seed ^ (0x9e3779b97f4a7c15ULL * (uint64_t(index) + 1));
}

// Separate streams, so that changing one condition leaves the others alone.
enum Stream : uint64_t { kScatter = 1, kFaint, kNoise, kHot, kTrail, kColour };
// Each condition draws from its own Rng, seeded by the field seed scaled and then offset by the
// stream number. So, for example, drawing more faint stars does not shift the noise values.
Rng stream(uint64_t seed, Stream which) { return Rng(seed * 0x2545f4914f6cdd1dULL + which); }

// The PSF as a quadratic form Q over pixel offsets, normalised to unit volume.
struct Psf {
  // Selects which formula profile and stamp_radius use; the other fields are filled by make_psf to
  // match it.
  PsfShape shape;
  // Inverse covariance (Gaussian) or inverse squared width (Moffat), already rotated to the PSF
  // angle, so profile needs no trigonometry per pixel.
  double qa, qb, qc;  // Q = qa dx^2 + 2 qb dx dy + qc dy^2
  // For a Gaussian 1/(2π·wa·wb), since exp(-Q/2) integrates to 2π·wa·wb. For a Moffat
  // (β-1)/(π·wa·wb), since (1+Q)^-β integrates to π·wa·wb/(β-1).
  double norm;        // peak value per unit flux
  double beta;
  double width_major;  // sigma (Gaussian) or alpha (Moffat) of the major axis
  double fwhm_minor;
  // Samples per axis inside the core, so n² evaluations per core pixel.
  int subsamples;
  double core_radius;  // inside it pixels are supersampled

  // Brightness at offset (dx, dy) from the centre for unit flux; add_star multiplies by the flux.
  double profile(double dx, double dy) const {
    const double q = qa * dx * dx + 2 * qb * dx * dy + qc * dy * dy;
    return shape == PsfShape::Gaussian ? norm * std::exp(-0.5 * q) : norm * std::pow(1 + q, -beta);
  }
  // Radius along the major axis where a star of `flux` falls below the floor.
  int stamp_radius(double flux) const {
    // Peak pixel value over the floor. At or below 1, even the centre adds less than the floor, so
    // a radius of 1 is enough.
    const double ratio = flux * norm / kStampFloorAdu;
    if (ratio <= 1) return 1;
    // Solves flux·norm·profile = floor along the major axis. Gaussian: r = σ·sqrt(2 ln ratio).
    // Moffat: r = α·sqrt(ratio^(1/β) − 1). Example: Gaussian with σ = 1 and flux 1e4 gives norm ≈
    // 0.159, ratio ≈ 1.59e5, ln ≈ 11.98, r ≈ 4.9, so the radius is 6.
    const double r = shape == PsfShape::Gaussian
                         ? width_major * std::sqrt(2 * std::log(ratio))
                         : width_major * std::sqrt(std::pow(ratio, 1 / beta) - 1);
    // One pixel of margin for the sub-pixel centre, then kept within [1, kMaxStampRadius].
    return std::clamp(int(std::ceil(r)) + 1, 1, kMaxStampRadius);
  }
};

// fwhm_px is the geometric mean of the two axes: major = f/sqrt(1−e) and minor = f·sqrt(1−e), so
// their product stays f². Example: e = 0.19 and f = 3 give axis_ratio 0.9, major 3.33 and minor
// 2.7.
Psf make_psf(const RenderSpec& desc) {
  Psf psf{};
  psf.shape = desc.psf;
  psf.beta = desc.moffat_beta;
  const double axis_ratio = std::sqrt(1 - desc.ellipticity);
  const double fwhm_major = desc.fwhm_px / axis_ratio;
  psf.fwhm_minor = desc.fwhm_px * axis_ratio;
  double wa, wb;
  if (desc.psf == PsfShape::Gaussian) {
    wa = fwhm_major / kFwhmPerSigma;
    wb = psf.fwhm_minor / kFwhmPerSigma;
    psf.norm = 1 / (2 * kPi * wa * wb);
  } else {
    // A Moffat's FWHM is 2α·sqrt(2^(1/β) − 1), so dividing by this factor turns each axis' FWHM
    // into α.
    const double per_fwhm = 2 * std::sqrt(std::pow(2.0, 1 / desc.moffat_beta) - 1);
    wa = fwhm_major / per_fwhm;
    wb = psf.fwhm_minor / per_fwhm;
    psf.norm = (desc.moffat_beta - 1) / (kPi * wa * wb);
  }
  psf.width_major = wa;
  const double t = desc.psf_angle_deg * kDegToRad;
  const double c = std::cos(t), s = std::sin(t);
  // Rotates the diagonal form diag(1/wa², 1/wb²) by the PSF angle. At angle 0, qa = 1/wa² and qb =
  // 0, so the major axis lies along +x.
  psf.qa = c * c / (wa * wa) + s * s / (wb * wb);
  psf.qc = s * s / (wa * wa) + c * c / (wb * wb);
  psf.qb = c * s * (1 / (wa * wa) - 1 / (wb * wb));
  // Roughly six sub-samples across the narrow FWHM. Example: fwhm_minor 2 gives 3, and 0.5 gives
  // 12; the result is kept within 3 to 16.
  psf.subsamples = std::clamp(int(std::ceil(6 / psf.fwhm_minor)), 3, 16);
  // Beyond this distance the profile changes little across a pixel, so add_star samples it only at
  // the pixel centre.
  psf.core_radius = 2.5 * fwhm_major + 1.5;
  return psf;
}

// Adds a star, integrated over each pixel's area, to every plane with its weight.
void add_star(std::vector<float>& pixels, uint32_t width, uint32_t height, uint32_t channels,
              const Psf& psf, double x, double y, double flux,
              const std::array<double, 3>& weight) {
  // The stamp box is clipped to the frame. A star far outside leaves x0 > x1 or y0 > y1, and then
  // the loops add nothing.
  const int radius = psf.stamp_radius(flux);
  const int x0 = std::max(0, int(std::floor(x)) - radius);
  const int x1 = std::min(int(width) - 1, int(std::ceil(x)) + radius);
  const int y0 = std::max(0, int(std::floor(y)) - radius);
  const int y1 = std::min(int(height) - 1, int(std::ceil(y)) + radius);
  // Planes are stored one after another: channel c starts at c·plane, and a pixel sits at y·width
  // + x within its plane.
  const size_t plane = size_t(width) * height;
  const int n = psf.subsamples;
  const double step = 1.0 / n;
  const double core2 = psf.core_radius * psf.core_radius;
  for (int py = y0; py <= y1; ++py) {
    const double dy = py - y;
    for (int px = x0; px <= x1; ++px) {
      const double dx = px - x;
      double value;
      // Outside the core, the single centre sample stands in for the pixel integral.
      if (dx * dx + dy * dy > core2) {
        value = psf.profile(dx, dy);
      } else {
        value = 0;
        for (int j = 0; j < n; ++j) {
          // Sub-pixel centres lie at −0.5 + (j+0.5)/n from the pixel centre. For n = 3 that is
          // −1/3, 0 and +1/3.
          const double sy = dy - 0.5 + (j + 0.5) * step;
          for (int i = 0; i < n; ++i) value += psf.profile(dx - 0.5 + (i + 0.5) * step, sy);
        }
        // Multiplying by step² turns the sum of n² samples into their mean, which approximates the
        // integral over the unit pixel area.
        value *= step * step;
      }
      value *= flux;
      const size_t at = size_t(py) * width + px;
      // A mono frame has one plane and uses only weight[0].
      for (uint32_t c = 0; c < channels; ++c) pixels[c * plane + at] += float(value * weight[c]);
    }
  }
}

// A Gaussian line across the frame at a random position and angle.
void add_trail(std::vector<float>& pixels, uint32_t width, uint32_t height, uint32_t channels,
               const RenderSpec& desc, Rng& rng) {
  // A line through a random point in the frame, at an angle in [0, π). A line has no direction, so
  // this half-turn covers every orientation.
  const double cx = rng.uniform(0, width), cy = rng.uniform(0, height);
  const double angle = rng.uniform(0, kPi);
  const double ux = std::cos(angle), uy = std::sin(angle);  // along the trail
  const double sigma = desc.satellite_fwhm_px / kFwhmPerSigma;
  // Beyond 5σ across the line the Gaussian adds next to nothing, so pixels farther out are not
  // visited.
  const double reach = 5 * sigma + 1;
  const size_t plane = size_t(width) * height;
  auto add = [&](int px, int py) {
    if (px < 0 || py < 0 || px >= int(width) || py >= int(height)) return;
    // The cross product of the offset with the unit direction gives the signed perpendicular
    // distance.
    const double d = (px - cx) * uy - (py - cy) * ux;  // distance across the trail
    // Peak satellite_adu on the centre line, falling with the distance across it; the same value
    // goes to every channel.
    const float v = float(desc.satellite_adu * std::exp(-0.5 * d * d / (sigma * sigma)));
    for (uint32_t c = 0; c < channels; ++c) pixels[c * plane + size_t(py) * width + px] += v;
  };
  // Walk the longer axis so every pixel near the line is visited once.
  if (std::abs(ux) >= std::abs(uy)) {
    // Along the walked axis a tilted line needs reach/|ux| pixels on each side to cover the
    // perpendicular reach. Example: with |ux| = 0.8 and reach 6, span is ceil(7.5) = 8.
    const int span = int(std::ceil(reach / std::abs(ux)));
    for (int px = 0; px < int(width); ++px) {
      // The line's row at this column; every pixel in ±span around it is passed to add, which
      // drops those outside the frame.
      const int yc = int(std::lround(cy + (px - cx) * uy / ux));
      for (int py = yc - span; py <= yc + span; ++py) add(px, py);
    }
  } else {
    const int span = int(std::ceil(reach / std::abs(uy)));
    for (int py = 0; py < int(height); ++py) {
      const int xc = int(std::lround(cx + (py - cy) * ux / uy));
      for (int px = xc - span; px <= xc + span; ++px) add(px, py);
    }
  }
}

// Weights for the red, green and blue planes. A mono frame draws nothing from the colour stream,
// so its draws never depend on colour.
std::array<double, 3> colour_weights(uint32_t channels, Rng& rng) {
  if (channels == 1) return {1, 1, 1};
  // Example: an index of 0.5 gives weights {1.4, 1, 0.6}, a redder star; weights never fall below
  // 0.2.
  const double index = 0.35 * rng.normal();  // colour index about the mean star
  return {std::max(0.2, 1 + 0.8 * index), 1.0, std::max(0.2, 1 - 0.8 * index)};
}

// Returns an empty string when the spec is usable, else the first problem found. The negated
// comparisons also reject NaN.
std::string check_spec(const RenderSpec& s) {
  if (s.width == 0 || s.height == 0) return "image size must be positive";
  // The product is taken in 64 bits, so sizes such as 70000 × 70000 cannot wrap before the
  // comparison.
  if (uint64_t(s.width) * s.height > 400'000'000ULL) return "image larger than 400 megapixels";
  if (s.channels != 1 && s.channels != 3) return "channels must be 1 or 3";
  if (!(s.scale_arcsec > 0) || !std::isfinite(s.scale_arcsec))
    return "pixel scale must be positive";
  if (!(s.fwhm_px > 0.3) || s.fwhm_px > 100) return "FWHM must be between 0.3 and 100 pixels";
  if (!(s.ellipticity >= 0 && s.ellipticity <= 0.9)) return "ellipticity must be in [0, 0.9]";
  if (s.psf == PsfShape::Moffat && !(s.moffat_beta > 1.1)) return "Moffat beta must exceed 1.1";
  if (!(s.dec_deg >= -90 && s.dec_deg <= 90) || !std::isfinite(s.ra_deg))
    return "centre must have a finite RA and Dec within [-90, 90]";
  if (!(s.gain > 0)) return "gain must be positive";
  if (!(s.full_well > 0)) return "full well must be positive";
  if (!(s.sky_level >= 0) || !(s.read_noise_e >= 0))
    return "sky and read noise must not be negative";
  if (!(s.faint_per_catalogue_star >= 0 && s.faint_per_catalogue_star <= 1000))
    return "faint stars per catalogue star must be in [0, 1000]";
  // Half the frame diagonal in degrees; beyond 60° the tangent projection stretches too far from
  // its centre.
  const double half_diag_deg =
      0.5 * std::hypot(double(s.width), double(s.height)) * s.scale_arcsec / 3600;
  if (half_diag_deg > 60)
    return "field too wide for a tangent projection (over 120 degrees across)";
  return {};
}

}  // namespace

double scale_for_diagonal(double diagonal_deg, uint32_t width, uint32_t height) {
  return diagonal_deg * 3600 / std::hypot(double(width), double(height));
}

Wcs true_wcs(const RenderSpec& desc) {
  Wcs wcs;
  // Pixel scale in radians, since the Wcs keeps its CD matrix and CRVAL in radians.
  const double s = desc.scale_arcsec / 3600 * kDegToRad;
  // Normal parity has x running opposite to RA, hence the negative first axis; flipped frames
  // mirror it.
  const double cdelt1 = desc.flipped ? s : -s;
  const double cdelt2 = s;
  const double rho = desc.rotation_deg * kDegToRad;
  wcs.cd = {cdelt1 * std::cos(rho), -cdelt2 * std::sin(rho), cdelt1 * std::sin(rho),
            cdelt2 * std::cos(rho)};
  // Zero-based reference pixel at the frame centre; wcs_json adds 1 for the FITS convention.
  wcs.crpix = {(desc.width - 1) / 2.0, (desc.height - 1) / 2.0};
  // fmod keeps the sign of its argument, so a negative RA is moved up by a full turn. Example:
  // −30° becomes 330°.
  wcs.crval = {std::fmod(desc.ra_deg, 360.0) * kDegToRad, desc.dec_deg * kDegToRad};
  if (wcs.crval[0] < 0) wcs.crval[0] += 2 * kPi;
  wcs.sip = desc.sip;
  return wcs;
}

Sip radial_sip(double corner_fraction, uint32_t width, uint32_t height) {
  // Half the diagonal between the centres of the corner pixels, the largest radius the distortion
  // must reach.
  const double r = 0.5 * std::hypot(double(width) - 1, double(height) - 1);
  // Coefficient of a purely radial term. A = k(x³ + xy²) = k·x·ρ² and B = k(x²y + y³) = k·y·ρ², so
  // at the corner (ρ = r) a point moves by corner_fraction times its offset. Example: 0.001 with r
  // = 2500 shifts it 2.5 px.
  const double k = r > 0 ? corner_fraction / (r * r) : 0;
  // Terms of order 3: (2,0) (1,1) (0,2) (3,0) (2,1) (1,2) (0,3).
  Sip sip;
  sip.order = 3;
  // Entries 3 and 5 are the (3,0) and (1,2) terms; in B, entries 4 and 6 are (2,1) and (0,3).
  sip.a = {0, 0, 0, k, 0, k, 0};
  sip.b = {0, 0, 0, 0, k, 0, k};
  return sip;
}

namespace {

// Pre-selection: the widest angle from the centre to the frame, grown by
// the largest stamp, sampled around the border so that SIP is accounted for.
double selection_radius(const Wcs& wcs, const Vec3& centre, uint32_t w, uint32_t h) {
  double radius = 0;
  const double m = kMaxStampRadius;
  constexpr int kSteps = 16;
  // Walks 17 points along each edge of the frame, padded by the largest stamp on every side, and
  // keeps the widest angle from the centre.
  for (int i = 0; i <= kSteps; ++i) {
    const double f = double(i) / kSteps;
    // Index 0 is the lower edge, 1 the upper, 2 the left and 3 the right.
    const double xs[4] = {-m + f * (w + 2 * m), -m + f * (w + 2 * m), -m, w + m};
    const double ys[4] = {-m, h + m, -m + f * (h + 2 * m), -m + f * (h + 2 * m)};
    for (int k = 0; k < 4; ++k) {
      const Vec2 sky = wcs.pixel_to_sky(xs[k], ys[k]);
      radius = std::max(radius, angle_between(centre, unit_vector(sky[0], sky[1])));
    }
  }
  // A 2% margin plus a small constant covers the gaps between samples. The cap keeps the cone test
  // in add_catalogue_stars below a hemisphere.
  return std::min(radius * 1.02 + 1e-4, 89.0 * kDegToRad);
}

// The catalogue stars whose stamps reach the frame, each with its magnitude
// scattered into the sensor's band. Returns the faintest catalogue magnitude
// drawn, -99 when none is.
float add_catalogue_stars(const RenderSpec& desc, std::span<const CatalogStar> catalogue,
                          const Wcs& wcs, const Psf& psf, std::vector<RenderedStar>& stars) {
  const uint32_t w = desc.width, h = desc.height;
  const auto centre = unit_vector(wcs.crval[0], wcs.crval[1]);
  const double cos_radius = std::cos(selection_radius(wcs, centre, w, h));
  Rng scatter = stream(desc.seed, kScatter);
  float faintest = -99;
  for (const CatalogStar& star : catalogue) {
    // Written as a negation so that stars with a NaN magnitude are dropped as well.
    if (!(star.mag <= desc.mag_limit)) continue;
    const double ra = star.ra_deg * kDegToRad, dec = star.dec_deg * kDegToRad;
    const auto v = unit_vector(ra, dec);
    // A dot-product cone test that discards most of the catalogue before the costlier projection.
    if (v[0] * centre[0] + v[1] * centre[1] + v[2] * centre[2] < cos_radius) continue;
    const auto pixel = wcs.sky_to_pixel(ra, dec);
    if (!pixel) continue;
    // The scatter draw happens only for stars that pass the cone and the projection, so the
    // scatter sequence follows the catalogue's order.
    const double mag = star.mag + desc.colour_scatter_mag * scatter.normal();
    // Flux in ADU from the magnitude and zero point. Example: a magnitude 5 below the zero point
    // gives 10² = 100.
    const double flux = std::pow(10.0, -0.4 * (mag - desc.zero_point));
    const int reach = psf.stamp_radius(flux);
    const auto [x, y] = *pixel;
    // Kept when the stamp, not just the centre, reaches the frame; these stars still light the
    // edge pixels.
    if (x < -reach || y < -reach || x > w - 1 + reach || y > h - 1 + reach) continue;
    // Uses the catalogue magnitude, before scatter, so the faint stars start where the catalogue
    // ends.
    faintest = std::max(faintest, star.mag);
    stars.push_back({x, y, star.ra_deg, star.dec_deg, star.mag, flux, true});
  }
  return faintest;
}

// Faint stars, denser towards the faint end as real counts are (about 0.3 dex per magnitude).
void add_faint_stars(const RenderSpec& desc, const Wcs& wcs, float faintest,
                     std::vector<RenderedStar>& stars) {
  const uint32_t w = desc.width, h = desc.height;
  Rng rng = stream(desc.seed, kFaint);
  // With no catalogue star drawn, the faint stars start at the magnitude limit, but no brighter
  // than 12.
  const double m0 = faintest > -99 ? faintest : std::min(desc.mag_limit, 12.0);
  // Inverse-CDF sampling. Counts grow as 10^(0.3m), so the share of stars within Δ of m0 is
  // proportional to 10^(0.3Δ) − 1. Solving u·span = 10^(0.3Δ) − 1 gives the magnitude below, with
  // Δ in [0, faint_range_mag]. Example: a range of 3 gives span ≈ 6.94; u = 0.5 gives Δ ≈ 2.17.
  const double span = std::pow(10.0, 0.3 * desc.faint_range_mag) - 1;
  uint64_t faint = desc.faint_stars;
  if (desc.faint_per_catalogue_star > 0) {
    // Only catalogue stars are in the vector at this point; counting centres inside the frame
    // leaves out those that merely reach it.
    const auto in_frame = std::ranges::count_if(stars, [&](const RenderedStar& s) {
      return s.x >= -0.5 && s.x < w - 0.5 && s.y >= -0.5 && s.y < h - 0.5;
    });
    // A per-star ratio replaces the fixed faint_stars count.
    faint = uint64_t(std::llround(desc.faint_per_catalogue_star * double(in_frame)));
  }
  for (uint64_t i = 0; i < faint; ++i) {
    // Faint stars are placed only inside the frame, and their sky positions come from the same
    // WCS, SIP included.
    const double x = rng.uniform(-0.5, w - 0.5), y = rng.uniform(-0.5, h - 0.5);
    const double mag = m0 + std::log10(1 + rng.uniform() * span) / 0.3;
    const Vec2 sky = wcs.pixel_to_sky(x, y);
    stars.push_back({x, y, sky[0] * kRadToDeg, sky[1] * kRadToDeg, float(mag),
                     std::pow(10.0, -0.4 * (mag - desc.zero_point)), false});
  }
}

// Sky, vignetting, noise and the clip, in one pass over the frame.
void add_sky_and_noise(const RenderSpec& desc, RenderedImage& image) {
  const uint32_t w = desc.width, h = desc.height;
  const size_t plane = size_t(w) * h;
  const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0;
  // Distance from the centre to a corner. It is at least 1, so a one-pixel frame does not divide
  // by zero.
  const double corner = std::max(1.0, std::hypot(cx, cy));
  // Slope per pixel, chosen so that the sky at corner distance along the gradient angle is (1 ±
  // gradient) times the level. Example: 0.2 gives 1.2 at that corner and 0.8 at the opposite one.
  const double gx = std::cos(desc.gradient_angle_deg * kDegToRad) * desc.gradient / corner;
  const double gy = std::sin(desc.gradient_angle_deg * kDegToRad) * desc.gradient / corner;
  const double read_adu = desc.read_noise_e / desc.gain;
  const std::array<double, 3> sky_tint =
      desc.channels == 3 ? std::array<double, 3>{0.9, 1.0, 1.1} : std::array<double, 3>{1, 1, 1};
  Rng noise = stream(desc.seed, kNoise);
  for (uint32_t c = 0; c < desc.channels; ++c) {
    float* out = image.pixels.data() + c * plane;
    for (uint32_t y = 0; y < h; ++y) {
      const double dy = y - cy;
      for (uint32_t x = 0; x < w; ++x) {
        const double dx = x - cx;
        const double sky = desc.sky_level * sky_tint[c] * (1 + gx * dx + gy * dy);
        // 1 at the centre, falling to 1 − vignetting at the corners. Stars are dimmed too, since
        // they are already in `out`.
        const double vignette = 1 - desc.vignetting * (dx * dx + dy * dy) / (corner * corner);
        // Negative values would break the Poisson draw, so the sum is floored at zero first.
        double v = std::max(0.0, (out[size_t(y) * w + x] + sky) * vignette);
        if (desc.noise) {
          const double electrons = v * desc.gain;
          // Shot noise in electrons: an exact Poisson draw below 30 electrons, and its normal
          // approximation above, where the two barely differ.
          const double shot = electrons < 30 ? noise.poisson(electrons)
                                             : electrons + std::sqrt(electrons) * noise.normal();
          // Back to ADU, then read noise, which does not depend on the signal.
          v = shot / desc.gain + read_adu * noise.normal();
        }
        // Clipped to the saturation level, so no value leaves the 16-bit range.
        out[size_t(y) * w + x] = float(std::clamp(v, 0.0, image.saturation));
      }
    }
  }
  // Nominal noise of a flat sky in ADU: shot variance sky/gain plus read². Tint, gradient and
  // vignetting are left out. Example: sky 1000, gain 2 and 5 e⁻ of read noise give sqrt(500 +
  // 6.25) ≈ 22.5.
  image.sky_sigma = desc.noise ? std::sqrt(desc.sky_level / desc.gain + read_adu * read_adu) : 0.0;
}

void add_hot_pixels(const RenderSpec& desc, RenderedImage& image) {
  const uint32_t w = desc.width, h = desc.height;
  const size_t plane = size_t(w) * h;
  Rng rng = stream(desc.seed, kHot);
  for (uint32_t i = 0; i < desc.hot_pixels; ++i) {
    // Positions may repeat. Each hot pixel gets the same value in every channel.
    const size_t at = size_t(rng.below(h)) * w + rng.below(w);
    // Set after noise and clipping, so the values stay exactly as drawn, between 20% and 100% of
    // saturation.
    const float v = float(image.saturation * rng.uniform(0.2, 1.0));
    for (uint32_t c = 0; c < desc.channels; ++c) image.pixels[c * plane + at] = v;
  }
}

}  // namespace

std::expected<RenderedImage, std::string> render_field(const RenderSpec& desc,
                                                       std::span<const CatalogStar> catalogue) {
  // Every later step relies on the spec passing these checks: no zero size, positive gain, a valid
  // PSF.
  if (auto problem = check_spec(desc); !problem.empty()) return std::unexpected(problem);
  RenderedImage image;
  image.width = desc.width;
  image.height = desc.height;
  image.channels = desc.channels;
  image.wcs = true_wcs(desc);
  // Saturation is also capped at the 16-bit maximum, so the integer writers never clip the data
  // further.
  image.saturation = std::min(desc.full_well, 65535.0);
  const uint32_t w = desc.width, h = desc.height;
  const size_t plane = size_t(w) * h;
  image.pixels.assign(plane * desc.channels, 0.0f);

  const Psf psf = make_psf(desc);
  // Catalogue stars must come first: add_faint_stars takes their faintest magnitude and counts
  // them.
  const float faintest = add_catalogue_stars(desc, catalogue, image.wcs, psf, image.stars);
  add_faint_stars(desc, image.wcs, faintest, image.stars);
  Rng colour = stream(desc.seed, kColour);
  // The colour stream is drawn once per star in vector order, before the sort below changes that
  // order.
  for (const RenderedStar& star : image.stars)
    add_star(image.pixels, w, h, desc.channels, psf, star.x, star.y, star.flux,
             colour_weights(desc.channels, colour));
  // Brightest first, with ties kept in drawing order; add_truth_stars relies on this order to pick
  // the brightest.
  std::stable_sort(image.stars.begin(), image.stars.end(),
                   [](const RenderedStar& a, const RenderedStar& b) { return a.flux > b.flux; });

  // The trail is added before sky and noise, so it is vignetted, noised and clipped like the
  // stars.
  if (desc.satellite) {
    Rng rng = stream(desc.seed, kTrail);
    add_trail(image.pixels, w, h, desc.channels, desc, rng);
  }
  // Must run after all the light is in place, since it turns that light into noisy, clipped
  // counts.
  add_sky_and_noise(desc, image);
  if (desc.hot_pixels > 0) add_hot_pixels(desc, image);
  return image;
}

// ---- Writing -------------------------------------------------------------

namespace {

struct Stretch {
  double black, white, gamma;
};

Stretch stretch_for(const RenderedImage& image, const WriteOptions& options) {
  // The darkest sky, taken as the first percentile of a sample of the frame,
  // so that gradients and vignetting stay visible instead of clipping to black.
  std::vector<float> sample;
  // A stride that leaves about 200 000 samples, enough for a percentile at little cost.
  const size_t stride = std::max<size_t>(1, image.pixels.size() / 200'000);
  for (size_t i = 0; i < image.pixels.size(); i += stride) sample.push_back(image.pixels[i]);
  // The 1st percentile. An empty sample makes this begin(), and the check below then falls back to
  // 0.
  const auto low = sample.begin() + long(sample.size() / 100);
  std::nth_element(sample.begin(), low, sample.end());
  Stretch s;
  // Explicit black and white points override the ones computed here.
  s.black = options.black.value_or(sample.empty() ? 0.0 : double(*low));
  s.white = options.white.value_or(image.saturation);
  // Keeps the range positive for the division in to8; a bad white point becomes black + 1.
  if (!(s.white > s.black)) s.white = s.black + 1;
  // A non-positive gamma falls back to 1, a linear stretch.
  s.gamma = options.gamma > 0 ? options.gamma : 1.0;
  return s;
}

uint8_t to8(float v, const Stretch& s) {
  // Maps black to 0 and white to 1, then applies the gamma. Example: black 100, white 1100 and v =
  // 350 give t = 0.25; gamma 0.5 gives 0.5, so the output is 128.
  const double t = std::clamp((v - s.black) / (s.white - s.black), 0.0, 1.0);
  return uint8_t(std::lround(255 * std::pow(t, s.gamma)));
}

// Raw ADU rounded and kept within 0..65535; no stretch applies.
uint16_t to16(float v) { return uint16_t(std::lround(std::clamp(double(v), 0.0, 65535.0))); }

// Interleaved rows for the raster writers: row y, all channels per pixel.
template <typename T, typename F>
void interleave_row(const RenderedImage& image, uint32_t y, T* row, F convert) {
  // Turns the planar layout into pixel-interleaved rows (RGBRGB… or grey only), as PNG, JPEG and
  // TIFF expect.
  const size_t plane = size_t(image.width) * image.height;
  for (uint32_t x = 0; x < image.width; ++x)
    for (uint32_t c = 0; c < image.channels; ++c)
      row[size_t(x) * image.channels + c] =
          convert(image.pixels[c * plane + size_t(y) * image.width + x]);
}

std::expected<void, std::string> write_fits(const std::string& path, const RenderedImage& image,
                                            bool as_float) {
  std::error_code ec;
  // Removes any earlier file first, since CFITSIO will not create a file that already exists. A
  // failure to remove is left for the create call to report.
  std::filesystem::remove(path, ec);
  int status = 0;
  fitsfile* raw = nullptr;
  // The disk-file call takes the name literally (no bracket or bang syntax).
  fits_create_diskfile(&raw, path.c_str(), &status);
  if (status) {
    char text[FLEN_STATUS];
    fits_get_errstatus(status, text);
    return std::unexpected(path + ": " + text);
  }
  // The planar layout already matches the FITS order: x fastest, then y, then the plane.
  long naxes[3] = {long(image.width), long(image.height), long(image.channels)};
  const int naxis = image.channels == 1 ? 2 : 3;
  const size_t count = image.pixels.size();
  if (as_float) {
    // CFITSIO calls do nothing once status is set, so a single check after closing reports the
    // first failure.
    fits_create_img(raw, FLOAT_IMG, naxis, naxes, &status);
    fits_write_img(raw, TFLOAT, 1, LONGLONG(count), const_cast<float*>(image.pixels.data()),
                   &status);
  } else {
    std::vector<uint16_t> data(count);
    std::transform(image.pixels.begin(), image.pixels.end(), data.begin(), to16);
    fits_create_img(raw, USHORT_IMG, naxis, naxes, &status);
    fits_write_img(raw, TUSHORT, 1, LONGLONG(count), data.data(), &status);
  }
  // Closed even when writing failed, so the file handle is released and the status reports the
  // first error.
  fits_close_file(raw, &status);
  if (status) {
    char text[FLEN_STATUS];
    fits_get_errstatus(status, text);
    return std::unexpected(path + ": " + text);
  }
  return {};
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Passed to libpng as its error pointer: the handler stores the message, then jumps back to
// encode_png.
struct PngError {
  std::jmp_buf jump;
  char text[200] = "";
};

// The libraries report errors by longjmp, so the encoders below hold no object
// with a destructor: their callers own the file and the row buffers.
[[gnu::noinline]] bool encode_png(FILE* file, const RenderedImage& image, bool sixteen,
                                  const Stretch& stretch, uint8_t* row, uint16_t* wide,
                                  PngError& error) {
  // libpng calls the first handler on any error, copying the message and jumping to the setjmp
  // below. Warnings are dropped.
  png_structp png = png_create_write_struct(
      PNG_LIBPNG_VER_STRING, &error,
      [](png_structp p, png_const_charp msg) {
        auto* e = static_cast<PngError*>(png_get_error_ptr(p));
        std::snprintf(e->text, sizeof e->text, "%s", msg);
        std::longjmp(e->jump, 1);
      },
      [](png_structp, png_const_charp) {});
  // The info struct is created only when the write struct was.
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(error.text, sizeof error.text, "out of memory");
    return false;
  }
  // A longjmp lands here with a non-zero value. png and info are not changed after this point, so
  // both are still valid to destroy.
  if (setjmp(error.jump)) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  // Sky noise hardly compresses: a fast level and one filter cost little in size.
  png_set_compression_level(png, 2);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_IHDR(png, info, image.width, image.height, sixteen ? 16 : 8,
               image.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const size_t samples = size_t(image.width) * image.channels;
  for (uint32_t y = 0; y < image.height; ++y) {
    if (sixteen) {
      interleave_row(image, y, wide, to16);
      for (size_t i = 0; i < samples; ++i) {  // PNG samples are big-endian
        row[2 * i] = uint8_t(wide[i] >> 8);
        row[2 * i + 1] = uint8_t(wide[i]);
      }
    } else {
      // Only 8-bit output is stretched; 16-bit PNG keeps raw ADU, like FITS and TIFF.
      interleave_row(image, y, row, [&](float v) { return to8(v, stretch); });
    }
    png_write_row(png, row);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

std::expected<void, std::string> write_png(const std::string& path, const RenderedImage& image,
                                           bool sixteen, const Stretch& stretch) {
  File file(std::fopen(path.c_str(), "wb"));
  if (!file) return std::unexpected(path + ": " + std::strerror(errno));
  // Two bytes per sample for 16-bit, where the big-endian bytes are packed into this buffer.
  std::vector<uint8_t> row(size_t(image.width) * image.channels * (sixteen ? 2 : 1));
  std::vector<uint16_t> wide(size_t(image.width) * image.channels);
  PngError error;
  if (!encode_png(file.get(), image, sixteen, stretch, row.data(), wide.data(), error))
    return std::unexpected(path + ": " + error.text);
  // Flushed here so a write error is reported; the closer's fclose result is never checked.
  if (std::fflush(file.get()) != 0) return std::unexpected(path + ": " + std::strerror(errno));
  return {};
}

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX] = "";
};

[[gnu::noinline]] bool encode_jpeg(FILE* file, const RenderedImage& image, int quality,
                                   const Stretch& stretch, uint8_t* row, JpegError& error) {
  jpeg_compress_struct cinfo{};
  cinfo.err = jpeg_std_error(&error.mgr);
  // format_message fills the text, then the handler jumps back. The cast works because mgr is
  // JpegError's first member, so c->err points to the JpegError itself.
  error.mgr.error_exit = [](j_common_ptr c) {
    auto* e = reinterpret_cast<JpegError*>(c->err);
    (*c->err->format_message)(c, e->text);
    std::longjmp(e->jump, 1);
  };
  // Warnings are silenced.
  error.mgr.output_message = [](j_common_ptr) {};
  // Set before jpeg_create_compress, so a failure there already lands here.
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = image.width;
  cinfo.image_height = image.height;
  cinfo.input_components = int(image.channels);
  cinfo.in_color_space = image.channels == 3 ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_set_defaults(&cinfo);
  // A quality outside 1..100 is clamped; TRUE keeps the quantisation tables within baseline
  // limits.
  jpeg_set_quality(&cinfo, std::clamp(quality, 1, 100), TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // jpeg_write_scanlines advances next_scanline, which ends the loop.
  while (cinfo.next_scanline < cinfo.image_height) {
    interleave_row(image, cinfo.next_scanline, row, [&](float v) { return to8(v, stretch); });
    JSAMPROW rows[1] = {row};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

std::expected<void, std::string> write_jpeg(const std::string& path, const RenderedImage& image,
                                            int quality, const Stretch& stretch) {
  File file(std::fopen(path.c_str(), "wb"));
  if (!file) return std::unexpected(path + ": " + std::strerror(errno));
  std::vector<uint8_t> row(size_t(image.width) * image.channels);
  JpegError error;
  if (!encode_jpeg(file.get(), image, quality, stretch, row.data(), error))
    return std::unexpected(path + ": " + error.text);
  if (std::fflush(file.get()) != 0) return std::unexpected(path + ": " + std::strerror(errno));
  return {};
}

// libtiff passes `user` through from the open options. Only the first message is kept, since later
// ones tend to follow from it.
int tiff_error(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
  auto* text = static_cast<std::string*>(user);
  char buffer[256];
  std::vsnprintf(buffer, sizeof buffer, fmt, ap);
  if (text->empty()) *text = buffer;
  return 1;
}
// Warnings are dropped.
int tiff_quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

std::expected<void, std::string> write_tiff(const std::string& path, const RenderedImage& image,
                                            TiffCompression compression) {
  std::string error;
  std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> opts(TIFFOpenOptionsAlloc(),
                                                                    TIFFOpenOptionsFree);
  TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), tiff_error, &error);
  TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), tiff_quiet, nullptr);
  // The deleter closes the file on every return path, including the early error returns below.
  std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFOpenExt(path.c_str(), "w", opts.get()), TIFFClose);
  if (!tif) return std::unexpected(path + ": " + (error.empty() ? "cannot create" : error));
  TIFF* t = tif.get();
  // Any value other than the three named ones writes uncompressed data.
  const uint16_t codec = compression == TiffCompression::Lzw        ? COMPRESSION_LZW
                         : compression == TiffCompression::Deflate  ? COMPRESSION_ADOBE_DEFLATE
                         : compression == TiffCompression::PackBits ? COMPRESSION_PACKBITS
                                                                    : COMPRESSION_NONE;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, image.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, image.height);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(image.channels));
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
               image.channels == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(t, TIFFTAG_COMPRESSION, codec);
  // The horizontal predictor stores differences between neighbouring samples, which LZW and
  // Deflate compress better; PackBits and no compression do not take it.
  if (codec == COMPRESSION_LZW || codec == COMPRESSION_ADOBE_DEFLATE)
    TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
  std::vector<uint16_t> row(size_t(image.width) * image.channels);
  for (uint32_t y = 0; y < image.height; ++y) {
    interleave_row(image, y, row.data(), to16);
    // Scanlines are written in order, one interleaved row at a time.
    if (TIFFWriteScanline(t, row.data(), y, 0) < 0)
      return std::unexpected(path + ": " + (error.empty() ? "write failed" : error));
  }
  if (!TIFFWriteDirectory(t))
    return std::unexpected(path + ": " + (error.empty() ? "write failed" : error));
  return {};
}

// Keys follow the FITS names, such as A_3_0. Sip::terms gives the exponents in coefficient order,
// and indices past the end of a vector are left out.
nlohmann::json sip_json(const Sip& sip) {
  nlohmann::json a = nlohmann::json::object(), b = nlohmann::json::object();
  const auto terms = Sip::terms(sip.order);
  for (size_t i = 0; i < terms.size(); ++i) {
    const std::string suffix = std::to_string(terms[i].p) + "_" + std::to_string(terms[i].q);
    if (i < sip.a.size()) a["A_" + suffix] = sip.a[i];
    if (i < sip.b.size()) b["B_" + suffix] = sip.b[i];
  }
  return {{"a_order", sip.order}, {"b_order", sip.order}, {"a", a}, {"b", b}};
}

// The exact WCS in FITS terms: degrees, one-based CRPIX, SIP in pixels.
nlohmann::json wcs_json(const Wcs& wcs) {
  using nlohmann::json;
  json w;
  // Only the SIP form of CTYPE tells readers to apply the distortion terms.
  w["ctype"] = {wcs.sip ? "RA---TAN-SIP" : "RA---TAN", wcs.sip ? "DEC--TAN-SIP" : "DEC--TAN"};
  w["crval"] = {wcs.crval[0] * kRadToDeg, wcs.crval[1] * kRadToDeg};
  w["crpix"] = {wcs.crpix[0] + 1, wcs.crpix[1] + 1};
  // CD entries go from radians to degrees per pixel; the SIP terms are in pixels and are not
  // converted.
  w["cd"] = {{wcs.cd[0] * kRadToDeg, wcs.cd[1] * kRadToDeg},
             {wcs.cd[2] * kRadToDeg, wcs.cd[3] * kRadToDeg}};
  w["sip"] = wcs.sip ? sip_json(*wcs.sip) : json(nullptr);
  return w;
}

// Every rendering parameter, with the saturation and sky noise they led to.
nlohmann::json render_json(const RenderSpec& desc, const RenderedImage& image) {
  nlohmann::json r;
  r["psf"] = desc.psf == PsfShape::Gaussian ? "gaussian" : "moffat";
  r["fwhm_px"] = desc.fwhm_px;
  r["ellipticity"] = desc.ellipticity;
  r["psf_angle_deg"] = desc.psf_angle_deg;
  r["moffat_beta"] = desc.moffat_beta;
  r["zero_point"] = desc.zero_point;
  r["colour_scatter_mag"] = desc.colour_scatter_mag;
  r["mag_limit"] = desc.mag_limit;
  r["faint_stars"] = desc.faint_stars;
  r["faint_range_mag"] = desc.faint_range_mag;
  // Written only when set, since it then replaces faint_stars.
  if (desc.faint_per_catalogue_star > 0)
    r["faint_per_catalogue_star"] = desc.faint_per_catalogue_star;
  r["sky_level"] = desc.sky_level;
  r["gradient"] = desc.gradient;
  r["gradient_angle_deg"] = desc.gradient_angle_deg;
  r["vignetting"] = desc.vignetting;
  r["gain"] = desc.gain;
  r["read_noise_e"] = desc.read_noise_e;
  r["noise"] = desc.noise;
  r["full_well"] = desc.full_well;
  // The effective saturation, after the cap at 65535.
  r["saturation"] = image.saturation;
  r["hot_pixels"] = desc.hot_pixels;
  r["satellite"] = desc.satellite;
  r["satellite_adu"] = desc.satellite_adu;
  r["satellite_fwhm_px"] = desc.satellite_fwhm_px;
  r["sky_sigma"] = image.sky_sigma;
  r["seed"] = desc.seed;
  return r;
}

// The writing parameters that apply to the format, the stretch as computed.
nlohmann::json output_json(const RenderedImage& image, const WriteOptions& options) {
  nlohmann::json o;
  o["format"] = format_name(options.format);
  if (options.format == OutputFormat::Jpeg) o["jpeg_quality"] = options.jpeg_quality;
  // Only 8-bit PNG and JPEG use the stretch; stretch_for on the same image and options gives the
  // values that write_image used.
  if (options.format == OutputFormat::Png8 || options.format == OutputFormat::Jpeg) {
    const Stretch s = stretch_for(image, options);
    o["stretch"] = {{"black", s.black}, {"white", s.white}, {"gamma", s.gamma}};
  }
  if (options.format == OutputFormat::Tiff16) {
    for (const TiffCompressionInfo& c : kTiffCompressions)
      if (c.compression == options.tiff_compression) o["tiff_compression"] = c.name;
  }
  return o;
}

// The counts of catalogue and faint stars drawn, and the `truth_stars`
// brightest catalogue stars inside the frame.
void add_truth_stars(nlohmann::json& j, const RenderedImage& image, size_t truth_stars) {
  using nlohmann::json;
  size_t catalogue_stars = 0;
  json stars = json::array();
  for (const RenderedStar& s : image.stars) {
    // Only catalogue stars are counted and listed, including those whose stamps reach in from
    // outside the frame.
    if (!s.catalogue) continue;
    ++catalogue_stars;
    // The vector is sorted brightest first, so the first truth_stars stars inside the frame are
    // the brightest ones.
    if (stars.size() < truth_stars && s.x >= -0.5 && s.y >= -0.5 && s.x < image.width - 0.5 &&
        s.y < image.height - 0.5)
      stars.push_back({{"ra_deg", s.ra_deg},
                       {"dec_deg", s.dec_deg},
                       {"mag", s.mag},
                       {"x", s.x},
                       {"y", s.y},
                       {"flux", s.flux}});
  }
  j["catalogue_stars_rendered"] = catalogue_stars;
  // Everything that is not from the catalogue is a faint star.
  j["faint_stars_rendered"] = image.stars.size() - catalogue_stars;
  j["stars"] = stars;
}

}  // namespace

// Exact names are tried first, then short aliases that map to the 16-bit variants.
std::optional<OutputFormat> parse_format(std::string_view name) {
  for (const auto& f : kOutputFormats)
    if (f.name == name) return f.format;
  if (name == "fits") return OutputFormat::Fits16;
  if (name == "png") return OutputFormat::Png16;
  if (name == "jpg") return OutputFormat::Jpeg;
  if (name == "tiff" || name == "tif") return OutputFormat::Tiff16;
  return std::nullopt;
}

std::string_view format_name(OutputFormat format) {
  for (const auto& f : kOutputFormats)
    if (f.format == format) return f.name;
  // An unknown format is named "?".
  return "?";
}

std::string_view format_extension(OutputFormat format) {
  for (const auto& f : kOutputFormats)
    if (f.format == format) return f.extension;
  return "";
}

std::expected<void, std::string> write_image(const std::string& path, const RenderedImage& image,
                                             const WriteOptions& options) {
  // Refuses a pixel buffer that does not match the stated size, as well as a zero width.
  if (image.pixels.size() != size_t(image.width) * image.height * image.channels ||
      image.width == 0)
    return std::unexpected(path + ": empty or inconsistent image");
  switch (options.format) {
    case OutputFormat::Fits16:
      return write_fits(path, image, false);
    case OutputFormat::FitsFloat:
      return write_fits(path, image, true);
    case OutputFormat::Png8:
      return write_png(path, image, false, stretch_for(image, options));
    case OutputFormat::Png16:
      return write_png(path, image, true, stretch_for(image, options));
    case OutputFormat::Jpeg:
      return write_jpeg(path, image, options.jpeg_quality, stretch_for(image, options));
    case OutputFormat::Tiff16:
      return write_tiff(path, image, options.tiff_compression);
  }
  // Reached only for values outside the named formats.
  return std::unexpected(path + ": unknown format");
}

nlohmann::json truth_json(const RenderSpec& desc, const RenderedImage& image,
                          const WriteOptions& options, std::string_view image_file,
                          size_t truth_stars) {
  using nlohmann::json;
  const Wcs& wcs = image.wcs;
  json j;
  j["image"] = image_file;
  j["format"] = format_name(options.format);
  j["width"] = image.width;
  j["height"] = image.height;
  j["channels"] = image.channels;
  j["wcs"] = wcs_json(wcs);
  // Taken from the WCS, so the RA appears after the wrap into [0, 360).
  j["centre"] = {{"ra_deg", wcs.crval[0] * kRadToDeg}, {"dec_deg", wcs.crval[1] * kRadToDeg}};
  j["scale_arcsec"] = desc.scale_arcsec;
  j["rotation_deg"] = desc.rotation_deg;
  j["parity"] = desc.flipped ? "flipped" : "normal";
  // Extent along each pixel axis, in degrees.
  j["fov_deg"] = {desc.width * desc.scale_arcsec / 3600, desc.height * desc.scale_arcsec / 3600};
  j["diagonal_deg"] =
      std::hypot(double(desc.width), double(desc.height)) * desc.scale_arcsec / 3600;
  j["render"] = render_json(desc, image);
  j["output"] = output_json(image, options);
  add_truth_stars(j, image, truth_stars);
  return j;
}

std::expected<void, std::string> write_text(const std::string& path, std::string_view text) {
  // Errors are checked only after close, which also catches a failed final flush.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), std::streamsize(text.size()));
  out.close();
  if (!out) return std::unexpected(path + ": " + std::strerror(errno));
  return {};
}

std::expected<std::string, std::string> render_to_files(const RenderSpec& desc,
                                                        std::span<const CatalogStar> catalogue,
                                                        const WriteOptions& options,
                                                        const std::string& stem,
                                                        size_t truth_stars) {
  auto image = render_field(desc, catalogue);
  if (!image) return std::unexpected(image.error());
  // The image goes to stem plus its format's extension, and the truth record to stem.json beside
  // it.
  const std::string path = stem + std::string(format_extension(options.format));
  if (auto ok = write_image(path, *image, options); !ok) return std::unexpected(ok.error());
  // The record names only the file, not the directory, so it stays valid when both files move
  // together.
  const auto name = std::filesystem::path(path).filename().string();
  const auto truth = truth_json(desc, *image, options, name, truth_stars);
  // Indented by one space and ending in a newline.
  if (auto ok = write_text(stem + ".json", truth.dump(1) + "\n"); !ok)
    return std::unexpected(ok.error());
  return path;
}

// ---- Random fields -------------------------------------------------------

namespace {

// Where the field points, its size and scale, parity and distortion. Returns
// the diagonal, in degrees, that the scale was chosen for.
double draw_geometry(Rng& rng, const BatchRanges& ranges, RenderSpec& s) {
  s.ra_deg = rng.uniform(0, 360);
  // Taking asin of a uniform value gives pointings uniform over the sphere, rather than crowded at
  // the poles. Example: u = 0.5 gives +30°.
  s.dec_deg = std::asin(rng.uniform(-1, 1)) / kDegToRad;
  // Inclusive range: below(max − min + 1) gives 0 to max − min.
  s.width = ranges.width_min + rng.below(ranges.width_max - ranges.width_min + 1);
  // The height follows from a drawn aspect ratio, and is never under 16 pixels.
  s.height = std::max<uint32_t>(
      16, uint32_t(std::lround(s.width * rng.uniform(ranges.aspect_min, ranges.aspect_max))));
  // Log-uniform, so each factor of two in size is equally likely.
  const double diagonal =
      std::exp(rng.uniform(std::log(ranges.diagonal_min_deg), std::log(ranges.diagonal_max_deg)));
  s.scale_arcsec = scale_for_diagonal(diagonal, s.width, s.height);
  s.rotation_deg = rng.uniform(-180, 180);
  s.flipped = rng.chance(0.5);
  // When distortion is allowed, half of the fields get a radial SIP of random sign and strength.
  if (ranges.max_distortion > 0 && rng.chance(0.5))
    s.sip =
        radial_sip(rng.uniform(-ranges.max_distortion, ranges.max_distortion), s.width, s.height);
  return diagonal;
}

// The optics, the sky and the camera, and the seed of the field's own draws.
void draw_conditions(Rng& rng, const BatchRanges& ranges, RenderSpec& s) {
  // About 30% of fields are colour.
  s.channels = rng.chance(0.3) ? 3 : 1;
  s.psf = rng.chance(0.5) ? PsfShape::Gaussian : PsfShape::Moffat;
  s.fwhm_px = rng.uniform(ranges.fwhm_min_px, ranges.fwhm_max_px);
  s.ellipticity = rng.uniform(0, 0.3);
  s.psf_angle_deg = rng.uniform(0, 180);
  s.moffat_beta = rng.uniform(2.5, 4.5);
  s.zero_point = rng.uniform(ranges.zero_point_min, ranges.zero_point_max);
  s.colour_scatter_mag = rng.uniform(0, 0.3);
  // Up to 3e-4 faint stars per pixel; a 1000 × 1000 frame gets up to 300.
  s.faint_stars = uint32_t(rng.uniform(0, 3e-4) * s.width * s.height);
  s.sky_level = rng.uniform(ranges.sky_min, ranges.sky_max);
  s.gradient = rng.uniform(0, 0.3);
  s.gradient_angle_deg = rng.uniform(0, 360);
  s.vignetting = rng.uniform(0, 0.4);
  s.gain = rng.uniform(0.5, 3);
  s.read_noise_e = rng.uniform(2, 10);
  s.full_well = rng.uniform(30000, 65000);
  // Up to one hot pixel per 20 000 pixels; a 1000 × 1000 frame draws 0 to 50.
  s.hot_pixels = rng.below(s.width * s.height / 20000 + 1);
  s.satellite = rng.chance(0.2);
  s.satellite_adu = rng.uniform(200, 5000);
  // Drawn last, so the field's render streams depend on every draw before it.
  s.seed = rng.next();
}

WriteOptions draw_write_options(Rng& rng, const BatchRanges& ranges) {
  WriteOptions o;
  if (!ranges.formats.empty())
    o.format = ranges.formats[rng.below(uint32_t(ranges.formats.size()))];
  o.jpeg_quality = int(rng.uniform(70, 96));
  o.gamma = rng.uniform(0.35, 0.7);
  // One of the first four enum values, in declaration order.
  o.tiff_compression = TiffCompression(rng.below(4));
  return o;
}

// A pointing uniform over the part of the region where the whole field of
// `diagonal` degrees fits.
void place_in_region(const SkyRegion& region, double diagonal, uint64_t seed, uint32_t index,
                     RenderSpec& s) {
  // A stream of its own, so that every other draw stays as it was.
  Rng where(mix_seed(seed, index) ^ 0x726567696f6eULL);
  // Half the field's diagonal, which must stay inside the region.
  const double half_diag = 0.5 * diagonal;
  // The cap where the centre may lie. It is zero when the region is no wider than half the field,
  // and the pointing is then the region's centre.
  const double room = std::max(0.0, region.radius_deg - half_diag) * kDegToRad;
  const auto c = unit_vector(region.ra_deg * kDegToRad, region.dec_deg * kDegToRad);
  // Uniform in the cap of radius `room` around the region's centre.
  const double z = 1 - where.uniform() * (1 - std::cos(room));
  const double r = std::sqrt(std::max(0.0, 1 - z * z)), phi = 2 * kPi * where.uniform();
  // A helper axis far from the centre direction, so the cross product below is not near zero.
  const std::array<double, 3> a =
      std::abs(c[2]) < 0.9 ? std::array<double, 3>{0, 0, 1} : std::array<double, 3>{1, 0, 0};
  // e1 = a × c, normalised, and e2 = c × e1; together with c they form an orthonormal frame.
  std::array<double, 3> e1{a[1] * c[2] - a[2] * c[1], a[2] * c[0] - a[0] * c[2],
                           a[0] * c[1] - a[1] * c[0]};
  const double n1 = std::hypot(e1[0], e1[1], e1[2]);
  for (double& v : e1) v /= n1;
  const std::array<double, 3> e2{c[1] * e1[2] - c[2] * e1[1], c[2] * e1[0] - c[0] * e1[2],
                                 c[0] * e1[1] - c[1] * e1[0]};
  std::array<double, 3> v{};
  // A point at angle acos(z) from c, in direction phi around it.
  for (int k = 0; k < 3; ++k)
    v[k] = c[k] * z + e1[k] * r * std::cos(phi) + e2[k] * r * std::sin(phi);
  s.ra_deg = wrap_degrees(std::atan2(v[1], v[0]) / kDegToRad);
  // atan2 against the horizontal length keeps the declination accurate near the poles.
  s.dec_deg = std::atan2(v[2], std::hypot(v[0], v[1])) / kDegToRad;
}

}  // namespace

RandomField random_field(const BatchRanges& ranges, uint64_t seed, uint32_t index) {
  // Every draw of field `index` comes from this one Rng, in a fixed order: geometry, then
  // conditions, then output options.
  Rng rng(mix_seed(seed, index));
  RandomField field;
  const double diagonal = draw_geometry(rng, ranges, field.desc);
  draw_conditions(rng, ranges, field.desc);
  field.options = draw_write_options(rng, ranges);
  // Applied after all the draws; it overwrites only the pointing, so the other values match those
  // of a field without a region.
  if (ranges.region) place_in_region(*ranges.region, diagonal, seed, index, field.desc);
  if (ranges.faint_per_catalogue_star > 0)
    field.desc.faint_per_catalogue_star = ranges.faint_per_catalogue_star;
  return field;
}

// ---- Catalogue -----------------------------------------------------------

namespace {

constexpr char kCacheMagic[8] = {'K', 'R', 'C', 'A', 'T', '0', '0', '1'};

// The cache holds the records as they are in memory, after its magic and count.
static_assert(sizeof(CatalogStar) == 24 && std::is_trivially_copyable_v<CatalogStar>);
// Eight bytes of magic, then the 64-bit count.
constexpr size_t kCacheHeaderBytes = 16;

template <typename T>
void append_bytes(std::vector<std::byte>& out, const T* data, size_t count) {
  const auto* p = reinterpret_cast<const std::byte*>(data);
  out.insert(out.end(), p, p + count * sizeof(T));
}

}  // namespace

std::expected<std::vector<CatalogStar>, std::string> load_render_catalog(
    std::span<const std::string> paths, const std::string& cache_dir, double epoch) {
  // The cache is named by a hash of every input's path, size and time.
  std::vector<std::byte> identity;
  // Size and modification time stand in for content, so an edited input gets a new cache name.
  for (const std::string& path : paths) {
    const auto stamp = cli::platform::file_stamp(path);
    if (!stamp) return std::unexpected(path + ": " + cli::platform::error_message(stamp.error()));
    std::error_code ec;
    const std::string absolute = std::filesystem::absolute(path, ec).string();
    const int64_t facts[3] = {stamp->size, stamp->mtime_s, stamp->mtime_ns};
    // The terminating null is kept, so that paths written back to back cannot run together into
    // the same bytes.
    append_bytes(identity, absolute.c_str(), absolute.size() + 1);
    append_bytes(identity, facts, 3);
  }
  // Added only for other epochs, so the default epoch keeps the same key.
  if (epoch != 2000.0) append_bytes(identity, &epoch, 1);
  const uint64_t key = fnv1a64(identity);
  std::string cache_file;
  if (!cache_dir.empty()) {
    char name[64];
    std::snprintf(name, sizeof name, "render-catalog-%016llx.bin", (unsigned long long)key);
    cache_file = (std::filesystem::path(cache_dir) / name).string();
    std::ifstream in(cache_file, std::ios::binary);
    char magic[8];
    uint64_t count = 0;
    // A cache is used only when the magic matches and the count is below 2³²; any other file falls
    // through to a fresh read.
    if (in.read(magic, 8) && std::memcmp(magic, kCacheMagic, 8) == 0 &&
        in.read(reinterpret_cast<char*>(&count), 8) && count < (1ULL << 32)) {
      std::vector<CatalogStar> stars(count);
      if (in.read(reinterpret_cast<char*>(stars.data()),
                  std::streamsize(count * sizeof(CatalogStar))) &&
          in.peek() == std::char_traits<char>::eof()) {
        return stars;
      }
    }
  }
  std::vector<CatalogStar> all;
  ReadOptions read;
  read.epoch = epoch;
  for (const std::string& path : paths) {
    // Each input's stars are appended, batch by batch, in path order.
    auto stats = read_catalog(path, read, [&](std::span<const CatalogStar> batch) {
      all.insert(all.end(), batch.begin(), batch.end());
    });
    if (!stats) return std::unexpected(stats.error());
  }
  all = merge_catalogs(std::move(all));
  if (!cache_file.empty()) {
    std::error_code ec;
    // A failure to create the directory is left for the write to fail on, which is ignored in
    // turn.
    std::filesystem::create_directories(cache_dir, ec);
    const uint64_t count = all.size();
    std::vector<std::byte> file;
    file.reserve(kCacheHeaderBytes + count * sizeof(CatalogStar));
    append_bytes(file, kCacheMagic, 8);
    append_bytes(file, &count, 1);
    append_bytes(file, all.data(), all.size());
    (void)write_file_atomic(cache_file, file);  // a missing cache only costs time
  }
  return all;
}

}  // namespace kestrune::tools
