// ladder.cpp — the further attempts after a failed first search: each rung's
// extraction and search, run side by side, the first rung in ladder order that
// solves winning.
#include "core/ladder.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "core/solve.hpp"
#include "core/solve_image.hpp"

namespace kestrune {

// The clock a rung's search reads: the caller's, behind the run's lock. Once
// the run is stopped, or a rung earlier than this one has solved (its answer
// can then no longer count), every reading jumps far ahead, so that the
// search, started or not, times out at its next quad.
class RungClock final : public Clock {
 public:
  RungClock(LadderRun& run, size_t rung) : run_(run), rung_(rung) {}
  double now_ms() override {
    if (run_.first_solved_.load() < rung_ || run_.stopped_.load()) return last_ += kJumpMs;
    return last_ = run_.now_ms();
  }

 private:
  static constexpr double kJumpMs = 1e9;
  LadderRun& run_;
  size_t rung_;
  double last_ = 0;
};

namespace {

bool same_extraction(const Rung& a, const Rung& b) {
  return a.binning == b.binning && a.plateau_cores == b.plateau_cores && a.full_flux == b.full_flux;
}

// One rung's search over the stars of its extraction.
SolveResult search_rung(const Database& db, std::span<const ImageStar> stars, uint32_t width,
                        uint32_t height, SolveParams p, const Rung& rung, Clock& clock) {
  if (rung.stars > 0 && stars.size() > rung.stars) stars = stars.first(rung.stars);
  if (rung.match_radius_px > 0) p.match_radius_px = rung.match_radius_px;
  if (rung.quad_stars > 0) {
    // Every quad of the larger window, as the search's own budget is every quad of its 20.
    const uint64_t n = rung.quad_stars;
    p.max_quad_stars = n;
    p.max_quads = n * (n - 1) * (n - 2) * (n - 3) / 24;
  }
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

LadderRun::LadderRun(const Database& db, std::span<const uint16_t> samples, uint32_t width,
                     uint32_t height, const ExtractParams& extract, const SolveParams& params,
                     std::span<const Rung> rungs, double budget_ms, Clock& clock)
    : db_(db),
      samples_(samples),
      width_(width),
      height_(height),
      extract_(extract),
      params_(params),
      rungs_(rungs),
      budget_ms_(budget_ms),
      clock_(clock),
      results_(rungs.size()),
      first_solved_(rungs.size()) {
  start_ms_ = now_ms();
}

double LadderRun::now_ms() {
  std::lock_guard guard(clock_lock_);
  return clock_.now_ms();
}

void LadderRun::stop() { stopped_.store(true); }

void LadderRun::work() {
  const size_t n = rungs_.size();
  std::optional<Extraction> extraction;
  const Rung* extracted_for = nullptr;
  for (;;) {
    size_t r;
    {
      std::lock_guard guard(state_lock_);
      if (next_ >= n || next_ > first_solved_.load() || stopped_.load()) return;
      r = next_++;
    }
    const Rung& rung = rungs_[r];
    if (rung.binning == 1 && uint64_t{width_} * height_ > kUnbinnedMaxPixels) continue;
    RungClock rung_clock(*this, r);
    const double left = budget_ms_ - (rung_clock.now_ms() - start_ms_);
    if (!(left >= kLadderMinRungMs)) return;
    if (!extracted_for || !same_extraction(*extracted_for, rung)) {
      auto e = extract_stars(samples_, width_, height_, extract_, params_.max_stars,
                             ExtractOptions{rung.binning, rung.plateau_cores, rung.full_flux});
      if (!e) return;
      extraction = std::move(*e);
      extracted_for = &rung;
    }
    SolveParams p = params_;
    p.time_limit_ms =
        std::min(params_.time_limit_ms, budget_ms_ - (rung_clock.now_ms() - start_ms_));
    if (!(p.time_limit_ms > 0)) return;
    SolveResult attempt = search_rung(db_, extraction->stars, width_, height_, p, rung, rung_clock);
    std::lock_guard guard(state_lock_);
    if (std::holds_alternative<Solution>(attempt) && r < first_solved_.load())
      first_solved_.store(r);
    const auto* failed = std::get_if<NotSolved>(&attempt);
    if (failed && failed->reason == NotSolvedReason::DamagedDatabase && !damage_) {
      damage_ = *failed;
      damaged_.store(true);
      stopped_.store(true);
    }
    results_[r] = std::move(attempt);
  }
}

LadderOutcome LadderRun::outcome() {
  std::lock_guard guard(state_lock_);
  const size_t n = rungs_.size();
  LadderOutcome out{NotSolved{}, 0, 0};
  // Quads count up to the rung whose answer counts (rungs cut short after it
  // depend on the timing of the threads).
  const size_t winner = damage_ ? n : first_solved_.load();
  for (size_t r = 0; r < n && r <= winner; ++r)
    if (results_[r]) out.quads_tried += stats_of(*results_[r]).quads_tried;
  // Damage met by any rung ends the run as damage, whatever else solved.
  if (damage_) {
    out.result = *damage_;
  } else if (winner < n) {
    out.result = std::move(*results_[winner]);
    out.rung = static_cast<uint32_t>(winner + 1);
  }
  return out;
}

LadderThreads::LadderThreads(LadderRun& run, unsigned count) : run_(run) {
  try {
    for (unsigned t = 0; t < count; ++t)
      threads_.emplace_back([this] {
        try {
          run_.work();
        } catch (...) {
          run_.stop();
          std::lock_guard guard(error_lock_);
          if (!error_) error_ = std::current_exception();
        }
      });
  } catch (const std::system_error&) {
    // No thread to be had: the caller's thread does the work.
  }
}

LadderThreads::~LadderThreads() {
  if (std::ranges::none_of(threads_, [](const std::thread& t) { return t.joinable(); })) return;
  run_.stop();
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
}

std::exception_ptr LadderThreads::join() {
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  return std::exchange(error_, nullptr);
}

LadderOutcome climb_ladder(const Database& db, std::span<const uint16_t> samples, uint32_t width,
                           uint32_t height, const ExtractParams& extract, const SolveParams& params,
                           std::span<const Rung> rungs, double budget_ms, Clock& clock,
                           unsigned threads) {
  LadderRun run(db, samples, width, height, extract, params, rungs, budget_ms, clock);
  const unsigned count =
      std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(rungs.size())));
  LadderThreads beside(run, count - 1);
  run.work();
  if (auto error = beside.join()) std::rethrow_exception(error);
  return run.outcome();
}

}  // namespace kestrune
