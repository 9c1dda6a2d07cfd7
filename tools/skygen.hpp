// skygen.hpp — a synthetic deep star catalogue for testing narrow fields.
//
// No deep catalogue (Gaia, UCAC) comes with the packages this project installs
// from, so narrow-field databases are tested on a generated one: the real
// bright stars of a region (Tycho-2 and the bright-star table), filled out to a
// faint limit with synthetic stars whose counts follow magnitude and galactic
// latitude as real counts do, written as a Gaia archive export (positions at
// epoch 2016.0 with proper motions) that kestrune_build reads and
// kestrune_render draws. The sky is generated HEALPix patch by patch, each
// patch from its own seeded stream, so a region of any size streams out in
// bounded memory and the same seed gives the same rows for the same patch.
//
// The count model: the cumulative number of stars per square degree brighter
// than m, averaged over the sky (tabulated from whole-sky counts, about 1700
// per square degree to m = 16), times a latitude profile r(m) (1 + c(m)
// exp(-|b| / 12 deg)) whose sky average is 1, with the pole-to-average ratio
// r falling from 0.3 at m = 10 to 0.06 at m = 20 (the Milky Way's contrast
// grows towards faint magnitudes). A smooth random modulation (by default of
// plus or minus a quarter, over 3 to 15 degrees) stands in for clusters and dust.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "tools/catalog.hpp"

namespace kestrune::tools {

// Galactic latitude, degrees, of an ICRS direction in degrees.
double galactic_latitude(double ra_deg, double dec_deg);

// Stars per square degree brighter than `mag` at galactic latitude `b_deg`,
// without the random modulation.
double model_star_density(double mag, double b_deg);

struct SkygenOptions {
  SkyRegion region;
  double mag_limit = 16.0;
  uint64_t seed = 1;
  // Synthetic stars start here; brighter ones come from the real catalogue alone.
  double fill_from_mag = 10.0;
  double ref_epoch = kGaiaDr3Epoch;  // epoch of the written positions
  // Share of synthetic stars fainter than 15 written without proper motion (as
  // Gaia's two-parameter solutions), and of all rows without a magnitude.
  double no_motion_fraction = 0.02;
  double no_magnitude_fraction = 0.001;
  // Amplitude of the smooth random modulation of the counts (0 turns it off).
  double clustering = 0.25;
};

// A row of the written catalogue. ra/dec are the positions at epoch 2000;
// the writer moves them to ref_epoch with the proper motion.
struct SkyStar {
  uint64_t source_id;
  double ra_deg, dec_deg;
  float mag;
  float pmra, pmdec;  // mas/yr, pmra times cos Dec
  bool has_motion;
  bool has_magnitude;
  bool real;  // from the bright catalogue
};

struct SkygenStats {
  uint64_t patches = 0;
  uint64_t real = 0;       // bright catalogue stars written
  uint64_t synthetic = 0;  // generated stars written
};

// Generates the region patch by patch; `sink` receives each patch's stars.
// `bright` holds the real stars (merged, any order, any extent).
SkygenStats generate_sky(const SkygenOptions& options, std::span<const CatalogStar> bright,
                         const std::function<void(std::span<const SkyStar>)>& sink,
                         const std::function<void(double)>& progress = {});

// The header and a row of a Gaia-style export, as the generator writes them.
std::string gaia_csv_header();
void append_gaia_row(std::string& out, const SkyStar& star, double ref_epoch);

// generate_sky into `path` (gzip when gzip_level is 1 to 9), written atomically.
[[nodiscard]] std::expected<SkygenStats, std::string> write_sky(
    const std::string& path, int gzip_level, const SkygenOptions& options,
    std::span<const CatalogStar> bright, const std::function<void(double)>& progress = {});

}  // namespace kestrune::tools
