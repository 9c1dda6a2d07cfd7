#include "core/ladder.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/solve.hpp"
#include "core/solver.hpp"

namespace kestrune {

namespace {

// The clock a rung's search reads: the caller's, behind a lock (one search
// per thread reads it). Once a rung earlier in the ladder has solved, this
// rung's answer can no longer count, or once any rung has found the
// database damaged, every reading jumps far ahead, so that its search,
// started or not, times out at its next quad.
class RungClock final : public Clock {
 public:
  RungClock(Clock& base, std::mutex& lock, const std::atomic<size_t>& first_solved,
            const std::atomic<bool>& damaged, size_t rung)
      : base_(base), lock_(lock), first_solved_(first_solved), damaged_(damaged), rung_(rung) {}
  double now_ms() override {
    if (first_solved_.load() < rung_ || damaged_.load()) return last_ += kJumpMs;
    std::lock_guard guard(lock_);
    return last_ = base_.now_ms();
  }

 private:
  static constexpr double kJumpMs = 1e9;
  Clock& base_;
  std::mutex& lock_;
  const std::atomic<size_t>& first_solved_;
  const std::atomic<bool>& damaged_;
  size_t rung_;
  double last_ = 0;
};

bool same_extraction(const Rung& a, const Rung& b) {
  return a.binning == b.binning && a.plateau_cores == b.plateau_cores && a.full_flux == b.full_flux;
}

// One rung's search over the stars of its extraction.
SolveResult search_rung(const Database& db, std::span<const ImageStar> stars, uint32_t width,
                        uint32_t height, SolveParams p, const Rung& rung, Clock& clock) {
  if (rung.stars > 0 && stars.size() > rung.stars) stars = stars.first(rung.stars);
  if (rung.match_radius_px > 0) p.match_radius_px = rung.match_radius_px;
  if (rung.pad > 0) {
    // A larger frame around the stars moves the field-size gates of the
    // lookup; the solution is moved back as a crop's would be.
    const double px = std::floor(rung.pad * width), py = std::floor(rung.pad * height);
    const Crop frame{-px, -py, width + 2 * px, height + 2 * py};
    std::vector<ImageStar> moved;
    stars_in_crop(stars, frame, moved);
    SolveResult attempt = solve_stars_frame(db, moved, static_cast<uint32_t>(frame.width),
                                            static_cast<uint32_t>(frame.height), p, clock);
    if (auto* solution = std::get_if<Solution>(&attempt))
      move_to_full_frame(*solution, frame, width, height);
    return attempt;
  }
  return solve_stars_frame(db, stars, width, height, p, clock);
}

}  // namespace

LadderOutcome climb_ladder(const Database& db, std::span<const uint16_t> samples, uint32_t width,
                           uint32_t height, const ExtractParams& extract, const SolveParams& params,
                           std::span<const Rung> rungs, double budget_ms, Clock& clock,
                           unsigned threads) {
  std::mutex clock_lock;
  const double start = [&] {
    std::lock_guard guard(clock_lock);
    return clock.now_ms();
  }();
  const size_t n = rungs.size();
  std::vector<std::optional<SolveResult>> results(n);
  std::atomic<size_t> first_solved{n};
  std::atomic<bool> damaged{false};
  std::optional<NotSolved> damage;
  std::mutex state_lock;
  size_t next = 0;

  auto worker = [&] {
    std::optional<Extraction> extraction;
    const Rung* extracted_for = nullptr;
    for (;;) {
      size_t r;
      {
        std::lock_guard guard(state_lock);
        if (next >= n || next > first_solved.load() || damaged.load()) return;
        r = next++;
      }
      const Rung& rung = rungs[r];
      if (rung.binning == 1 && uint64_t{width} * height > kUnbinnedMaxPixels) continue;
      RungClock rung_clock(clock, clock_lock, first_solved, damaged, r);
      const double left = budget_ms - (rung_clock.now_ms() - start);
      if (!(left >= kLadderMinRungMs)) return;
      if (!extracted_for || !same_extraction(*extracted_for, rung)) {
        auto e = extract_stars(samples, width, height, extract, params.max_stars,
                               ExtractOptions{rung.binning, rung.plateau_cores, rung.full_flux});
        if (!e) return;
        extraction = std::move(*e);
        extracted_for = &rung;
      }
      SolveParams p = params;
      p.time_limit_ms = std::min(params.time_limit_ms, budget_ms - (rung_clock.now_ms() - start));
      if (!(p.time_limit_ms > 0)) return;
      SolveResult attempt = search_rung(db, extraction->stars, width, height, p, rung, rung_clock);
      std::lock_guard guard(state_lock);
      if (std::holds_alternative<Solution>(attempt) && r < first_solved.load())
        first_solved.store(r);
      const auto* failed = std::get_if<NotSolved>(&attempt);
      if (failed && failed->reason == NotSolvedReason::DamagedDatabase && !damage) {
        damage = *failed;
        damaged.store(true);
      }
      results[r] = std::move(attempt);
    }
  };

  const unsigned count = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(n)));
  std::vector<std::thread> pool;
  try {
    for (unsigned t = 1; t < count; ++t) pool.emplace_back(worker);
  } catch (const std::system_error&) {
    // No thread to be had: the rungs run on this one.
  }
  worker();
  for (std::thread& t : pool) t.join();

  LadderOutcome out{NotSolved{}, 0, 0};
  // Quads count up to the rung whose answer counts (rungs cut short after it
  // depend on the timing of the threads).
  const size_t winner = damage ? n : first_solved.load();
  for (size_t r = 0; r < n && r <= winner; ++r)
    if (results[r]) out.quads_tried += stats_of(*results[r]).quads_tried;
  // Damage met by any rung ends the run as damage, whatever else solved.
  if (damage) {
    out.result = *damage;
  } else if (winner < n) {
    out.result = std::move(*results[winner]);
    out.rung = static_cast<uint32_t>(winner + 1);
  }
  return out;
}

}  // namespace kestrune
