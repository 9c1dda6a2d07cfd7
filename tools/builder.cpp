// builder.cpp — band planning, neighbourhood quads and the build chain.
#include "tools/builder.hpp"

#include <healpix_cxx/healpix_base.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <sstream>
#include <thread>

#include "cli/platform.hpp"
#include "core/db.hpp"
#include "core/pattern.hpp"

namespace kestrune::tools {
namespace {

constexpr double kSkyDeg2 = 4.0 * std::numbers::pi * kRadToDeg * kRadToDeg;

// Stars of a band's uniformised list in the smallest field it serves
// (diagonal fov / kBandFovLow, aspect 4:3): well above the 80 that verification
// projects, far below the tens of thousands that would slow cone queries.
constexpr double kStarsPerSmallestField = 150.0;
constexpr double kSmallestFieldArea =
    0.48 / (pattern::kBandFovLow * pattern::kBandFovLow);  // times fov^2
// Neighbourhood radius as a fraction of the band's fov: its few brightest
// stars are then among the twenty brightest of an image the band serves.
constexpr double kRadiusPerFov = 0.35;
constexpr uint32_t kQuadStars = 6;
// Neighbourhood centres lie this many radii apart: neighbouring neighbourhoods
// overlap by far more than half, so that any image holds several whole ones.
constexpr double kCentreSpacingPerRadius = 0.75;
constexpr double kMinSidePerFov = 0.2;
// The longest quad side a band stores: the largest implied diagonal it accepts.
constexpr double kSizeScalePerFov = pattern::kBandFovHigh;
// The file holds a cell table of 12 * 4^depth entries per band whatever the
// region: at depth 9 that is 12.6 MB, at 11 already 201 MB. Narrow bands
// select their stars on finer cells but index them at this depth; a cone
// query then tests a few hundred more stars, which costs microseconds.
constexpr uint32_t kMaxIndexDepth = 9;
// Neighbourhood searches of the builder stop refining here: a direct cell
// table of depth 10 has 12.6 million entries.
constexpr uint32_t kMaxSearchDepth = 10;
// The narrow plan, for image diagonals of 0.1 to 1.5 degrees. Band 0 (0.085)
// puts the smallest fields, 0.1 degree, inside the range where its quads match
// reliably (0.75 F to 1.6 F); from 0.17 up the bands sit a factor of sqrt(2)
// apart, so that every diagonal from 0.13 to 2 degrees lies in that range of
// two bands, which pays where a deep catalogue still gives a frame only ten or
// twenty stars. Between 0.085 and 0.17 a single band: its neighbourhoods are
// centred on the finest grid of all (depth 11, 0.03 degrees), so a second band
// there would cost as many patterns as all the others together.
constexpr std::array kNarrowFov{0.085, 0.17, 0.24, 0.34, 0.48, 0.68, 0.96, 1.36};
// Band 0 of the narrow plan lists a hundred stars in the smallest field it
// serves, enough for verification (it projects 80) and for the refinement's
// dense passes, and no more: on a dense export its list is most of the file.
constexpr double kNarrowDenseStars = 100.0;
// Stars this far outside a region are read too, so that duplicates of stars on
// its edge are merged as they would be from the whole catalogue.
constexpr double kRegionMarginDeg = 10.0 / 3600.0;
// Cell indexes of up to this many cells are direct tables (depth 10 and coarser).
constexpr uint64_t kDenseCells = 1ULL << 24;
// Selection counts one byte per cell up to this many cells (depth 12, 201 MB).
constexpr uint64_t kCountedCells = 1ULL << 28;
// Below this many neighbourhoods a band is searched on one thread.
constexpr size_t kParallelCentres = 1 << 14;

template <class... Args>
std::string cat(const Args&... args) {
  std::ostringstream out;
  (out << ... << args);
  return out.str();
}

double cell_deg(uint32_t depth) {
  return std::sqrt(kSkyDeg2 / 12.0) / std::ldexp(1.0, static_cast<int>(depth));
}
double cell_area_deg2(uint32_t depth) {
  return kSkyDeg2 / (12.0 * std::ldexp(1.0, 2 * static_cast<int>(depth)));
}

// The coarsest depth whose cells are at most `size_deg` wide.
uint32_t depth_for(double size_deg) {
  uint32_t d = 0;
  while (d < kDbMaxDepth && cell_deg(d) > size_deg) ++d;
  return d;
}

// The depth whose cells come closest to `size_deg` wide (in ratio).
uint32_t depth_near(double size_deg) {
  const double d = std::round(std::log2(cell_deg(0) / size_deg));
  return static_cast<uint32_t>(std::clamp(d, 0.0, double{kDbMaxDepth}));
}

// The per-cell cap that gives about `stars` listed stars in the smallest field the band serves.
uint32_t stars_per_cell(const BandPlan& plan, double stars) {
  const double per_cell = stars * cell_area_deg2(plan.select_depth) /
                          (kSmallestFieldArea * plan.fov_deg * plan.fov_deg);
  return static_cast<uint32_t>(std::clamp(std::ceil(per_cell), 4.0, 1e6));
}

vec3 to_vec3(const StarRecord& s) { return vec3(s.x, s.y, s.z); }

void report(const Progress& progress, std::string_view phase, double fraction) {
  if (progress) progress(phase, fraction);
}

// Stars of one band grouped by cell at the band's depth, brightest first within a cell.
// The cell at `depth` of each of `ids`, worked out on two threads.
std::vector<uint64_t> cells_of(const std::vector<StarRecord>& stars, std::span<const uint32_t> ids,
                               uint32_t depth) {
  std::vector<uint64_t> cells(ids.size());
  auto work = [&](size_t first, size_t last) {
    const T_Healpix_Base<int64_t> grid(static_cast<int>(depth), NEST);
    for (size_t i = first; i < last; ++i)
      cells[i] = static_cast<uint64_t>(grid.vec2pix(to_vec3(stars[ids[i]])));
  };
  const size_t half = ids.size() / 2;
  std::jthread second(work, half, ids.size());
  work(0, half);
  return cells;
}

// Stars of one band grouped by cell at the band's depth, brightest first within a cell.
struct CellIndex {
  uint32_t depth = 0;
  std::vector<uint64_t> cells;   // sorted distinct cells that hold stars
  std::vector<uint32_t> starts;  // per entry of `cells`, into `ids`; one extra at the end
  std::vector<uint32_t> ids;
  // Direct table of starts by cell where the grid is small enough (then
  // `cells` and `starts` stay empty).
  std::vector<uint32_t> dense;

