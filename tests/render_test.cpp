// The renderer's truth is checked against images read back from disk with
// the formats' own libraries, and positions against wcslib reading a header
// built from the truth file.
#include "tools/render.hpp"

#include <fitsio.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "cli/image_access.hpp"
#include "tests/support/truth.hpp"

namespace fs = std::filesystem;
using namespace kestrune;
using namespace kestrune::tools;
using kestrune::testing::read_truth;
using kestrune::testing::WcslibProjection;

namespace {

// Builds a directory named after the running suite and test under KESTRUNE_BINARY_DIR/render_test,
// empties it and recreates it, so each test starts with no files and outputs left by an earlier
// run cannot satisfy an existence check. It reads the current test's info, so it is meant to be
// called from inside a running test.
fs::path scratch_dir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "_" + info->name();
  // Parameterised suite and test names carry '/', which would otherwise split the name into nested
  // directories.
  std::replace(name.begin(), name.end(), '/', '_');
  const fs::path dir = fs::path(KESTRUNE_BINARY_DIR) / "render_test" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Stars spread uniformly over a cap around the centre; independent of any WCS code.
std::vector<CatalogStar> cap_stars(double ra_deg, double dec_deg, double radius_deg, int count,
                                   float mag_lo, float mag_hi, uint32_t seed) {
  // Seeded generator: a given seed always yields the same catalogue, so positions and magnitudes
  // repeat between runs.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  const double a0 = ra_deg * kDegToRad, d0 = dec_deg * kDegToRad,
               cr = std::cos(radius_deg * kDegToRad);
  std::vector<CatalogStar> stars;
  for (int i = 0; i < count; ++i) {
    // Drawing cos t uniformly in [cos radius, 1] spreads points evenly by area, because a cap's
    // area grows linearly with 1 - cos t; a radius of 90 degrees gives cos t in [0, 1], an even
    // hemisphere.
    const double cos_t = 1 - u(rng) * (1 - cr), sin_t = std::sqrt(1 - cos_t * cos_t);
    const double phi = 2 * 3.14159265358979323846 * u(rng);
    // Point at angle t from the pole, then rotated so the pole lands on the centre.
    const double x = sin_t * std::cos(phi), y = sin_t * std::sin(phi), z = cos_t;
    // Rotating about the y axis by 90 degrees minus the centre's dec sends the pole (0, 0, 1) to
    // xr = cos d0, zr = sin d0, which is dec d0 at ra 0 before a0 is added.
    const double xr = x * std::sin(d0) + z * std::cos(d0),
                 zr = -x * std::cos(d0) + z * std::sin(d0);
    // The clamp keeps asin defined when rounding pushes zr a hair past plus or minus one.
    const double ra = std::atan2(y, xr) + a0, dec = std::asin(std::clamp(zr, -1.0, 1.0));
    // Adding 360 before fmod folds any sum into [0, 360); with the centre at 359.9 and an offset
    // of 0.2 degrees, 360.1 becomes fmod(720.1, 360) = 0.1.
    double ra_deg_out = std::fmod(ra / kDegToRad + 360, 360);
    // The magnitude is the third draw for each star and is uniform in [mag_lo, mag_hi], so the
    // order of draws fixes which star gets which magnitude.
    stars.push_back({ra_deg_out, dec / kDegToRad, float(mag_lo + (mag_hi - mag_lo) * u(rng))});
  }
  return stars;
}

// One image with its planes stored one after another, each row-major, row 0 first.
struct Plane {
  std::vector<float> pixels;
  long width = 0, height = 0, planes = 1;
  int bitpix = 0;
  // Index of (x, y, c) in planar order; with width 640 and height 480, (2, 1, 0) is sample 642 and
  // (0, 0, 1) is sample 307200.
  float at(long x, long y, long c = 0) const { return pixels[(c * height + y) * width + x]; }
};

// Reads a 2-D or 3-D image as floats, whatever its BITPIX; a 2-axis image is treated as one plane.
// cfitsio skips every call once status is nonzero, so one check after closing reports a failure at
// any step.
Plane read_fits(const std::string& path) {
  Plane p;
  fitsfile* f = nullptr;
  int status = 0, naxis = 0;
  // Axes start at 1 so any axis the file does not report counts as length 1 in the size product.
  long naxes[3] = {1, 1, 1};
  fits_open_diskfile(&f, path.c_str(), READONLY, &status);
  fits_get_img_param(f, 3, &p.bitpix, &naxis, naxes, &status);
  p.width = naxes[0];
  p.height = naxes[1];
  p.planes = naxis == 3 ? naxes[2] : 1;
  p.pixels.resize(size_t(p.width * p.height * p.planes));
  int anynul = 0;
  fits_read_img(f, TFLOAT, 1, LONGLONG(p.pixels.size()), nullptr, p.pixels.data(), &anynul,
                &status);
  fits_close_file(f, &status);
  EXPECT_EQ(status, 0) << path;
  return p;
}

// Gaussian-weighted first moment, iterated to the point where the weighted
// offsets balance: unbiased for a symmetric star and far less noisy than a
// plain moment over the wings. The sky is the median of an annulus.
std::optional<Vec2> centroid(const Plane& p, double x0, double y0, double fwhm) {
  // Turns FWHM into a Gaussian sigma (FWHM = 2.3548 sigma), never below that of a 4 px FWHM; for
  // FWHM 3 this gives s = 1.699 and reach = 8.79 px.
  const double s = std::max(fwhm, 4.0) / 2.3548,
               reach = 4 * s + 2;  // a wider window for undersampled stars
  double cx = x0, cy = y0;
  std::vector<float> ring;
  // Sky samples are the pixels more than 2 reach from the starting point but inside a square of
  // half-side 3 reach; for reach 8.79 that is beyond 17.6 px within a 27 px half-side. The sky is
  // measured once, at the starting position, and not redone as the centre moves.
  const int r_out = int(std::ceil(3 * reach));
  for (int y = int(cy) - r_out; y <= int(cy) + r_out; ++y)
    for (int x = int(cx) - r_out; x <= int(cx) + r_out; ++x) {
      if (x < 0 || y < 0 || x >= p.width || y >= p.height) continue;
      if (std::hypot(x - cx, y - cy) > 2 * reach) ring.push_back(p.at(x, y));
    }
  // nth_element places the median without sorting the whole ring.
  std::nth_element(ring.begin(), ring.begin() + ring.size() / 2, ring.end());
  const double sky = ring[ring.size() / 2];
  // At most 50 refinements; a centre that has not settled by then is still returned.
  for (int iteration = 0; iteration < 50; ++iteration) {
    double sum = 0, sx = 0, sy = 0;
    // Gives up once the window would cross an edge; this is also what keeps every at() call below
    // inside the image.
    if (cx - reach < 0 || cy - reach < 0 || cx + reach + 1 >= p.width || cy + reach + 1 >= p.height)
      return std::nullopt;
    for (int y = int(cy - reach); y <= int(cy + reach) + 1; ++y)
      for (int x = int(cx - reach); x <= int(cx + reach) + 1; ++x) {
        const double dx = x - cx, dy = y - cy;
        // Weight is a Gaussian of sigma s around the current guess times the sky-subtracted pixel
        // value.
        const double w = std::exp(-0.5 * (dx * dx + dy * dy) / (s * s)) * (p.at(x, y) - sky);
        sum += w;
        sx += w * dx;
        sy += w * dy;
      }
    // The negated test also rejects NaN, not just zero or negative totals.
    if (!(sum > 0)) return std::nullopt;
    // Where weight and star share a sigma, the weighted mean offset is half the true offset, so
    // doubling it moves onto the star in one step; the loop stops where sx and sy vanish, which
    // the factor does not change.
    const double step_x = 2 * sx / sum, step_y = 2 * sy / sum;
    cx += step_x;
    cy += step_y;
    // Converged once a step is below 1e-5 px.
    if (std::hypot(step_x, step_y) < 1e-5) break;
  }
  return Vec2{cx, cy};
}

// One rendered field for the geometry test: pointing, scale in arcsec per pixel, rotation in
// degrees, parity, distortion, PSF and noise, plus the largest centroid offset allowed.
struct GeometryCase {
  const char* name;
  double ra, dec, scale_arcsec, rotation;
  bool flipped;
  double distortion;  // radial SIP corner fraction
  PsfShape psf;
  double fwhm, ellipticity;
  bool noise;
  double tolerance_px;  // noise-free: the centroid's own pixel-phase bias; noisy: photon noise
};

// Lets gtest print a failing case by its name rather than as raw bytes.
void PrintTo(const GeometryCase& c, std::ostream* os) { *os << c.name; }

class RenderGeometry : public ::testing::TestWithParam<GeometryCase> {};

// Rendered stars sit where wcslib, reading only the truth file, puts them.
TEST_P(RenderGeometry, CentroidsMatchWcslibProjectionOfTruth) {
  const GeometryCase& c = GetParam();
  RenderSpec desc;
  desc.ra_deg = c.ra;
  desc.dec_deg = c.dec;
  desc.scale_arcsec = c.scale_arcsec;
  desc.rotation_deg = c.rotation;
  desc.flipped = c.flipped;
  // Every case renders a 640 x 480 frame; only pointing, projection and PSF vary.
  desc.width = 640;
  desc.height = 480;
  // A SIP term is added only when the case asks for distortion, so the undistorted cases test the
  // plain projection.
  if (c.distortion != 0) desc.sip = radial_sip(c.distortion, desc.width, desc.height);
  desc.psf = c.psf;
  desc.fwhm_px = c.fwhm;
  desc.ellipticity = c.ellipticity;
  desc.psf_angle_deg = 30;
  desc.noise = c.noise;
  desc.sky_level = 500;
  desc.zero_point = 22;
  desc.full_well = 65000;
  desc.seed = 11;
  // Half the frame diagonal in degrees: hypot(640, 480) = 800 px, times 6 arcsec per pixel over
  // 3600, halved, is 0.667 degrees; the cap is 10% wider so stars reach past the corners.
  const double radius_deg = 0.5 * std::hypot(640.0, 480.0) * c.scale_arcsec / 3600;
  const auto catalogue = cap_stars(c.ra, c.dec, radius_deg * 1.1, 150, 8.5, 10.5, 5);

  const fs::path dir = scratch_dir();
  WriteOptions options;
  options.format = OutputFormat::FitsFloat;
  // The returned value is the path of the written image, checked below against the one the truth
  // file names; field.json is read from beside it.
  const auto written = render_to_files(desc, catalogue, options, (dir / "field").string());
  ASSERT_TRUE(written) << written.error();

  const auto truth = read_truth((dir / "field.json").string());
  ASSERT_TRUE(truth) << truth.error();
  EXPECT_EQ(truth->image_path, *written);
  // The projection is built from the truth JSON alone, so the check below does not go through the
  // renderer's own WCS code.
  const auto wcslib = WcslibProjection::from_truth(truth->json);
  ASSERT_TRUE(wcslib) << wcslib.error();
  const Plane image = read_fits(*written);
  ASSERT_EQ(image.width, 640);
  ASSERT_EQ(image.height, 480);

  // The listed truth positions are wcslib's to within numerical noise.
  ASSERT_FALSE(truth->json["stars"].empty());
  // Each listed star's pixel position must equal wcslib's projection of its sky position to 1e-5
  // px.
  for (const auto& s : truth->json["stars"]) {
    const auto p = wcslib->sky_to_pixel(s["ra_deg"], s["dec_deg"]);
    ASSERT_TRUE(p);
    EXPECT_NEAR((*p)[0], s["x"].get<double>(), 1e-5);
    EXPECT_NEAR((*p)[1], s["y"].get<double>(), 1e-5);
  }

  // Isolated, unsaturated stars well inside the frame.
  std::vector<Vec2> expected;
  // Catalogue stars wcslib cannot project are dropped, so each expected position is one the
  // reference projection produced.
  for (const auto& star : catalogue)
    if (auto p = wcslib->sky_to_pixel(star.ra_deg, star.dec_deg)) expected.push_back(*p);
  // The window widens for elongated PSFs by 1 / sqrt(1 - e); FWHM 3.5 and e 0.3 give 8.75 / 0.837
  // + 2 = 12.46 px, and FWHM 3 with e 0 gives 9.5 px.
  const double window = 2.5 * c.fwhm / std::sqrt(1 - c.ellipticity) + 2;
  int measured = 0;
  double worst = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto [x, y] = expected[i];
    // Keeps stars at least three windows from every edge, so the centroid's sky ring and window
    // stay inside the frame; with a 9.5 px window the margin is 28.5 px.
    if (x < 3 * window || y < 3 * window || x > 640 - 3 * window || y > 480 - 3 * window) continue;
    bool isolated = true;
    // A star counts as isolated only if no other projected position, including ones off the frame,
    // lies within four windows of it.
    for (size_t j = 0; j < expected.size() && isolated; ++j)
      isolated = i == j || std::hypot(expected[j][0] - x, expected[j][1] - y) > 4 * window;
    // Skips stars whose nearest pixel reaches 95% of the 65000 full well, so only unsaturated
    // profiles are measured.
    if (!isolated || image.at(std::lround(x), std::lround(y)) >= 0.95f * 65000) continue;
    // The centroid starts at wcslib's position; a failure to converge is a hard failure, not a
    // skip.
    const auto found = centroid(image, x, y, c.fwhm);
    ASSERT_TRUE(found) << x << "," << y;
    worst = std::max(worst, std::hypot((*found)[0] - x, (*found)[1] - y));
    ++measured;
  }
  // At least ten measured stars, so a strict isolation cut cannot make the tolerance check pass on
  // nothing.
  EXPECT_GE(measured, 10);
  EXPECT_LT(worst, c.tolerance_px) << measured << " stars";
}

