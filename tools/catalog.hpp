// catalog.hpp — reading real star catalogues for the builder and the renderer.
//
// Four sources, all reduced to (RA, Dec, magnitude) in degrees: the Tycho-2
// star table packed in a Debian data package (three binary-table extensions
// recognised by their first column name), the bright-star text table of
// another Debian package (fixed columns), a plain CSV file with the columns
// ra_deg, dec_deg, mag, and a Gaia archive export (CSV with source_id, ra,
// dec, phot_g_mean_mag and optionally pmra, pmdec, ref_epoch). Text files may
// be gzip-compressed. Gaia positions are moved with their proper motions to
// the epoch asked for; Gaia rows without a position or magnitude are counted
// and skipped, while anything else unreadable refuses the file, naming it and
// the row or line.
//
// read_catalog streams: stars reach the caller in batches, already filtered by
// magnitude and region, so a catalogue of tens of millions of rows never has
// to be held whole. The text is decompressed on a second thread while the
// calling thread parses.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrune::tools {

struct CatalogStar {
  double ra_deg;
  double dec_deg;
  float mag;
};

// A cone on the sky, in degrees.
struct SkyRegion {
  double ra_deg = 0;
  double dec_deg = 0;
  double radius_deg = 180;
};

// Gaia DR3 positions are given at this epoch when a file has no ref_epoch column.
inline constexpr double kGaiaDr3Epoch = 2016.0;

struct ReadOptions {
  double epoch = 2000.0;                 // Julian year that Gaia positions are moved to
  std::optional<double> mag_limit;       // rows fainter than this are dropped
  std::optional<SkyRegion> region;       // rows outside are dropped
  std::function<void(double)> progress;  // fraction of the file read, now and then
};

struct ReadStats {
  uint64_t rows = 0;          // data rows (stars of binary tables)
  uint64_t kept = 0;          // handed to the sink
  uint64_t no_position = 0;   // Gaia rows without ra or dec, skipped
  uint64_t no_magnitude = 0;  // Gaia rows without a magnitude, skipped
  uint64_t moved = 0;         // Gaia rows moved with their proper motion
};

// Receives the kept stars in file order, a batch at a time.
using StarSink = std::function<void(std::span<const CatalogStar>)>;

// Reads by file name: *.fits (Tycho-2 table), *.dat (bright stars), anything
// else as text (CSV or Gaia export, plain or gzip).
[[nodiscard]] std::expected<ReadStats, std::string> read_catalog(const std::string& path,
                                                                 const ReadOptions& options,
                                                                 const StarSink& sink);

// The whole file at epoch 2000, unfiltered.
[[nodiscard]] std::expected<std::vector<CatalogStar>, std::string> read_catalog(
    const std::string& path);

[[nodiscard]] std::expected<std::vector<CatalogStar>, std::string> read_tycho2_fits(
    const std::string& path);
[[nodiscard]] std::expected<std::vector<CatalogStar>, std::string> read_kstars_dat(
    const std::string& path);
[[nodiscard]] std::expected<std::vector<CatalogStar>, std::string> read_csv_catalog(
    const std::string& path);

// Moves a position by a proper motion (mas/yr, the RA part multiplied by
// cos Dec as Gaia gives it) over `years`, along the great circle.
CatalogStar propagate(const CatalogStar& star, double pmra_mas_yr, double pmdec_mas_yr,
                      double years);

// Merges stars within `radius_arcsec` and `mag_tolerance` of each other into
// one (the brighter entry wins); the result is sorted by magnitude.
std::vector<CatalogStar> merge_catalogs(std::vector<CatalogStar> stars, double radius_arcsec = 3.0,
                                        float mag_tolerance = 1.0f);

// The cache directory: $KESTRUNE_CACHE_DIR, else the first "cache" folder
// holding catalogues above the running executable (build trees sit in the
// source tree), else "cache".
std::string default_cache_dir();

// The default catalogue files that scripts/fetch_catalogues puts in cache/catalogues.
std::vector<std::string> default_catalog_paths(const std::string& cache_dir);

}  // namespace kestrune::tools