  // `band_ids` ascending.
  CellIndex(const std::vector<StarRecord>& stars, const std::vector<uint32_t>& band_ids, uint32_t d)
      : depth(d) {
    const std::vector<uint64_t> cell = cells_of(stars, band_ids, d);
    const uint64_t n = cell_count(depth);
    if (n <= kDenseCells) {
      // A counting sort: ids in ascending order within each cell.
      dense.assign(n + 1, 0);
      for (uint64_t c : cell) ++dense[c + 1];
      for (uint64_t c = 0; c < n; ++c) dense[c + 1] += dense[c];
      std::vector<uint32_t> at(dense.begin(), dense.end() - 1);
      ids.resize(band_ids.size());
      for (size_t i = 0; i < band_ids.size(); ++i) ids[at[cell[i]]++] = band_ids[i];
      return;
    }
    std::vector<std::pair<uint64_t, uint32_t>> keyed(band_ids.size());
    for (size_t i = 0; i < band_ids.size(); ++i) keyed[i] = {cell[i], band_ids[i]};
    std::ranges::sort(keyed);
    ids.reserve(keyed.size());
    for (size_t i = 0; i < keyed.size(); ++i) {
      if (i == 0 || keyed[i].first != keyed[i - 1].first) {
        cells.push_back(keyed[i].first);
        starts.push_back(static_cast<uint32_t>(i));
      }
      ids.push_back(keyed[i].second);
    }
    starts.push_back(static_cast<uint32_t>(ids.size()));
  }

