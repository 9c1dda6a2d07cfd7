// builder.hpp — turning star catalogues into a star database.
//
// The builder reads and merges the catalogues, keeps the stars inside an
// optional magnitude limit and sky region, and plans the bands. Each band
// serves one range of image diagonals: its star list is uniformised (the
// brightest stars of each HEALPix cell, so that a field of the band's size
// holds a few hundred stars), and its patterns are the quads among the
// brightest stars of small sky neighbourhoods, centred on the cells of a finer
// grid. Those neighbourhood stars are what an image of that size shows as its
// brightest, so the image's first quads are usually stored. Band 0 of the wide
// plan lists every kept star, because the solver's dense refinement passes
// read band 0; the narrow plan, meant for deep catalogues, caps band 0 too, and
// stars that no band lists are not written.
//
// build_database runs the whole chain, writes the file through the writer
// library and loads it back with full verification before reporting success.
// The neighbourhood search of each band runs on two threads. Everything is
// deterministic: the same inputs give the same bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/catalog.hpp"
#include "tools/db_writer.hpp"

namespace kestrune::tools {

struct BandPlan {
  double fov_deg = 0;           // field diagonal the band's patterns serve
  uint32_t depth = 0;           // HEALPix depth of the band's star index
  uint32_t stars_per_cell = 0;  // brightest stars listed per selection cell; 0 lists every star
  uint32_t select_depth = 0;    // depth of the selection cells (never coarser than `depth`)
  uint32_t centre_depth = 0;    // neighbourhoods are centred on the cells of this depth
  double radius_deg = 0;        // neighbourhood radius
  uint32_t quad_stars = 0;      // quads are formed among this many brightest neighbourhood stars
  double min_side_deg = 0;      // quads whose longest side is shorter are not stored
  double size_scale_rad = 0;    // angle of a pattern size of 65535
};

// The band serving diagonals around `fov_deg`, with every derived parameter.
// `densest` lists every star (band 0 of the wide plan and of --bands plans).
BandPlan band_for_fov(double fov_deg, bool densest);

// The wide plan (the default): image diagonals from 0.5 to 60 degrees, band 0
// listing every star. Suits catalogues of a few million stars (Tycho-2 depth).
std::vector<BandPlan> default_band_plan();

// The narrow plan: image diagonals from 0.1 to 2 degrees, for deep
// catalogues; every band, band 0 included, lists only what its fields need.
std::vector<BandPlan> narrow_band_plan();
// The pattern table of a narrow database may fill this far: its patterns are
// most of the file, and lookups measure no slower at this fill.
inline constexpr double kNarrowMaxLoad = 0.75;

// A plan by its use: "wide" or "narrow".
[[nodiscard]] std::expected<std::vector<BandPlan>, std::string> field_plan(std::string_view name);

// "0.67,1.3,2.6": one band per field diagonal in degrees, ascending, 1 to 8 of
// them; the first band lists every star.
[[nodiscard]] std::expected<std::vector<BandPlan>, std::string> parse_band_plan(
    std::string_view text);

// Called with a phase name and the fraction of it done (0 to 1).
using Progress = std::function<void(std::string_view phase, double fraction)>;

struct BuildOptions {
  std::vector<BandPlan> bands = default_band_plan();
  std::optional<double> mag_limit;  // keep stars at most this faint
  std::optional<SkyRegion> region;  // keep stars within the region
  double epoch = 2000.0;            // Gaia positions are moved to this Julian year
  double max_load = 0.5;            // slot table fill
  Progress progress;
};

struct BandSummary {
  BandPlan plan;
  uint32_t star_list_len = 0;
  uint64_t neighbourhoods = 0;
  uint64_t patterns = 0;  // as written
};

struct BuildSummary {
  uint64_t rows_read = 0;       // rows (stars) in the files
  uint64_t no_position = 0;     // rows skipped for want of a position
  uint64_t no_magnitude = 0;    // rows skipped for want of a magnitude
  uint64_t moved = 0;           // rows moved to the epoch with their proper motion
  uint64_t stars_read = 0;      // stars read (within the limit and region when given)
  uint64_t stars_merged = 0;    // after merging duplicates
  uint64_t stars_selected = 0;  // after the magnitude limit and region
  uint64_t stars_kept = 0;      // listed in some band, and so written
  std::vector<BandSummary> bands;
  WriteStats write;
};

// Catalogue stars to star records: the magnitude limit and region applied,
// sorted brightest first, so that star ids follow brightness. The key is
// round(mag * 1000).
std::vector<StarRecord> select_stars(const std::vector<CatalogStar>& merged,
                                     const BuildOptions& options);

// The bands and patterns of a database over `stars` (as select_stars returns
// them). Stars that no band lists are left out of the database.
[[nodiscard]] std::expected<DbSpec, std::string> plan_database(
    std::vector<StarRecord> stars, const BuildOptions& options,
    std::vector<BandSummary>* band_summaries = nullptr);

// Reads `inputs` (streamed, keeping only the stars within the limit and
// region), merges them, plans, writes `output` and verifies it by loading it
// with every check. On any failure nothing is left at `output`.
[[nodiscard]] std::expected<BuildSummary, std::string> build_database(
    const std::vector<std::string>& inputs, const std::string& output, const BuildOptions& options);

}  // namespace kestrune::tools
