// db.cpp — validating a mapped database and reading it in place.
#include "core/db.hpp"

#include <healpix_cxx/healpix_base.h>
#include <healpix_cxx/pointing.h>
#include <healpix_cxx/rangeset.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace kestrune {

namespace {

bool in_range(double v, double max) { return std::isfinite(v) && v > 0 && v <= max; }

std::unexpected<LoadError> fail(LoadErrorKind kind, uint32_t version = 0) {
  return std::unexpected(LoadError{kind, version, {}});
}

std::unexpected<LoadError> bad_section(std::string_view name) {
  return std::unexpected(LoadError{LoadErrorKind::BadSection, 0, name});
}

bool section_ok(const SectionRef& s, uint64_t file_len, uint64_t record_size) {
  if (s.offset < kDbHeaderBytes) return false;
  uint64_t end = 0;
  if (__builtin_add_overflow(s.offset, s.length, &end)) return false;
  if (end > file_len) return false;
  return s.length % record_size == 0 && s.offset % 4 == 0;
}

// start + len must neither overflow nor pass `entries`.
bool range_ok(uint64_t start, uint64_t len, uint64_t entries) {
  uint64_t end = 0;
  return !__builtin_add_overflow(start, len, &end) && end <= entries;
}

// The header alone, in the order a damaged file meets the checks: the
// mapping, the file's identity, its checksum, the band count.
std::expected<const DbHeader*, LoadError> check_header(std::span<const std::byte> bytes,
                                                       bool verify_checksum) {
  const uint64_t len = bytes.size();
  if (len < kDbHeaderBytes) return fail(LoadErrorKind::TooShort);
  if (reinterpret_cast<uintptr_t>(bytes.data()) % 8 != 0) return fail(LoadErrorKind::Misaligned);
  if (len > kDbMaxFileBytes) return bad_section("file too large");

  const auto* h = reinterpret_cast<const DbHeader*>(bytes.data());
  if (h->magic != kDbMagic) return fail(LoadErrorKind::BadMagic);
  if (h->version != kDbVersion) return fail(LoadErrorKind::BadVersion, h->version);
  if (verify_checksum && fnv1a64(bytes.subspan(kDbHeaderBytes)) != h->checksum)
    return fail(LoadErrorKind::Checksum);
  if (h->band_count > kDbMaxBands) return bad_section("band count");
  return h;
}

// Every section lies within the file in whole, aligned records, and the
// header's counts agree with the sections' lengths.
std::expected<void, LoadError> check_sections(const DbHeader& h, uint64_t len) {
  struct Check {
    const SectionRef& ref;
    uint64_t record_size;
    std::string_view name;
  };
  const Check sections[] = {{h.stars, sizeof(StarRecord), "stars"},
                            {h.star_lists, 4, "star_lists"},
                            {h.cell_offsets, 4, "cell_offsets"},
                            {h.patterns, sizeof(PatternRecord), "patterns"},
                            {h.slots, sizeof(SlotRecord), "slots"}};
  for (const Check& c : sections)
    if (!section_ok(c.ref, len, c.record_size)) return bad_section(c.name);

  if (h.stars.length / sizeof(StarRecord) != h.star_count) return bad_section("star count");
  if (h.patterns.length / sizeof(PatternRecord) != h.pattern_count)
    return bad_section("pattern count");
  if (h.slots.length / sizeof(SlotRecord) != h.slot_count || !std::has_single_bit(h.slot_count))
    return bad_section("slot count");
  if (h.longest_probe > h.slot_count) return bad_section("longest probe");
  return {};
}

// One band's entry: its depth, runs that lie within the two tables, and
// the two values every pattern gate divides by or compares with.
std::expected<void, LoadError> check_band(const BandEntry& band, uint64_t star_list_entries,
                                          uint64_t cell_offset_entries) {
  if (band.depth > kDbMaxDepth) return bad_section("band depth");
  if (!range_ok(band.star_list_start, band.star_list_len, star_list_entries))
    return bad_section("star list range");
  const uint64_t cells = cell_count(band.depth);
  if (!range_ok(band.cell_offsets_start, cells + 1, cell_offset_entries))
    return bad_section("cell offsets range");
  if (!in_range(band.fov_deg, kDbMaxBandFovDeg)) return bad_section("band fov");
  if (!in_range(band.size_scale_rad, kDbMaxSizeScaleRad)) return bad_section("band size scale");
  return {};
}

// One band's runs: star ids within the star table, and cell offsets that
// climb from 0 to the length of the band's star list.
std::expected<void, LoadError> check_band_contents(const Database& db, uint32_t b) {
  const DbHeader& h = db.header();
  for (uint32_t id : db.band_star_list(b))
    if (id >= h.star_count) return bad_section("star id in star list");
  const std::span<const uint32_t> offs = db.band_cells(b);
  bool ok = offs.front() == 0 && offs.back() == h.bands[b].star_list_len;
  for (size_t i = 1; ok && i < offs.size(); ++i) ok = offs[i - 1] <= offs[i];
  if (!ok) return bad_section("cell offsets contents");
  return {};
}

// The pattern and slot records point only at what exists, and the recorded
// probe bound holds.
std::expected<void, LoadError> check_records(const Database& db) {
  const DbHeader& h = db.header();
  for (const PatternRecord& p : db.patterns()) {
    for (uint32_t id : p.star_ids)
      if (id >= h.star_count) return bad_section("pattern record");
    if (p.band >= h.band_count) return bad_section("pattern record");
  }
  for (const SlotRecord& s : db.slots())
    if (s.pattern_index != kEmptySlot && s.pattern_index >= h.pattern_count)
      return bad_section("slot pattern index");
  // A recorded bound below the table's real one would cut lookups short.
  if (h.longest_probe != 0 && h.longest_probe < longest_probe(db.slots()))
    return bad_section("longest probe");
  return {};
}

template <class T>
std::span<const T> view(std::span<const std::byte> bytes, const SectionRef& s) {
  return {reinterpret_cast<const T*>(bytes.data() + s.offset), s.length / sizeof(T)};
}

// The library's inclusive disc query works in cosines of angles, so it
// returns nothing for radius 0 at the poles and for any radius at depths
// near 29 (cos(r) rounds to 1). The coverage is therefore asked with a
// radius of at least kMinCoverRadius, at a depth of at most kMaxCoverDepth,
// and expanded to the band's depth; the exact distance test removes the
// surplus.
constexpr double kMinCoverRadius = 1e-12;
constexpr uint32_t kMaxCoverDepth = 20;

// A cone that meets at most this many cells is covered faster in the ring
// scheme, converting its few cells to nested numbers one by one, than by the
// nested scheme's hierarchical search. Both covers are supersets of the cells
// the cone meets, and the exact distance test removes the surplus, so the
// choice never changes a query's result.
constexpr double kRingCoverMaxCells = 512;
constexpr double kRingCoverMinRadius = 1e-6;

// Calls f(first, last) for each ascending range of nested cells at `depth`
// that may meet the cone. Callers guarantee depth <= 29, a finite centre and
// 0 <= radius < pi/4, which keeps the library away from its failing
// (printing, throwing) paths.
template <class F>
void for_each_cone_range(uint32_t depth, const std::array<double, 3>& centre, double radius,
                         F&& f) {
  const Vec2 ll = direction_radec(centre[0], centre[1], centre[2]);
  const double theta = std::clamp(std::numbers::pi / 2 - ll[1], 0.0, std::numbers::pi);
  const uint32_t cover_depth = std::min(depth, kMaxCoverDepth);
  const uint32_t shift = 2 * (depth - cover_depth);
  thread_local rangeset<int64> ranges;  // reused, so repeated queries do not allocate

  // Cells of side s cover a disc of radius r widened by a cell in about
  // pi (r + s)^2 / s^2 cells; s^2 = pi / (3 * 4^depth).
  const double side =
      std::sqrt(std::numbers::pi / 3) / static_cast<double>(int64{1} << cover_depth);
  const double cells = std::numbers::pi * (radius + side) * (radius + side) / (side * side);
  if (radius >= kRingCoverMinRadius && cells <= kRingCoverMaxCells) {
    const T_Healpix_Base<int64> ring(static_cast<int>(cover_depth), RING);
    ring.query_disc_inclusive(pointing(theta, ll[0]), radius, ranges, 1);
    thread_local std::vector<int64> nested;
    nested.clear();
    for (tsize r = 0; r < ranges.nranges(); ++r)
      for (int64 pix = ranges.ivbegin(r); pix < ranges.ivend(r); ++pix)
        nested.push_back(ring.ring2nest(pix));
    std::ranges::sort(nested);
    for (size_t i = 0; i < nested.size();) {
      size_t j = i + 1;
      while (j < nested.size() && nested[j] == nested[j - 1] + 1) ++j;
      f(nested[i] << shift, (nested[j - 1] + 1) << shift);
      i = j;
    }
    return;
  }

  const T_Healpix_Base<int64> base(static_cast<int>(cover_depth), NEST);
  base.query_disc_inclusive(pointing(theta, ll[0]), std::max(radius, kMinCoverRadius), ranges, 1);
  for (tsize r = 0; r < ranges.nranges(); ++r)
    f(ranges.ivbegin(r) << shift, ranges.ivend(r) << shift);
}

}  // namespace