  std::span<const uint32_t> cell_stars(uint64_t cell) const {
    if (!dense.empty()) return std::span(ids).subspan(dense[cell], dense[cell + 1] - dense[cell]);
    auto it = std::ranges::lower_bound(cells, cell);
    if (it == cells.end() || *it != cell) return {};
    const size_t k = static_cast<size_t>(it - cells.begin());
    return std::span(ids).subspan(starts[k], starts[k + 1] - starts[k]);
  }
};

// Membership set of quads (four sorted star ids), open addressing.
class QuadSet {
 public:
  // True when the quad was not in the set before.
  bool insert(const std::array<uint32_t, 4>& q) {
    if ((size_ + 1) * 2 > table_.size()) grow();
    const size_t mask = table_.size() - 1;
    for (size_t s = hash(q) & mask;; s = (s + 1) & mask) {
      if (table_[s] == kEmpty) {
        table_[s] = q;
        ++size_;
        return true;
      }
      if (table_[s] == q) return false;
    }
  }

  bool contains(const std::array<uint32_t, 4>& q) const {
    if (table_.empty()) return false;
    const size_t mask = table_.size() - 1;
    for (size_t s = hash(q) & mask;; s = (s + 1) & mask) {
      if (table_[s] == kEmpty) return false;
      if (table_[s] == q) return true;
    }
  }

