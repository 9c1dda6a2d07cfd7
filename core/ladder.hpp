// ladder.hpp — further attempts on an image whose first search failed.
//
// The first search (the full frame, then its central crops) works on one
// extraction with one choice of quad stars. Real photographs defeat it in a
// few recurring ways: small frames lose their faint stars and their
// positions to the 2 x 2 binning, processed images bloat or clip their
// bright stars so that knots of nebula and fainter stars make the quads, and
// sparse fields hold too few catalogue stars to pass verification at the
// usual pairing radius. Each rung of the ladder is one more full search with
// its own extraction and pairing radius; the first rung in ladder order that
// solves wins. Every rung keeps the verification bound (a false-alarm
// probability below the same limit, computed for its own radius) and the
// refinement of the first search, so a rung only adds solutions that pass
// the same test.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "core/db.hpp"
#include "core/extract.hpp"
#include "core/solution.hpp"

namespace kestrune {

// One further attempt: an extraction, then a full search over its stars.
struct Rung {
  std::string_view name;
  uint32_t binning = 2;        // 1: detect on the unbinned plane
  bool plateau_cores = false;  // measure every star around its plateau
  bool full_flux = false;      // order the stars by their whole light (ExtractOptions)
  double match_radius_px = 0;  // verification and refinement pairing radius; 0: the search's own
  double pad = 0;              // search a frame this fraction larger on every side
  uint32_t stars = 0;          // search only this many of the brightest stars; 0: all
  uint32_t quad_stars = 0;     // quads from this many of the brightest stars; 0: the search's own
};

// Quads from the 16 brightest stars (1820 quads, not the search's 4845): the
// rungs' solutions on real photographs all came within the first 1820 but
// one, and a rung that fails then costs little more than a third of a full
// search, so that every rung runs within the time left on a busy machine.
inline constexpr uint32_t kRungQuadStars = 16;

// The rungs, in the order they are tried. Each was kept for the frames of
// real photographs it solves that the first search and the rungs before it
// do not (bench/realsky measures them):
//  - small frames lose their faint stars and their positions to the 2 x 2
//    binning; a 2-pixel pairing radius then lets the few catalogue stars of
//    a sparse field reach the verification bound;
//  - bloated bright stars rank low by the light of their flattened tops and
//    leave the quads to fainter stars and knots of nebula;
//  - small sparse fields: one just under the smallest band's diagonal fails
//    the lookup's field-size gate, which a frame padded by a tenth on each
//    side passes (verification stays calibrated: the border adds catalogue
//    stars that cannot pair in the same proportion as it thins out the image
//    stars); and the bright stars of a cluster that the catalogue lacks
//    raise the chance of a random pairing, which checking against only the
//    25 brightest stars lowers again;
//  - a star clipped at its own level below the image maximum is measured
//    around the first pixel of its plateau, off its centre;
//  - small frames with bloated stars meet the first two at once; the last
//    rung keeps the search's full 4845 quads, which one such frame needs.
inline constexpr Rung kLadder[] = {
    {.name = "unbinned", .binning = 1, .match_radius_px = 2, .quad_stars = kRungQuadStars},
    {.name = "whole-star brightness",
     .full_flux = true,
     .match_radius_px = 3,
     .quad_stars = kRungQuadStars},
    {.name = "small sparse field",
     .full_flux = true,
     .match_radius_px = 2,
     .pad = 0.1,
     .stars = 25,
     .quad_stars = kRungQuadStars},
    {.name = "plateau centres", .plateau_cores = true, .quad_stars = kRungQuadStars},
    {.name = "unbinned, whole-star brightness",
     .binning = 1,
     .full_flux = true,
     .match_radius_px = 2},
};

// Time from the start of the solver entry (extraction, first search and
// ladder together) past which no rung starts and a running rung's search
// stops: an image that fails everything is answered within 3 seconds, with
// room for loading the image and the last quad's verification.
inline constexpr double kLadderDeadlineMs = 2800.0;

// Unbinned rungs are skipped above this many pixels: binning costs a large
// frame none of its stars, and the unbinned working image (four bytes a
// pixel, one per running rung) would outgrow the image's own memory.
inline constexpr uint64_t kUnbinnedMaxPixels = 4'000'000;

// A rung is not started with less time than this left: its extraction
// alone would use it up.
inline constexpr double kLadderMinRungMs = 50.0;

// Rungs searched at once: the second core takes the next rung while the
// first runs.
inline constexpr unsigned kLadderThreads = 2;

struct LadderOutcome {
  SolveResult result;        // the solution of the first rung that solved, else NotSolved
                             // (DamagedDatabase when any rung met damage)
  uint32_t rung = 0;         // 1 + its index in the ladder, 0 when none solved
  uint64_t quads_tried = 0;  // over every rung that ran
};

// One climb of the ladder that threads join: each thread that calls work()
// takes the next rung until none is left, one has solved (the later ones then
// stop), the run is stopped or the budget is spent. The solver entry starts a
// thread on it while the crops of the first search run, and joins it itself
// once they have failed; a crop's solution stops it instead. The caller's
// clock is read behind the run's lock; a thread beside the run reads it
// through now_ms().
class LadderRun {
 public:
  // `budget_ms` counts from this call; the arguments must outlive the run.
  LadderRun(const Database& db, std::span<const uint16_t> samples, uint32_t width, uint32_t height,
            const ExtractParams& extract, const SolveParams& params, std::span<const Rung> rungs,
            double budget_ms, Clock& clock);
  LadderRun(const LadderRun&) = delete;
  LadderRun& operator=(const LadderRun&) = delete;