// Cases cover rotation, parity, both SIP signs, Moffat and elliptical PSFs, a PSF narrower than
// the centroid's 4 px floor, a field across RA 0, a field 0.2 degrees from the pole, and a wide
// field where 800 px at 112 arcsec per pixel spans about 24.9 degrees; noisy cases get 0.1 px. The
// lambda makes each case's name the test's suffix.
INSTANTIATE_TEST_SUITE_P(
    Fields, RenderGeometry,
    ::testing::Values(
        GeometryCase{"plain", 120, 30, 6, 0, false, 0, PsfShape::Gaussian, 3, 0, false, 0.02},
        GeometryCase{"rotated_noisy", 200, -45, 6, 37, false, 0, PsfShape::Gaussian, 2.5, 0, true,
                     0.1},
        GeometryCase{"flipped", 10, 10, 6, -120, true, 0, PsfShape::Gaussian, 3, 0, false, 0.02},
        GeometryCase{"sip_pincushion", 300, 60, 6, 15, false, 0.01, PsfShape::Gaussian, 3, 0, false,
                     0.02},
        GeometryCase{"sip_barrel_flipped", 45, -20, 6, 80, true, -0.01, PsfShape::Moffat, 3, 0,
                     true, 0.1},
        GeometryCase{"moffat_elliptic", 250, 5, 6, 0, false, 0, PsfShape::Moffat, 3.5, 0.3, false,
                     0.02},
        GeometryCase{"narrow_psf", 150, 40, 6, 10, false, 0, PsfShape::Gaussian, 1.0, 0, false,
                     0.05},
        GeometryCase{"ra_wrap", 359.9, 0, 6, 0, false, 0, PsfShape::Gaussian, 3, 0, false, 0.02},
        GeometryCase{"near_pole", 80, 89.8, 6, 60, false, 0.005, PsfShape::Gaussian, 3, 0.1, true,
                     0.1},
        GeometryCase{"wide_20deg", 100, -60, 112, 25, false, -0.02, PsfShape::Gaussian, 2.5, 0,
                     false, 0.02}),
    [](const auto& info) { return std::string(info.param.name); });