 private:
  static constexpr std::array<uint32_t, 4> kEmpty{~0u, ~0u, ~0u, ~0u};
  static size_t hash(const std::array<uint32_t, 4>& q) {
    uint64_t x =
        (uint64_t{q[0]} << 32 | q[1]) * 0x9e3779b97f4a7c15ULL ^ (uint64_t{q[2]} << 32 | q[3]);
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return static_cast<size_t>(x ^ (x >> 31));
  }
  void grow() {
    std::vector<std::array<uint32_t, 4>> old(std::max<size_t>(1024, table_.size() * 2), kEmpty);
    old.swap(table_);
    size_ = 0;
    for (const auto& q : old)
      if (q != kEmpty) insert(q);
  }
  std::vector<std::array<uint32_t, 4>> table_;
  size_t size_ = 0;
};

// Uniformised star list of a band: the brightest `per_cell` of each cell.
std::vector<uint32_t> band_star_ids(const std::vector<StarRecord>& stars, const BandPlan& plan) {
  std::vector<uint32_t> all(stars.size());
  for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
  if (plan.stars_per_cell == 0) return all;
  const uint64_t n = cell_count(plan.select_depth);
  if (n <= kCountedCells && plan.stars_per_cell < 255) {
    // Ids follow brightness: counting them in order keeps the brightest of each cell.
    const std::vector<uint64_t> cell = cells_of(stars, all, plan.select_depth);
    std::vector<uint8_t> count(n, 0);
    std::vector<uint32_t> kept;
    for (uint32_t i = 0; i < all.size(); ++i)
      if (count[cell[i]] < plan.stars_per_cell) {
        ++count[cell[i]];
        kept.push_back(i);
      }
    return kept;
  }
  CellIndex index(stars, all, plan.select_depth);
  std::vector<uint32_t> kept;
  auto keep = [&](std::span<const uint32_t> in_cell) {
    const size_t m = std::min<size_t>(in_cell.size(), plan.stars_per_cell);
    kept.insert(kept.end(), in_cell.begin(), in_cell.begin() + static_cast<ptrdiff_t>(m));
  };
  if (!index.dense.empty()) {
    for (uint64_t c = 0; c < n; ++c) keep(index.cell_stars(c));
  } else {
    for (uint64_t c : index.cells) keep(index.cell_stars(c));
  }
  std::ranges::sort(kept);  // ids follow brightness
  return kept;
}

// Neighbourhood centres: cells at the centre depth within two rings of a
// cell that holds a band star, so that small regions do not scan the sky.
std::vector<int64_t> centre_cells(const std::vector<StarRecord>& stars,
                                  const std::vector<uint32_t>& ids, const BandPlan& plan) {
  const T_Healpix_Base<int64_t> grid(static_cast<int>(plan.centre_depth), NEST);
  std::vector<int64_t> cells;
  cells.reserve(ids.size());
  for (uint32_t id : ids) cells.push_back(grid.vec2pix(to_vec3(stars[id])));
  std::ranges::sort(cells);
  cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
  const int rings = static_cast<int>(std::ceil(plan.radius_deg / cell_deg(plan.centre_depth)));
  fix_arr<int64_t, 8> around;
  for (int r = 0; r < rings && cells.size() < static_cast<size_t>(grid.Npix()); ++r) {
    const size_t n = cells.size();
    for (size_t i = 0; i < n; ++i) {
      grid.neighbors(cells[i], around);
      for (size_t k = 0; k < 8; ++k)
        if (around[k] >= 0) cells.push_back(around[k]);
    }
    std::ranges::sort(cells);
    cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
  }
  return cells;
}

struct Neighbourhoods {
  const std::vector<StarRecord>& stars;
  const CellIndex& index;
  const BandPlan& plan;
  uint8_t band;
  const std::vector<int64_t>& centres;
};

// What one thread found over a run of neighbourhoods: its quads in order, and
// every quad it met, stored or not.
struct QuadRun {
  std::vector<PatternSpec> patterns;
  QuadSet seen;
};

// All storable quads among the brightest stars of the neighbourhoods
// [first, last), in order; each quad once. `report` gets the fraction done.
void search_neighbourhoods(const Neighbourhoods& n, size_t first, size_t last, QuadRun& run,
                           const std::function<void(double)>& report_done) {
  const T_Healpix_Base<int64_t> index_grid(static_cast<int>(n.index.depth), NEST);
  const T_Healpix_Base<int64_t> centre_grid(static_cast<int>(n.plan.centre_depth), NEST);
  const double radius = n.plan.radius_deg / kRadToDeg;
  const double cos_radius = std::cos(radius);
  const double min_side = n.plan.min_side_deg / kRadToDeg;
  const auto& stars = n.stars;
  rangeset<int64_t> cover;
  std::vector<uint32_t> near;
  std::vector<uint32_t> top;
  std::array<std::vector<uint32_t>, 8> recent;
  for (size_t c = first; c < last; ++c) {
    if (((c - first) & 0xFFFF) == 0 && report_done)
      report_done(static_cast<double>(c - first) / (last - first));
    const vec3 centre = centre_grid.pix2vec(n.centres[c]);
    index_grid.query_disc_inclusive(pointing(centre), radius, cover, 4);
    near.clear();
    for (size_t r = 0; r < cover.nranges(); ++r)
      for (int64_t cell = cover.ivbegin(r); cell < cover.ivend(r); ++cell)
        for (uint32_t id : n.index.cell_stars(static_cast<uint64_t>(cell)))
          if (dotprod(to_vec3(stars[id]), centre) >= cos_radius) near.push_back(id);
    if (near.size() < 4) continue;
    const size_t k = std::min<size_t>(near.size(), n.plan.quad_stars);
    std::ranges::partial_sort(near,
                              near.begin() + static_cast<ptrdiff_t>(k));  // ids follow brightness
    // Neighbouring centres mostly share their brightest stars; a set seen
    // just before adds nothing.
    auto& slot = recent[c % recent.size()];
    if (std::ranges::any_of(recent, [&](const auto& r) {
          return r.size() == k && std::equal(r.begin(), r.end(), near.begin());
        }))
      continue;
    slot.assign(near.begin(), near.begin() + static_cast<ptrdiff_t>(k));
    top = slot;
    for (size_t a = 0; a < k; ++a)
      for (size_t b = a + 1; b < k; ++b)
        for (size_t e = b + 1; e < k; ++e)
          for (size_t f = e + 1; f < k; ++f) {
            const std::array<uint32_t, 4> quad{top[a], top[b], top[e], top[f]};
            if (!run.seen.insert(quad)) continue;
            auto shape = pattern::sky_pattern(
                {stars[quad[0]], stars[quad[1]], stars[quad[2]], stars[quad[3]]});
            if (!shape || shape->longest < min_side || shape->longest >= n.plan.size_scale_rad)
              continue;
            run.patterns.push_back({quad, n.band});
          }
  }
}

// All storable quads among the brightest stars of each neighbourhood, in the
// order of the centre cells; each quad once. The centres are split in two
// halves searched at the same time; the second half's quads that the first
// half met are then dropped, which gives exactly the one-thread result.
uint64_t band_patterns(const std::vector<StarRecord>& stars, const std::vector<uint32_t>& ids,
                       const BandPlan& plan, uint8_t band, std::vector<PatternSpec>& out,
                       const Progress& progress, std::string_view phase) {
  CellIndex index(stars, ids, std::min(plan.select_depth, kMaxSearchDepth));
  const auto centres = centre_cells(stars, ids, plan);
  const Neighbourhoods n{stars, index, plan, band, centres};
  const auto report_done = [&](double f) { report(progress, phase, f); };
  const size_t split = centres.size() < kParallelCentres ? centres.size() : centres.size() / 2;
  QuadRun head, tail;
  {
    std::jthread second;
    if (split < centres.size())
      second = std::jthread([&] { search_neighbourhoods(n, split, centres.size(), tail, {}); });
    search_neighbourhoods(n, 0, split, head, report_done);
  }
  out.insert(out.end(), head.patterns.begin(), head.patterns.end());
  for (const PatternSpec& p : tail.patterns)
    if (!head.seen.contains(p.star_ids)) out.push_back(p);
  report(progress, phase, 1.0);
  return centres.size();
}

// Maps the written file and loads it with every check.
std::expected<void, std::string> verify_file(const std::string& path) {
  namespace platform = cli::platform;
  auto map = platform::map_readonly(path);
  if (!map)
    return std::unexpected(cat(map.error().opening ? "opening " : "mapping ", path, ": ",
                               platform::error_message(map.error().code)));
  auto db = Database::load({map->data, map->size}, true, true);
  platform::unmap(*map);
  if (!db) return std::unexpected(cat("verifying ", path, ": ", db.error().message()));
  return {};
}

// The stars of every catalogue, in the order given, with the row counts in `summary`.
std::expected<std::vector<CatalogStar>, std::string> read_inputs(
    const std::vector<std::string>& inputs, const BuildOptions& options, BuildSummary& summary) {
  // Stars are dropped while reading when they fall outside the magnitude limit
  // or a little outside the region; select_stars then applies both exactly, to
  // the merged positions. The margin keeps the partners of stars on the edge.
  ReadOptions read;
  read.epoch = options.epoch;
  read.mag_limit = options.mag_limit;
  if (options.region) {
    read.region = *options.region;
    read.region->radius_deg += kRegionMarginDeg;
  }
  std::vector<CatalogStar> all;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string phase = cat("reading ", std::filesystem::path(inputs[i]).filename().string());
    read.progress = [&](double f) { report(options.progress, phase, f); };
    report(options.progress, phase, 0.0);
    auto stats = read_catalog(inputs[i], read, [&](std::span<const CatalogStar> batch) {
      all.insert(all.end(), batch.begin(), batch.end());
    });
    if (!stats) return std::unexpected(stats.error());
    summary.rows_read += stats->rows;
    summary.no_position += stats->no_position;
    summary.no_magnitude += stats->no_magnitude;
    summary.moved += stats->moved;
  }
  return all;
}

}  // namespace