std::string LoadError::message() const {
  switch (kind) {
    case LoadErrorKind::TooShort:
      return "TooShort";
    case LoadErrorKind::BadMagic:
      return "BadMagic";
    case LoadErrorKind::BadVersion:
      return "BadVersion(" + std::to_string(version) + ")";
    case LoadErrorKind::Misaligned:
      return "Misaligned";
    case LoadErrorKind::BadSection:
      return "BadSection(\"" + std::string(section) + "\")";
    case LoadErrorKind::Checksum:
      return "Checksum";
  }
  return "Unknown";
}

uint64_t fnv1a64(std::span<const std::byte> bytes) {
  uint64_t h = 0xcbf29ce484222325;
  for (std::byte b : bytes) {
    h ^= static_cast<uint8_t>(b);
    h *= 0x100000001b3;
  }
  return h;
}

Vec2 star_radec(const StarRecord& star) { return direction_radec(star.x, star.y, star.z); }

std::expected<Database, LoadError> Database::load(std::span<const std::byte> bytes,
                                                  bool verify_checksum, bool verify_contents) {
  const auto header = check_header(bytes, verify_checksum);
  if (!header) return std::unexpected(header.error());
  const DbHeader* h = *header;
  if (const auto ok = check_sections(*h, bytes.size()); !ok) return std::unexpected(ok.error());

  Database db;
  db.header_ = h;
  db.stars_ = view<StarRecord>(bytes, h->stars);
  db.star_lists_ = view<uint32_t>(bytes, h->star_lists);
  db.cell_offsets_ = view<uint32_t>(bytes, h->cell_offsets);
  db.patterns_ = view<PatternRecord>(bytes, h->patterns);
  db.slots_ = view<SlotRecord>(bytes, h->slots);

  // Entry and contents band by band: which of several faults a damaged file
  // is reported by depends on this order.
  for (uint32_t b = 0; b < h->band_count; ++b) {
    const BandEntry& band = h->bands[b];
    if (const auto ok = check_band(band, db.star_lists_.size(), db.cell_offsets_.size()); !ok)
      return std::unexpected(ok.error());
    if (!verify_contents) continue;
    if (const auto ok = check_band_contents(db, b); !ok) return std::unexpected(ok.error());
  }
  if (verify_contents) {
    if (const auto ok = check_records(db); !ok) return std::unexpected(ok.error());
  }
  return db;
}