  void work();
  // Rungs not started are not started, running ones stop at their next quad.
  void stop();
  bool damaged() const { return damaged_.load(); }
  double now_ms();
  // Once every thread has left work().
  LadderOutcome outcome();

 private:
  friend class RungClock;
  const Database& db_;
  std::span<const uint16_t> samples_;
  uint32_t width_, height_;
  ExtractParams extract_;
  SolveParams params_;
  std::span<const Rung> rungs_;
  double budget_ms_;
  Clock& clock_;
  double start_ms_ = 0;
  std::mutex clock_lock_;
  std::mutex state_lock_;
  size_t next_ = 0;
  std::vector<std::optional<SolveResult>> results_;
  std::optional<NotSolved> damage_;
  std::atomic<size_t> first_solved_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> damaged_{false};
};

// Threads that work on a run beside the caller's. What one of them throws
// (std::bad_alloc when memory runs out) stops the run and is handed to the
// caller by join(); leaving the scope otherwise, an exception on the caller's
// thread included, stops the run and joins, so no thread outlives the run it
// works on.
class LadderThreads {
 public:
  // Starts up to `count` threads; fewer when the system gives none.
  LadderThreads(LadderRun& run, unsigned count);
  LadderThreads(const LadderThreads&) = delete;
  LadderThreads& operator=(const LadderThreads&) = delete;
  ~LadderThreads();

  // Waits for every thread to leave work(); what the first failing thread
  // threw, else null.
  [[nodiscard]] std::exception_ptr join();

 private:
  LadderRun& run_;
  std::vector<std::thread> threads_;
  std::mutex error_lock_;
  std::exception_ptr error_;
};

// Runs the rungs until one solves or `budget_ms` of the clock has passed
// since the call; a rung's own limit is the smaller of the search's limit and
// what is left of the budget. With more than one thread, later rungs start
// while earlier ones run, but the answer is always that of the first rung in
// ladder order that solves: a later rung's solution waits for the earlier
// ones to fail, and an earlier rung's solution stops the later ones. A rung
// that finds the database damaged stops every rung at once.
LadderOutcome climb_ladder(const Database& db, std::span<const uint16_t> samples, uint32_t width,
                           uint32_t height, const ExtractParams& extract, const SolveParams& params,
                           std::span<const Rung> rungs, double budget_ms, Clock& clock,
                           unsigned threads = 1);

}  // namespace kestrune