BandPlan band_for_fov(double fov_deg, bool densest) {
  BandPlan plan;
  plan.fov_deg = fov_deg;
  plan.select_depth = depth_for(fov_deg / 3.0);
  plan.depth = std::min(plan.select_depth, kMaxIndexDepth);
  if (!densest) plan.stars_per_cell = stars_per_cell(plan, kStarsPerSmallestField);
  plan.radius_deg = kRadiusPerFov * fov_deg;
  plan.centre_depth = depth_near(kCentreSpacingPerRadius * plan.radius_deg);
  plan.quad_stars = kQuadStars;
  plan.min_side_deg = kMinSidePerFov * fov_deg;
  plan.size_scale_rad = kSizeScalePerFov * fov_deg / kRadToDeg;
  return plan;
}

std::vector<BandPlan> default_band_plan() {
  std::vector<BandPlan> plan;
  constexpr std::array kFov{0.45, 0.67, 1.3, 2.55, 5.0, 9.8, 19.2, 37.5};
  for (double f : kFov) plan.push_back(band_for_fov(f, plan.empty()));
  return plan;
}

std::vector<BandPlan> narrow_band_plan() {
  std::vector<BandPlan> plan;
  for (double f : kNarrowFov) plan.push_back(band_for_fov(f, false));
  plan[0].stars_per_cell = stars_per_cell(plan[0], kNarrowDenseStars);
  return plan;
}