uint32_t longest_probe(std::span<const SlotRecord> slots) {
  const size_t n = slots.size();
  size_t first_empty = 0;
  while (first_empty < n && slots[first_empty].pattern_index != kEmptySlot) ++first_empty;
  if (first_empty == n) return static_cast<uint32_t>(n);
  // Walking once round from an empty slot sees every run whole, the one
  // that wraps past the end included.
  size_t longest = 0, run = 0;
  for (size_t k = 1; k <= n; ++k) {
    if (slots[(first_empty + k) % n].pattern_index == kEmptySlot) {
      run = 0;
    } else {
      longest = std::max(longest, ++run);
    }
  }
  return static_cast<uint32_t>(longest + 1);
}

uint64_t Database::probe_limit() const {
  return header_->longest_probe != 0 ? header_->longest_probe : slots_.size();
}

std::span<const BandEntry> Database::bands() const { return {header_->bands, header_->band_count}; }

StarRecord Database::star_at(uint32_t id) const {
  return id < stars_.size() ? stars_[id] : StarRecord{};
}

PatternRecord Database::pattern_at(uint32_t index) const {
  return index < patterns_.size() ? patterns_[index] : PatternRecord{};
}

std::span<const uint32_t> Database::band_star_list(size_t band) const {
  if (band >= header_->band_count) return {};
  const BandEntry& e = header_->bands[band];
  return star_lists_.subspan(e.star_list_start, e.star_list_len);
}

