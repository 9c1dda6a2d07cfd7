// pattern_lookup.inl — the lookup template of pattern.hpp.
//
// A template over the callbacks, so the driver's closures are inlined and the
// lookup allocates nothing: keys live in a fixed array and slots are read in place.
#pragma once

namespace kestrune::pattern {

template <class OnHit, class Interrupt>
LookupEnd lookup(const Database& db, const Pattern& image, const std::array<uint32_t, 4>& quad,
                 double diag, OnHit&& on_hit, Interrupt&& interrupt, LookupCounters& counters) {
  const std::span<const SlotRecord> slots = db.slots();
  if (slots.empty()) return LookupEnd::Done;
  const uint64_t mask = slots.size() - 1;
  const uint64_t limit = std::min<uint64_t>(db.probe_limit(), slots.size());
  const KeyList keys = lookup_keys(image);
  // Each key starts at a random slot of a table far larger than the caches;
  // asking for all of them first overlaps those misses.
  std::array<uint64_t, std::tuple_size_v<decltype(keys.keys)>> hashes;
  for (uint32_t k = 0; k < keys.count; ++k) {
    hashes[k] = key_hash(keys.keys[k]);
    __builtin_prefetch(slots.data() + (hashes[k] & mask));
  }
  uint64_t until_asked = kProbesBetweenInterrupts;
  for (uint32_t k = 0; k < keys.count; ++k) {
    ++counters.keys;
    const uint64_t h = hashes[k];
    const auto tag = static_cast<uint16_t>(h >> 48);
    uint64_t s = h & mask;
    uint64_t n = 0;
    for (; n < limit; ++n, s = (s + 1) & mask) {
      if (--until_asked == 0) {
        if (interrupt()) return LookupEnd::Interrupted;
        until_asked = kProbesBetweenInterrupts;
      }
      ++counters.probes;
      const SlotRecord& slot = slots[s];
      if (slot.pattern_index == kEmptySlot) break;
      if (slot.tag != tag) continue;
      ++counters.candidates;
      const std::optional<PatternHit> hit = examine(db, image, quad, diag, slot.pattern_index);
      if (!hit) continue;
      ++counters.hits;
      if (on_hit(*hit)) return LookupEnd::Stopped;
    }
    // Only a table without an empty slot is probed whole; any other probe
    // that reaches the limit has met a cluster no lookup can meet.
    if (n == limit && limit < slots.size()) return LookupEnd::Damaged;
  }
  return LookupEnd::Done;
}

template <class OnHit>
LookupEnd lookup(const Database& db, const Pattern& image, const std::array<uint32_t, 4>& quad,
                 double diag, OnHit&& on_hit, LookupCounters& counters) {
  return lookup(
      db, image, quad, diag, std::forward<OnHit>(on_hit), [] { return false; }, counters);
}

template <class OnHit>
LookupEnd lookup(const Database& db, const Pattern& image, const std::array<uint32_t, 4>& quad,
                 double diag, OnHit&& on_hit) {
  LookupCounters counters;
  return lookup(db, image, quad, diag, std::forward<OnHit>(on_hit), counters);
}

}  // namespace kestrune::pattern