std::expected<std::vector<BandPlan>, std::string> field_plan(std::string_view name) {
  if (name == "wide") return default_band_plan();
  if (name == "narrow") return narrow_band_plan();
  return std::unexpected(cat("field plan \"", name, "\": use narrow or wide"));
}

std::expected<std::vector<BandPlan>, std::string> parse_band_plan(std::string_view text) {
  std::vector<BandPlan> plan;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    double fov = 0;
    auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), fov);
    if (item.empty() || ec != std::errc{} || end != item.data() + item.size() ||
        !(fov >= 0.01 && fov <= 180.0))
      return std::unexpected(
          cat("band plan: \"", item, "\" is not a field diagonal between 0.01 and 180 degrees"));
    if (!plan.empty() && fov <= plan.back().fov_deg)
      return std::unexpected(
          cat("band plan: diagonals must ascend (", fov, " after ", plan.back().fov_deg, ")"));
    plan.push_back(band_for_fov(fov, plan.empty()));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (plan.empty() || plan.size() > kDbMaxBands)
    return std::unexpected(std::string("band plan: give 1 to 8 diagonals"));
  return plan;
}

std::vector<StarRecord> select_stars(const std::vector<CatalogStar>& merged,
                                     const BuildOptions& options) {
  std::array<double, 3> centre{};
  double cos_region = -2;
  if (options.region) {
    centre = unit_vector(options.region->ra_deg / kRadToDeg, options.region->dec_deg / kRadToDeg);
    cos_region = std::cos(options.region->radius_deg / kRadToDeg);
  }
  auto keep = [&](const CatalogStar& s) -> std::optional<StarRecord> {
    if (options.mag_limit && !(s.mag <= *options.mag_limit)) return std::nullopt;
    const double mag_key =
        std::clamp(std::round(static_cast<double>(s.mag) * 1000.0), -32768.0, 32767.0);
    const StarRecord rec =
        star_record(s.ra_deg / kRadToDeg, s.dec_deg / kRadToDeg, static_cast<int16_t>(mag_key));
    if (options.region && rec.x * centre[0] + rec.y * centre[1] + rec.z * centre[2] < cos_region)
      return std::nullopt;
    return rec;
  };
  // Brightest first; ties by position so that the order never depends on the input order.
  auto brighter = [](const CatalogStar& a, const CatalogStar& b) {
    if (auto c = std::strong_order(a.mag, b.mag); c != 0) return c < 0;
    if (auto c = std::strong_order(a.ra_deg, b.ra_deg); c != 0) return c < 0;
    return std::strong_order(a.dec_deg, b.dec_deg) < 0;
  };
  std::vector<StarRecord> records;
  // merge_catalogs leaves the stars in this order already; millions of them
  // are then selected without a second copy.
  if (std::ranges::is_sorted(merged, brighter)) {
    for (const auto& s : merged)
      if (auto rec = keep(s)) records.push_back(*rec);
    records.shrink_to_fit();
    return records;
  }
  std::vector<std::pair<const CatalogStar*, StarRecord>> kept;
  for (const auto& s : merged)
    if (auto rec = keep(s)) kept.push_back({&s, *rec});
  std::ranges::stable_sort(
      kept, [&](const auto& a, const auto& b) { return brighter(*a.first, *b.first); });
  records.reserve(kept.size());
  for (const auto& k : kept) records.push_back(k.second);
  return records;
}