std::span<const uint32_t> Database::band_cells(size_t band) const {
  if (band >= header_->band_count) return {};
  const BandEntry& e = header_->bands[band];
  return cell_offsets_.subspan(e.cell_offsets_start, cell_count(e.depth) + 1);
}

void Database::stars_in_cone(size_t band, const std::array<double, 3>& centre, double radius,
                             std::vector<uint32_t>& out) const {
  if (band >= band_count() || !(radius >= 0)) return;
  for (double v : centre)
    if (!std::isfinite(v)) return;

  const std::span<const uint32_t> run = band_star_list(band);
  const std::span<const uint32_t> offs = band_cells(band);
  const auto [cx, cy, cz] = centre;

  // Most stars lie clearly inside or outside the cone, which the cosine of
  // the angle (dot over the norms) settles without atan2; only stars within
  // kCosMargin of the boundary take the exact test, so the result is exactly
  // that of atan2(|c x s|, c . s) <= radius.
  constexpr double kCosMargin = 1e-9;
  const double cos_r = std::cos(std::min(radius, std::numbers::pi));
  const double c2 = cx * cx + cy * cy + cz * cz;
  auto within = [&](double sx, double sy, double sz) {
    const double dot = cx * sx + cy * sy + cz * sz;
    const double norms = std::sqrt(c2 * (sx * sx + sy * sy + sz * sz));
    if (dot > (cos_r + kCosMargin) * norms) return true;
    if (dot < (cos_r - kCosMargin) * norms) return false;
    const double kx = cy * sz - cz * sy, ky = cz * sx - cx * sz, kz = cx * sy - cy * sx;
    return std::atan2(std::sqrt(kx * kx + ky * ky + kz * kz), dot) <= radius;
  };

  // A damaged cell table (possible without verify_contents) must not lead
  // outside the run: such a cell is skipped. The candidates are gathered
  // first and tested after, because their records lie scattered over the
  // star table: the test can then ask for records a few candidates ahead and
  // overlap the cache misses.
  const size_t first = out.size();
  auto gather = [&](uint64_t cell) {
    const uint32_t begin = offs[cell];
    const uint32_t end = offs[cell + 1];
    if (begin > end || end > run.size()) return;
    out.insert(out.end(), run.begin() + begin, run.begin() + end);
  };

  const uint64_t cells = offs.size() - 1;
  if (radius >= std::numbers::pi / 4) {
    for (uint64_t cell = 0; cell < cells; ++cell) gather(cell);
  } else {
    for_each_cone_range(header_->bands[band].depth, centre, radius, [&](int64 lo, int64 hi) {
      for (int64 cell = std::max<int64>(lo, 0); cell < hi && static_cast<uint64_t>(cell) < cells;
           ++cell)
        gather(static_cast<uint64_t>(cell));
    });
  }

  constexpr size_t kAhead = 8;
  auto prefetch = [&](size_t i) {
    if (i < out.size() && out[i] < stars_.size()) __builtin_prefetch(stars_.data() + out[i]);
  };
  for (size_t i = first; i < first + kAhead; ++i) prefetch(i);
  size_t kept = first;
  for (size_t i = first; i < out.size(); ++i) {
    prefetch(i + kAhead);
    const uint32_t id = out[i];
    const StarRecord s = star_at(id);
    if (within(s.x, s.y, s.z)) out[kept++] = id;
  }
  out.resize(kept);
}

std::vector<std::array<uint64_t, 2>> cone_cells(uint32_t depth, const std::array<double, 3>& centre,
                                                double radius) {
  std::vector<std::array<uint64_t, 2>> out;
  if (depth > kDbMaxDepth || !(radius >= 0) || radius >= std::numbers::pi / 4) return out;
  for (double v : centre)
    if (!std::isfinite(v)) return out;
  for_each_cone_range(depth, centre, radius, [&](int64 first, int64 last) {
    out.push_back({static_cast<uint64_t>(first), static_cast<uint64_t>(last)});
  });
  return out;
}

}  // namespace kestrune