// The truth file read back as the engine's Wcs and as wcslib's header agree,
// and max_pixel_error sees a known offset.
TEST(Truth, EngineWcsAgreesWithWcslib) {
  struct Case {
    const char* name;
    double ra, dec, scale, rotation;
    bool flipped;
    double distortion;
  };
  // Cases include a field half a degree from the south pole and one whose 1000 px diagonal at 60
  // arcsec per pixel spans about 16.7 degrees.
  const Case cases[] = {{"linear", 30, 40, 3, 20, false, 0},
                        {"flipped_pole", 200, -89.5, 20, -100, true, 0},
                        {"sip", 350, 10, 10, 45, false, 0.01},
                        {"sip_barrel_wide", 120, 60, 60, 170, true, -0.02}};
  // One directory serves all cases; each writes under its own name as the stem.
  const fs::path dir = scratch_dir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RenderSpec desc;
    desc.ra_deg = c.ra;
    desc.dec_deg = c.dec;
    desc.scale_arcsec = c.scale;
    desc.rotation_deg = c.rotation;
    desc.flipped = c.flipped;
    desc.width = 800;
    desc.height = 600;
    if (c.distortion != 0) desc.sip = radial_sip(c.distortion, desc.width, desc.height);
    desc.noise = false;
    WriteOptions options;
    const std::string stem = (dir / c.name).string();
    // An empty catalogue, since only the WCS written to the truth file is under test.
    ASSERT_TRUE(render_to_files(desc, {}, options, stem));
    const auto truth = read_truth(stem + ".json");
    ASSERT_TRUE(truth) << truth.error();
    // The truth's own Wcs, measured against the truth, must disagree by less than 1e-5 px at
    // worst.
    const auto error = kestrune::testing::max_pixel_error(truth->wcs, *truth);
    ASSERT_TRUE(error);
    EXPECT_LT(*error, 1e-5);
    // The parity and rotation named in the truth are those of its CD matrix.
    const auto& cd = truth->json["wcs"]["cd"];
    // The CD determinant's sign carries parity: the test requires it to be positive exactly for
    // the flipped cases.
    const double det = cd[0][0].get<double>() * cd[1][1].get<double>() -
                       cd[0][1].get<double>() * cd[1][0].get<double>();
    EXPECT_EQ(det > 0, c.flipped);
    // Rotation is recovered as atan2(-CD1_2, CD2_2), whose range (-180, 180] holds the -100 and
    // 170 degree cases unchanged.
    EXPECT_NEAR(std::atan2(-cd[0][1].get<double>(), cd[1][1].get<double>()) / kDegToRad, c.rotation,
                1e-9);
    // The square root of the determinant's magnitude is the pixel scale in degrees; for 3 arcsec
    // per pixel |det| = (3 / 3600)^2.
    EXPECT_NEAR(std::sqrt(std::abs(det)) * 3600, c.scale, 1e-9);

    // Moving the reference pixel by half a pixel moves every position by 0.5 px in x, so the error
    // measure must report about 0.5, showing it is not blind to a real offset.
    Wcs shifted = truth->wcs;
    shifted.crpix[0] += 0.5;
    const auto off = kestrune::testing::max_pixel_error(shifted, *truth);
    ASSERT_TRUE(off);
    EXPECT_NEAR(*off, 0.5, 0.05);
  }
}