std::expected<DbSpec, std::string> plan_database(std::vector<StarRecord> stars,
                                                 const BuildOptions& options,
                                                 std::vector<BandSummary>* band_summaries) {
  if (options.bands.empty() || options.bands.size() > kDbMaxBands)
    return std::unexpected(cat("a database holds 1 to 8 bands, not ", options.bands.size()));
  if (stars.size() >= kEmptySlot)
    return std::unexpected(std::string("too many stars for 32-bit ids"));
  DbSpec desc;
  desc.max_load = options.max_load;
  desc.stars = std::move(stars);
  if (band_summaries) band_summaries->clear();

  std::vector<std::vector<uint32_t>> lists;
  for (const BandPlan& plan : options.bands) lists.push_back(band_star_ids(desc.stars, plan));
  // A star that no band lists is never read: leave it out. Ids keep their
  // order, so they still follow brightness.
  std::vector<uint32_t> new_id(desc.stars.size(), kEmptySlot);
  for (const auto& list : lists)
    for (uint32_t id : list) new_id[id] = 0;
  uint32_t next = 0;
  for (uint32_t& id : new_id)
    if (id == 0) id = next++;
  if (next < desc.stars.size()) {
    std::vector<StarRecord> listed;
    listed.reserve(next);
    for (size_t i = 0; i < desc.stars.size(); ++i)
      if (new_id[i] != kEmptySlot) listed.push_back(desc.stars[i]);
    desc.stars = std::move(listed);
    for (auto& list : lists)
      for (uint32_t& id : list) id = new_id[id];
  }
  std::vector<uint32_t>().swap(new_id);

  for (size_t b = 0; b < options.bands.size(); ++b) {
    const BandPlan& plan = options.bands[b];
    BandSpec band{plan.fov_deg, plan.size_scale_rad, plan.depth, std::move(lists[b])};
    const size_t before = desc.patterns.size();
    const std::string phase = cat("band ", b, " patterns");
    const uint64_t hoods = band_patterns(desc.stars, band.star_ids, plan, static_cast<uint8_t>(b),
                                         desc.patterns, options.progress, phase);
    if (band_summaries)
      band_summaries->push_back({plan, static_cast<uint32_t>(band.star_ids.size()), hoods,
                                 desc.patterns.size() - before});
    desc.bands.push_back(std::move(band));
  }
  return desc;
}

std::expected<BuildSummary, std::string> build_database(const std::vector<std::string>& inputs,
                                                        const std::string& output,
                                                        const BuildOptions& options) {
  if (inputs.empty()) return std::unexpected(std::string("no catalogue given"));
  BuildSummary summary;
  auto read = read_inputs(inputs, options, summary);
  if (!read) return std::unexpected(read.error());
  std::vector<CatalogStar> all = std::move(*read);
  summary.stars_read = all.size();
  report(options.progress, "merging duplicates", 0.0);
  all = merge_catalogs(std::move(all));
  summary.stars_merged = all.size();
  report(options.progress, "merging duplicates", 1.0);
  auto records = select_stars(all, options);
  summary.stars_selected = records.size();
  std::vector<CatalogStar>().swap(all);

  auto desc = plan_database(std::move(records), options, &summary.bands);
  if (!desc) return std::unexpected(desc.error());
  summary.stars_kept = desc->stars.size();
  report(options.progress, "writing", 0.0);
  auto encoded = encode_database(*desc);
  if (!encoded) return std::unexpected(encoded.error().message());
  *desc = DbSpec{};  // release the pattern list before the file image is checked and written
  summary.write = encoded->stats;
  // The checksum was computed over these very bytes; the file written from
  // them gets every check below.
  if (auto db = Database::load(encoded->bytes, false, true); !db)
    return std::unexpected(cat("the encoded database does not load: ", db.error().message()));
  if (auto w = write_file_atomic(output, encoded->bytes); !w)
    return std::unexpected(w.error().message());
  encoded->bytes = {};
  report(options.progress, "writing", 1.0);
  report(options.progress, "verifying", 0.0);
  if (auto v = verify_file(output); !v) {
    std::error_code ignored;
    std::filesystem::remove(output, ignored);
    return std::unexpected(v.error());
  }
  report(options.progress, "verifying", 1.0);
  return summary;
}

}  // namespace kestrune::tools
