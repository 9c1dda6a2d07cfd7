// pattern.hpp — four-star shapes as lookup keys, and the pattern table lookup.
//
// A Pattern reduces four points to the five smaller pair distances over the
// longest (invariant under shift, rotation, mirroring and scale), the longest
// distance itself, and the order of the points by distance from their centre,
// which fixes the star correspondence. The same build() serves pixels on the
// image side and angles on the sky side. Ratios are binned at 0.01; an image
// ratio within 0.004 of a bin edge also tries the neighbour bin, so one quad
// yields 1 to 32 keys. A probe that reads past the database's probe limit
// has met a damaged slot table: the lookup ends and says so. Nothing here
// allocates.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "core/db.hpp"
#include "core/geometry.hpp"

namespace kestrune::pattern {

struct Pattern {
  std::array<double, 5> ratios;  // ascending
  double longest;                // pixels or radians
  std::array<uint8_t, 4> order;  // point positions by ascending centre distance
};

using PatternKey = std::array<uint8_t, 5>;

// The band gates: a band of diagonal F serves images whose diagonal, implied
// by a quad's size, lies in [F / kBandFovLow, F * kBandFovHigh]. The builder
// plans each band's star density and size scale by the same two bounds.
inline constexpr double kBandFovLow = 1.34;
inline constexpr double kBandFovHigh = 2.6;

struct KeyList {
  std::array<PatternKey, 32> keys;
  uint32_t count = 0;
};

struct PatternHit {
  uint32_t pattern_index;
  uint8_t band;
  std::array<uint32_t, 4> image_stars;      // canonical order
  std::array<uint32_t, 4> catalogue_stars;  // canonical order
};

// d: the six pair distances (0,1) (0,2) (0,3) (1,2) (1,3) (2,3); c: distances
// from the centre. Empty for a degenerate shape.
[[nodiscard]] std::optional<Pattern> build(const std::array<double, 6>& d,
                                           const std::array<double, 4>& c);

[[nodiscard]] std::optional<Pattern> image_pattern(const std::array<Vec2, 4>& points);
[[nodiscard]] std::optional<Pattern> sky_pattern(const std::array<StarRecord, 4>& stars);

// The base bins of a pattern's ratios (what a writer stores a pattern under).
PatternKey base_key(const std::array<double, 5>& ratios);
KeyList lookup_keys(const Pattern& image);
uint64_t key_hash(const PatternKey& key);

// How a lookup ended.
enum class LookupEnd : uint8_t {
  Done,         // every key probed to its end
  Stopped,      // on_hit took a hit
  Interrupted,  // interrupt() asked to stop
  Damaged,      // a probe read more slots than the database's probe limit allows
};

// What one lookup did, for benchmarks and diagnostics.
struct LookupCounters {
  uint32_t keys = 0;
  uint32_t probes = 0;      // slots read
  uint32_t candidates = 0;  // slots whose tag matched
  uint32_t hits = 0;        // candidates that passed every gate
};

// A damaged table without a recorded probe limit can hold one quad's lookup
// for minutes; interrupt() is asked after this many slots.
inline constexpr uint64_t kProbesBetweenInterrupts = uint64_t{1} << 16;

// Offers every hit of one image quad, keys in order and slots in probe order,
// after the gates; `on_hit(const PatternHit&)` returns true to stop the lookup.
// `quad` holds the image star indices in quad order, `diag` the frame diagonal
// in pixels. `interrupt()` returning true ends a long lookup early.
template <class OnHit, class Interrupt>
LookupEnd lookup(const Database& db, const Pattern& image, const std::array<uint32_t, 4>& quad,
                 double diag, OnHit&& on_hit, Interrupt&& interrupt, LookupCounters& counters);

// The same without interruption, counting into `counters`, or without counters.
template <class OnHit>
LookupEnd lookup(const Database& db, const Pattern& image, const std::array<uint32_t, 4>& quad,
                 double diag, OnHit&& on_hit, LookupCounters& counters);
template <class OnHit>
LookupEnd lookup(const Database& db, const Pattern& image, const std::array<uint32_t, 4>& quad,
                 double diag, OnHit&& on_hit);

// The gates on one candidate record, in order; the hit when all pass.
[[nodiscard]] std::optional<PatternHit> examine(const Database& db, const Pattern& image,
                                                const std::array<uint32_t, 4>& quad, double diag,
                                                uint32_t pattern_index);

}  // namespace kestrune::pattern

#include "core/pattern_lookup.inl"