// Summed flux of an isolated star is its magnitude's flux (after vignetting), within the noise.
TEST(RenderPhotometry, ApertureFluxMatchesMagnitude) {
  struct Case {
    const char* name;
    PsfShape psf;
    double fwhm, ellipticity, vignetting, gain;
    float mag;
  };
  // The faint case, at magnitude 13, is 10^0.8 = 6.3 times fainter than the others; the Moffat
  // case uses gain 2, so its photon noise term halves.
  const Case cases[] = {
      {"gaussian", PsfShape::Gaussian, 3, 0, 0, 1, 11},
      {"gaussian_faint", PsfShape::Gaussian, 2, 0, 0, 1, 13},
      {"undersampled", PsfShape::Gaussian, 0.8, 0, 0, 1, 11},
      {"moffat", PsfShape::Moffat, 3, 0, 0, 2, 11},
      {"elliptic", PsfShape::Gaussian, 3, 0.4, 0, 1, 11},
      {"vignetted", PsfShape::Gaussian, 3, 0, 0.3, 1, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RenderSpec desc;
    desc.width = 400;
    desc.height = 300;
    desc.scale_arcsec = 5;
    desc.psf = c.psf;
    desc.fwhm_px = c.fwhm;
    desc.ellipticity = c.ellipticity;
    desc.vignetting = c.vignetting;
    desc.gain = c.gain;
    desc.colour_scatter_mag = 0;
    desc.zero_point = 22;
    desc.sky_level = 300;
    // One star off the centre, where vignetting bites.
    const Wcs wcs = true_wcs(desc);
    const Vec2 sky = wcs.pixel_to_sky(300.3, 90.6);
    const CatalogStar star{sky[0] / kDegToRad, sky[1] / kDegToRad, c.mag};
    const auto image = render_field(desc, std::span(&star, 1));
    ASSERT_TRUE(image) << image.error();
    // Exactly one star must be reported, so stars[0] is the one placed.
    ASSERT_EQ(image->stars.size(), 1u);
    const double x = image->stars[0].x, y = image->stars[0].y;
    // Moffat wings fall slowly, so those cases use a fixed 40 px aperture; Gaussians use 6 FWHM,
    // 4.8 px for the undersampled case.
    const double radius = c.psf == PsfShape::Moffat ? 40 : 6 * c.fwhm;
    double sum = 0;
    int n = 0;
    // Every pixel within the aperture of the reported position is summed after removing the sky as
    // vignetted at that pixel.
    for (int py = 0; py < 300; ++py)
      for (int px = 0; px < 400; ++px)
        if (std::hypot(px - x, py - y) <= radius) {
          // The frame's centre is (199.5, 149.5) in pixel coordinates; vignetting falls with the
          // squared distance over the squared half-diagonal, reaching 1 - vignetting at the
          // corners.
          const double dx = px - 199.5, dy = py - 149.5;
          const double vig =
              1 - c.vignetting * (dx * dx + dy * dy) / (199.5 * 199.5 + 149.5 * 149.5);
          sum += image->at(px, py) - desc.sky_level * vig;
          ++n;
        }
    const double dx = x - 199.5, dy = y - 149.5;
    // For a star near (300.3, 90.6), dx = 100.8 and dy = -58.9 give 13629.85 / 62150.5 = 0.219, so
    // vignetting 0.3 leaves a factor of 0.934.
    const double vig = 1 - c.vignetting * (dx * dx + dy * dy) / (199.5 * 199.5 + 149.5 * 149.5);
    // Magnitude 11 against zero point 22 gives 10^4.4, about 25119 ADU, or about 23470 after that
    // 0.934 factor.
    const double flux = std::pow(10.0, -0.4 * (c.mag - 22)) * vig;
    // Variance is the sky noise of each of n pixels plus the star's photon noise, flux / gain in
    // ADU squared.
    const double sigma = std::sqrt(n * image->sky_sigma * image->sky_sigma + flux / c.gain);
    // The allowance is four standard deviations plus 0.2% of the expected flux.
    EXPECT_NEAR(sum, flux, 4 * sigma + 0.002 * flux) << "aperture of " << n << " pixels";
  }
}

// Each writer's file, read back with the format's own library, holds the
// rendered samples with pixel row 0 stored first.
TEST(RenderFormats, RereadWithRowZeroFirst) {
  RenderSpec desc;
  desc.width = 97;
  desc.height = 61;
  desc.scale_arcsec = 10;
  desc.noise = false;
  desc.sky_level = 900;
  // With a vertical gradient, a writer that stores rows in reverse gives different samples and
  // fails the exact comparison.
  desc.gradient = 0.4;
  desc.gradient_angle_deg = 90;  // rows differ, so a flip cannot pass
  desc.zero_point = 20;
  // One bright star near the top-left corner.
  const Vec2 sky = true_wcs(desc).pixel_to_sky(12, 8);
  const CatalogStar star{sky[0] / kDegToRad, sky[1] / kDegToRad, 9};

  struct Case {
    OutputFormat format;
    uint32_t channels;
  };
  // Fits, PNG16 and TIFF are read in both mono and colour; PNG8 only in mono.
  const Case cases[] = {
      {OutputFormat::Fits16, 1},    {OutputFormat::Fits16, 3}, {OutputFormat::FitsFloat, 1},
      {OutputFormat::FitsFloat, 3}, {OutputFormat::Png8, 1},   {OutputFormat::Png16, 3},
      {OutputFormat::Png16, 1},     {OutputFormat::Jpeg, 1},   {OutputFormat::Jpeg, 3},
      {OutputFormat::Tiff16, 1},    {OutputFormat::Tiff16, 3}};
  const fs::path dir = scratch_dir();
  for (const Case& c : cases) {
    // The label, such as a format name followed by x3, names both the trace and the file stem.
    const std::string label = std::string(format_name(c.format)) + "x" + std::to_string(c.channels);
    SCOPED_TRACE(label);
    // One spec is reused for all cases; only the channel count changes between them.
    desc.channels = c.channels;
    WriteOptions options;
    options.format = c.format;
    options.jpeg_quality = 95;
    // Colour TIFFs are deflate-compressed and mono ones uncompressed, so both paths of the writer
    // are read back.
    options.tiff_compression = c.channels == 3 ? TiffCompression::Deflate : TiffCompression::None;
    const std::string stem = (dir / label).string();
    const auto path = render_to_files(desc, std::span(&star, 1), options, stem);
    ASSERT_TRUE(path) << path.error();
    // The field is rendered again from the same spec to get the float samples the file should
    // hold; noise is off, so both renderings match.
    const auto image = render_field(desc, std::span(&star, 1));
    ASSERT_TRUE(image);
    const auto truth = read_truth(stem + ".json");
    ASSERT_TRUE(truth);
    EXPECT_EQ(truth->image_path, *path);

    // Expected stored sample for (x, y, c), and what the file holds.
    std::function<double(float)> quantise = [](float v) {
      return std::lround(std::clamp<double>(v, 0, 65535));
    };
    if (c.format == OutputFormat::FitsFloat) quantise = [](float v) { return double(v); };
    // 8-bit formats use the stretch the truth file records: normalise between black and white,
    // clamp, raise to gamma, scale by 255. With black 900, white 2900 and gamma 0.5, a value of
    // 1400 gives 0.25, then 0.5, then 127.5, rounded to 128.
    if (c.format == OutputFormat::Png8 || c.format == OutputFormat::Jpeg) {
      const auto& s = truth->json["output"]["stretch"];
      const double black = s["black"], white = s["white"], gamma = s["gamma"];
      quantise = [=](float v) {
        return std::lround(255 *
                           std::pow(std::clamp((v - black) / (white - black), 0.0, 1.0), gamma));
      };
    }
    // Same planar layout as the rendered image, sample (x, y, ch) at ch * plane + y * width + x.
    std::vector<double> stored;  // planar, like the image
    const size_t plane = size_t(desc.width) * desc.height;
    stored.resize(plane * c.channels);
    if (c.format == OutputFormat::Fits16 || c.format == OutputFormat::FitsFloat) {
      fitsfile* f = nullptr;
      int status = 0;
      fits_open_diskfile(&f, path->c_str(), READONLY, &status);
      int bitpix = 0, naxis = 0;
      long naxes[3] = {0, 0, 0};
      fits_get_img_param(f, 3, &bitpix, &naxis, naxes, &status);
      // BITPIX 16 for the integer writer and -32 for the float one, with a third axis only for
      // colour.
      EXPECT_EQ(bitpix, c.format == OutputFormat::Fits16 ? 16 : -32);
      EXPECT_EQ(naxis, c.channels == 3 ? 3 : 2);
      EXPECT_EQ(naxes[0], 97);
      EXPECT_EQ(naxes[1], 61);
      if (c.format == OutputFormat::Fits16) {
        double bzero = 0;
        fits_read_key(f, TDOUBLE, "BZERO", &bzero, nullptr, &status);
        // 32768 is the FITS offset that stores unsigned 16-bit samples in signed 16-bit integers.
        EXPECT_EQ(bzero, 32768);
      }
      // The WCS keys must be absent from the image header. Each lookup has its own status, so an
      // absent key, the expected outcome, does not stop later cfitsio calls.
      for (const char* key : {"CTYPE1", "CRVAL1", "CRPIX1", "CD1_1", "A_ORDER"}) {
        char value[FLEN_VALUE];
        int missing = 0;
        fits_read_keyword(f, key, value, nullptr, &missing);
        EXPECT_EQ(missing, KEY_NO_EXIST) << key << " must not be in the image";
      }
      std::vector<double> data(stored.size());
      int anynul = 0;
      // FITS stores the third axis outermost, so the file's order is already the planar order of
      // stored; the first row in the file is row 0.
      fits_read_img(f, TDOUBLE, 1, LONGLONG(data.size()), nullptr, data.data(), &anynul, &status);
      fits_close_file(f, &status);
      ASSERT_EQ(status, 0);
      stored = data;
    } else if (c.format == OutputFormat::Png8 || c.format == OutputFormat::Png16) {
      png_image png{};
      png.version = PNG_IMAGE_VERSION;
      ASSERT_TRUE(png_image_begin_read_from_file(&png, path->c_str()));
      const bool sixteen = c.format == OutputFormat::Png16;
      // The linear flag marks 16-bit data and the colour flag marks RGB.
      EXPECT_EQ(bool(png.format & PNG_FORMAT_FLAG_LINEAR), sixteen);
      EXPECT_EQ(bool(png.format & PNG_FORMAT_FLAG_COLOR), c.channels == 3);
      // Read the file's own sample values: no gamma or colour conversion.
      png_image_free(&png);
      FILE* fp = std::fopen(path->c_str(), "rb");
      png_structp rd = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
      png_infop info = png_create_info_struct(rd);
      png_init_io(rd, fp);
      png_read_png(rd, info, PNG_TRANSFORM_IDENTITY, nullptr);
      EXPECT_EQ(png_get_bit_depth(rd, info), sixteen ? 16 : 8);
      // Rows arrive top first with samples interleaved; a 16-bit sample is two bytes, high byte
      // first. With 3 channels, x = 5 and ch = 1 is sample 16, bytes 32 and 33.
      png_bytepp rows = png_get_rows(rd, info);
      for (uint32_t y = 0; y < desc.height; ++y)
        for (uint32_t x = 0; x < desc.width; ++x)
          for (uint32_t ch = 0; ch < c.channels; ++ch) {
            const size_t i = size_t(x) * c.channels + ch;
            stored[ch * plane + size_t(y) * desc.width + x] =
                sixteen ? rows[y][2 * i] * 256 + rows[y][2 * i + 1] : rows[y][i];
          }
      png_destroy_read_struct(&rd, &info, nullptr);
      std::fclose(fp);
    } else if (c.format == OutputFormat::Jpeg) {
      jpeg_decompress_struct cinfo{};
      jpeg_error_mgr err{};
      cinfo.err = jpeg_std_error(&err);
      jpeg_create_decompress(&cinfo);
      FILE* fp = std::fopen(path->c_str(), "rb");
      jpeg_stdio_src(&cinfo, fp);
      jpeg_read_header(&cinfo, TRUE);
      jpeg_start_decompress(&cinfo);
      EXPECT_EQ(cinfo.output_components, int(c.channels));
      std::vector<uint8_t> row(size_t(desc.width) * c.channels);
      while (cinfo.output_scanline < cinfo.output_height) {
        // output_scanline is the index of the row the next read returns, so rows are taken in file
        // order.
        const uint32_t y = cinfo.output_scanline;
        JSAMPROW r = row.data();
        jpeg_read_scanlines(&cinfo, &r, 1);
        for (uint32_t x = 0; x < desc.width; ++x)
          for (uint32_t ch = 0; ch < c.channels; ++ch)
            stored[ch * plane + size_t(y) * desc.width + x] = row[size_t(x) * c.channels + ch];
      }
      jpeg_finish_decompress(&cinfo);
      jpeg_destroy_decompress(&cinfo);
      std::fclose(fp);
    } else {
      TIFF* t = TIFFOpen(path->c_str(), "r");
      ASSERT_NE(t, nullptr);
      uint16_t bits = 0, spp = 0, orientation = 0;
      TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
      TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
      // The defaulted read yields the standard default when the file has no orientation tag.
      TIFFGetFieldDefaulted(t, TIFFTAG_ORIENTATION, &orientation);
      EXPECT_EQ(bits, 16);
      EXPECT_EQ(spp, c.channels);
      EXPECT_EQ(orientation, ORIENTATION_TOPLEFT);
      std::vector<uint16_t> row(size_t(desc.width) * c.channels);
      for (uint32_t y = 0; y < desc.height; ++y) {
        // Scanlines are read in increasing order, which compressed strips allow; sample 0 reads
        // whole rows of interleaved pixels.
        ASSERT_EQ(TIFFReadScanline(t, row.data(), y, 0), 1);
        for (uint32_t x = 0; x < desc.width; ++x)
          for (uint32_t ch = 0; ch < c.channels; ++ch)
            stored[ch * plane + size_t(y) * desc.width + x] = row[size_t(x) * c.channels + ch];
      }
      TIFFClose(t);
    }

    // Lossless formats hold exactly the quantised samples; JPEG stays close.
    double worst = 0, total = 0;
    for (uint32_t ch = 0; ch < c.channels; ++ch)
      for (uint32_t y = 0; y < desc.height; ++y)
        for (uint32_t x = 0; x < desc.width; ++x) {
          const double d = std::abs(stored[ch * plane + size_t(y) * desc.width + x] -
                                    quantise(image->at(x, y, ch)));
          worst = std::max(worst, d);
          total += d;
        }
    if (c.format == OutputFormat::Jpeg) {
      // JPEG passes if the mean error is under 1.5 grey levels; lossless formats must match each
      // sample exactly.
      EXPECT_LT(total / double(stored.size()), 1.5);
    } else {
      EXPECT_EQ(worst, 0);
    }
    // The star's peak is where it was put, in the top rows.
    const auto peak =
        std::max_element(stored.begin(), stored.begin() + long(plane)) - stored.begin();
    EXPECT_NEAR(double(peak % desc.width), 12, 1);
    EXPECT_NEAR(double(peak / desc.width), 8, 1);
  }
}

// The solver's own image loader sees the same samples, row 0 first.
TEST(RenderFormats, SolverLoaderReadsWrittenSamples) {
  // A 120 x 80 field with no stars, a vertical gradient and 5 hot pixels, rendered once and
  // written in three formats.
  RenderSpec desc;
  desc.width = 120;
  desc.height = 80;
  desc.scale_arcsec = 10;
  desc.gradient = 0.5;
  desc.gradient_angle_deg = 90;
  desc.hot_pixels = 5;
  const auto image = render_field(desc, {});
  ASSERT_TRUE(image);
  const fs::path dir = scratch_dir();
  for (OutputFormat format : {OutputFormat::Fits16, OutputFormat::Png16, OutputFormat::Tiff16}) {
    SCOPED_TRACE(std::string(format_name(format)));
    const std::string path = (dir / ("field" + std::string(format_extension(format)))).string();
    WriteOptions options;
    options.format = format;
    ASSERT_TRUE(write_image(path, *image, options));
    // The solver's loader returns one row-major plane; each sample must equal the rounded rendered
    // value.
    const auto plane = cli::load_image(path);
    ASSERT_TRUE(plane) << plane.error().text();
    ASSERT_EQ(plane->width, 120u);
    ASSERT_EQ(plane->height, 80u);
    int mismatches = 0;
    for (uint32_t y = 0; y < 80; ++y)
      for (uint32_t x = 0; x < 120; ++x)
        mismatches += plane->samples[y * 120 + x] != std::lround(image->at(x, y));
    EXPECT_EQ(mismatches, 0);
  }
}

// Saturation, hot pixels, the trail and the seed behave as asked.
TEST(RenderConditions, DetectorEffectsAndSeed) {
  RenderSpec desc;
  desc.width = 300;
  desc.height = 200;
  desc.scale_arcsec = 5;
  // Magnitude 6 against zero point 25 gives 10^7.6, about 4e7 ADU, far above the 40000 full well,
  // so the core must clip.
  desc.zero_point = 25;
  desc.full_well = 40000;
  const Vec2 sky = true_wcs(desc).pixel_to_sky(150, 100);
  const CatalogStar bright{sky[0] / kDegToRad, sky[1] / kDegToRad, 6};
  const auto a = render_field(desc, std::span(&bright, 1));
  ASSERT_TRUE(a);
  // A flat top: many pixels clipped at exactly the full well.
  const auto clipped = std::count(a->pixels.begin(), a->pixels.end(), 40000.0f);
  EXPECT_GT(clipped, 20);
  EXPECT_EQ(*std::max_element(a->pixels.begin(), a->pixels.end()), 40000.0f);

  const auto again = render_field(desc, std::span(&bright, 1));
  // The same spec and seed must give identical pixels, and seed 2 different ones.
  EXPECT_EQ(a->pixels, again->pixels) << "same seed, same image";
  RenderSpec other = desc;
  other.seed = 2;
  EXPECT_NE(a->pixels, render_field(other, std::span(&bright, 1))->pixels);

  RenderSpec hot = desc;
  hot.hot_pixels = 25;
  // A raised full well, so hot pixels above 10000 ADU are not capped at 40000; the field has no
  // stars.
  hot.full_well = 60000;
  const auto h = render_field(hot, {});
  const auto lit =
      std::count_if(h->pixels.begin(), h->pixels.end(), [](float v) { return v > 10000; });
  EXPECT_GE(lit, 23);  // two may land on one pixel
  EXPECT_LE(lit, 25);

  RenderSpec trail = desc;
  trail.satellite = true;
  trail.satellite_adu = 3000;
  trail.noise = false;
  const auto t = render_field(trail, {});
  const auto streak =
      std::count_if(t->pixels.begin(), t->pixels.end(), [](float v) { return v > 800 + 1500; });
  EXPECT_GT(streak, 200) << "a line across a 300 x 200 frame";

  RenderSpec faint = desc;
  faint.faint_stars = 40;
  const auto f = render_field(faint, std::span(&bright, 1));
  // All 40 added stars are marked as not from the catalogue, and none is brighter than magnitude
  // 6.
  EXPECT_EQ(std::count_if(f->stars.begin(), f->stars.end(),
                          [](const RenderedStar& s) { return !s.catalogue; }),
            40);
  for (const auto& s : f->stars)
    if (!s.catalogue) {
      EXPECT_GE(s.mag, 6.0f);
    }

  // Faint stars in proportion to the catalogue stars in the frame, the count
  // given for a fixed number then ignored.
  RenderSpec ratio = desc;
  ratio.faint_stars = 40;
  ratio.faint_per_catalogue_star = 2.5;
  // 4000 stars of magnitude 12 to 15 over a 1 degree cap cover the frame, whose diagonal is
  // hypot(300, 200) x 5 / 3600 = 0.5 degrees.
  const auto deep = cap_stars(desc.ra_deg, desc.dec_deg, 1.0, 4000, 12, 15, 8);
  const auto r = render_field(ratio, deep);
  ASSERT_TRUE(r) << r.error();
  // In frame means within the pixel edges, -0.5 to width - 0.5, since pixel centres lie at whole
  // numbers.
  const auto in_frame = std::count_if(r->stars.begin(), r->stars.end(), [&](const RenderedStar& s) {
    return s.catalogue && s.x >= -0.5 && s.x < desc.width - 0.5 && s.y >= -0.5 &&
           s.y < desc.height - 0.5;
  });
  const auto added = std::count_if(r->stars.begin(), r->stars.end(),
                                   [](const RenderedStar& s) { return !s.catalogue; });
  ASSERT_GT(in_frame, 20);
  // The added count must be 2.5 per catalogue star in frame, rounded half away from zero: 37 gives
  // 92.5, so 93, not the fixed 40.
  EXPECT_EQ(added, std::lround(2.5 * in_frame));
}

TEST(RenderSpecCheck, RejectsUnusableSpecs) {
  struct Case {
    const char* name;
    void (*change)(RenderSpec&);
  };
  // Each case applies one change to a default spec, and rendering it must fail.
  const Case cases[] = {
      {"zero width", [](RenderSpec& s) { s.width = 0; }},
      {"two channels", [](RenderSpec& s) { s.channels = 2; }},
      {"zero scale", [](RenderSpec& s) { s.scale_arcsec = 0; }},
      {"NaN scale", [](RenderSpec& s) { s.scale_arcsec = std::nan(""); }},
      {"zero fwhm", [](RenderSpec& s) { s.fwhm_px = 0; }},
      {"ellipticity 1", [](RenderSpec& s) { s.ellipticity = 1; }},
      {"Moffat beta 1",
       [](RenderSpec& s) {
         s.psf = PsfShape::Moffat;
         s.moffat_beta = 1;
       }},
      {"dec beyond pole", [](RenderSpec& s) { s.dec_deg = 91; }},
      {"field over 120 degrees", [](RenderSpec& s) { s.scale_arcsec = 400; }},
      {"zero gain", [](RenderSpec& s) { s.gain = 0; }},
  };
  for (const Case& c : cases) {
    RenderSpec desc;
    c.change(desc);
    EXPECT_FALSE(render_field(desc, {})) << c.name;
  }
}

// Batch fields: reproducible, pointings uniform on the sphere, diagonals log-uniform.
TEST(RenderBatch, RandomFieldsCoverTheRanges) {
  // 4000 fields from seed 99 with diagonals between 0.5 and 32 degrees.
  BatchRanges ranges;
  ranges.diagonal_min_deg = 0.5;
  ranges.diagonal_max_deg = 32;
  constexpr int kFields = 4000;
  int equatorial = 0, small = 0;
  for (int i = 0; i < kFields; ++i) {
    const RandomField f = random_field(ranges, 99, i);
    const RenderSpec& s = f.desc;
    const double diagonal = std::hypot(double(s.width), double(s.height)) * s.scale_arcsec / 3600;
    ASSERT_GE(diagonal, 0.5 - 1e-9);
    ASSERT_LE(diagonal, 32 + 1e-9);
    ASSERT_GE(s.width, ranges.width_min);
    ASSERT_LE(s.width, ranges.width_max);
    equatorial +=
        std::abs(s.dec_deg) < 30;  // half the sphere lies within 30 degrees of the equator
    small += diagonal < 4;         // the geometric middle of [0.5, 32]
  }
  // Binomial spread for 4000 draws at 0.5 is sqrt(0.25 / 4000) = 0.0079, so 0.03 allows about 3.8
  // standard deviations; a log-uniform diagonal puts half below sqrt(0.5 x 32) = 4.
  EXPECT_NEAR(equatorial / double(kFields), 0.5, 0.03);
  EXPECT_NEAR(small / double(kFields), 0.5, 0.03);
  // The same seed and index must reproduce a field; index 8 must give a different pointing.
  const RandomField a = random_field(ranges, 99, 7), b = random_field(ranges, 99, 7);
  EXPECT_EQ(a.desc.ra_deg, b.desc.ra_deg);
  EXPECT_EQ(a.desc.seed, b.desc.seed);
  EXPECT_NE(a.desc.ra_deg, random_field(ranges, 99, 8).desc.ra_deg);

  // Within a region every field lies whole inside it, spread over it; nothing
  // else about a field changes.
  BatchRanges narrow = ranges;
  narrow.diagonal_max_deg = 4;
  // A copy of the narrow ranges with a circular region of radius 12 degrees around ra 285, dec 32
  // added, so the two differ only in the region.
  BatchRanges regional = narrow;
  regional.region = SkyRegion{285, 32, 12};
  int outer = 0;
  for (int i = 0; i < 2000; ++i) {
    const RandomField f = random_field(regional, 99, i), g = random_field(narrow, 99, i);
    const RenderSpec& s = f.desc;
    const double diagonal = std::hypot(double(s.width), double(s.height)) * s.scale_arcsec / 3600;
    // Angular distance from the region's centre by the spherical law of cosines.
    const double from_centre =
        std::acos(std::sin(s.dec_deg * kDegToRad) * std::sin(32 * kDegToRad) +
                  std::cos(s.dec_deg * kDegToRad) * std::cos(32 * kDegToRad) *
                      std::cos((s.ra_deg - 285) * kDegToRad)) /
        kDegToRad;
    // Field centre plus half the diagonal must stay within the 12 degree radius, so the whole
    // field lies inside.
    ASSERT_LE(from_centre + diagonal / 2, 12 + 1e-9) << i;
    outer += from_centre > 12 / std::sqrt(2.0);  // the outer half of the area, for small fields
    // The same index with and without the region must share seed, width and zero point, so the
    // region changes only where fields point.
    EXPECT_EQ(s.seed, g.desc.seed);
    EXPECT_EQ(s.width, g.desc.width);
    EXPECT_EQ(s.zero_point, g.desc.zero_point);
  }
  // More than 600 of 2000, or 30%, must lie beyond 12 / sqrt(2) degrees.
  EXPECT_GT(outer, 600);
}

// The merged-catalogue cache returns what the files hold and follows changes to them.
TEST(RenderCatalog, CacheFollowsItsInputs) {
  const fs::path dir = scratch_dir();
  const std::string csv = (dir / "stars.csv").string();
  // Two stars, so the parsed catalogue's size and values can be checked exactly.
  ASSERT_TRUE(write_text(csv, "ra_deg,dec_deg,mag\n10.5,20.25,7.5\n11,21,6\n"));
  const std::string paths[] = {csv};
  const auto first = load_render_catalog(paths, (dir / "cache").string());
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->size(), 2u);
  // The first load must leave exactly one entry in the cache directory.
  ASSERT_EQ(std::distance(fs::directory_iterator(dir / "cache"), fs::directory_iterator{}), 1);
  const auto cached = load_render_catalog(paths, (dir / "cache").string());
  ASSERT_TRUE(cached);
  ASSERT_EQ(cached->size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*cached)[i].ra_deg, (*first)[i].ra_deg);
    EXPECT_EQ((*cached)[i].dec_deg, (*first)[i].dec_deg);
    EXPECT_EQ((*cached)[i].mag, (*first)[i].mag);
  }
  // A third row is written to the same file; the next load must return 3 stars, not the cached 2.
  ASSERT_TRUE(write_text(csv, "ra_deg,dec_deg,mag\n10.5,20.25,7.5\n11,21,6\n50,-10,9\n"));
  const auto changed = load_render_catalog(paths, (dir / "cache").string());
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->size(), 3u);
  const std::string missing[] = {(dir / "none.csv").string()};
  // A catalogue path that does not exist must fail, not fall back to the cache.
  EXPECT_FALSE(load_render_catalog(missing, (dir / "cache").string()));
}

}  // namespace

#ifdef KESTRUNE_RENDER_PATH
namespace {

// Runs a shell command with its output discarded; the callers treat any nonzero return as failure.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// The program wires its options through to the files it writes.
TEST(RenderProgram, SingleFieldAndBatch) {
  const fs::path dir = scratch_dir();
  const std::string csv = (dir / "stars.csv").string();
  ASSERT_TRUE(write_text(csv, "ra_deg,dec_deg,mag\n150.1,20.05,8\n149.9,19.9,9\n150.3,20.2,10\n"));
  // Every command starts from a three-star catalogue near ra 150, dec 20, with --no-cache.
  const std::string base = std::string(KESTRUNE_RENDER_PATH) + " --no-cache --catalog " + csv;

  ASSERT_EQ(
      run(base +
          " --ra 150 --dec 20 --diagonal 2 -W 400 -H 300 --rotation 33 --flip --distortion 0.004" +
          " --fwhm 2.2 --psf moffat --colour -f png16 --seed 5 -o " + (dir / "one").string()),
      0);
  const auto truth = read_truth((dir / "one.json").string());
  ASSERT_TRUE(truth) << truth.error();
  EXPECT_TRUE(fs::exists(dir / "one.png"));
  // The truth must echo the single-field options: diagonal, flip, rotation, colour, format, PSF,
  // seed and the SIP from --distortion.
  EXPECT_NEAR(truth->json["diagonal_deg"].get<double>(), 2, 1e-9);
  EXPECT_EQ(truth->json["parity"], "flipped");
  EXPECT_EQ(truth->json["rotation_deg"], 33);
  EXPECT_EQ(truth->json["channels"], 3);
  EXPECT_EQ(truth->json["format"], "png16");
  EXPECT_EQ(truth->json["render"]["psf"], "moffat");
  EXPECT_EQ(truth->json["render"]["seed"], 5);
  EXPECT_FALSE(truth->json["wcs"]["sip"].is_null());
  // All three catalogue stars lie within about 0.3 degrees of the centre, well inside the 2 degree
  // diagonal, so all must be listed.
  EXPECT_EQ(truth->json["stars"].size(), 3u);

  const fs::path batch = dir / "batch";
  ASSERT_EQ(
      run(base + " batch -n 3 --width-min 200 --width-max 300 --formats png8,tiff16 --seed 9 -d " +
          batch.string()),
      0);
  std::ifstream index(batch / "index.csv");
  std::string line;
  std::getline(index, line);
  // rfind from position 0 is a starts-with test on the index header.
  EXPECT_EQ(line.rfind("image,truth,format", 0), 0u);
  int rows = 0;
  while (std::getline(index, line)) {
    ++rows;
    const std::string image = line.substr(0, line.find(','));
    EXPECT_TRUE(fs::exists(batch / image)) << image;
    const std::string ext = fs::path(image).extension().string();
    EXPECT_TRUE(ext == ".png" || ext == ".tif") << image;
    // Each row's truth file shares the image's stem with a .json extension and must name the
    // image's full path.
    const auto t = read_truth((batch / fs::path(image).replace_extension(".json")).string());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->image_path, (batch / image).string());
  }
  // One index row per field, as asked with -n 3.
  EXPECT_EQ(rows, 3);

  struct Bad {
    const char* name;
    const char* args;
  };
  // Each set of bad options is appended to the otherwise valid base command, and the program must
  // exit nonzero.
  const Bad bad[] = {{"short SIP list", " --sip-order 3 --sip-a 1e-6,0,0 --sip-b 0,0,0"},
                     {"unknown format", " -f gif"},
                     {"scale and diagonal", " --scale 2 --diagonal 3"},
                     {"zero width", " -W 0"}};
  for (const Bad& b : bad)
    EXPECT_NE(run(base + b.args + " -o " + (dir / "bad").string()), 0) << b.name;
  // All four failing runs share the stem bad, so one check covers that none of them left a truth
  // file.
  EXPECT_FALSE(fs::exists(dir / "bad.json"));
}

}  // namespace
#endif
