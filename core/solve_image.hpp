// solve_image.hpp — the solver entry: from a sample plane to a solution.
//
// solve_image_with_stars extracts the stars, searches the full frame and,
// unless there were too few stars, central crops of 0.7 and 0.5 of the frame
// (on the star list only), moving a crop's solution back into the full frame.
// When the full frame fails, the ladder of further attempts (ladder.hpp)
// starts on a second thread beside the crops; it answers only when the crops
// fail too, and a failure it cannot rescue is reported as the first search's.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "core/db.hpp"
#include "core/extract.hpp"
#include "core/solution.hpp"

namespace kestrune {

struct ImageSolve {
  std::vector<ImageStar> stars;  // full-frame list, brightest first
  float background_level = 0;
  float noise_level = 0;
  SolveResult result;
  uint32_t attempt = 0;  // what solved: 0 the first search, k rung k of the ladder (1-based)
};

// A central crop of a frame, in whole pixels of the full frame.
struct Crop {
  double x0 = 0, y0 = 0;
  double width = 0, height = 0;
};

// floor(fraction * size) wide and high, centred (offsets rounded down).
Crop central_crop(uint32_t width, uint32_t height, double fraction);

// The stars with x0 <= x < x0 + width and y0 <= y < y0 + height, in their
// order, moved into the crop's coordinates; `out` is replaced.
void stars_in_crop(std::span<const ImageStar> stars, const Crop& crop, std::vector<ImageStar>& out);

// Moves a solution found on `crop` into the full frame of width x height:
// crpix shifts by the crop offset, the centre and field size are recomputed.
void move_to_full_frame(Solution& solution, const Crop& crop, uint32_t width, uint32_t height);

// The search over a star list: the full frame, then (unless there were too few
// stars or the database is damaged) the 0.7 and 0.5 central crops until one
// solves. A failure is always the full frame's record; damage met by a crop
// sets its reason.
SolveResult solve_with_crops(const Database& db, std::span<const ImageStar> stars, uint32_t width,
                             uint32_t height, const SolveParams& params, Clock& clock);

// The first search, and the ladder when it fails (not for a damaged database).
[[nodiscard]] std::expected<ImageSolve, ExtractError> solve_image_with_stars(
    const Database& db, std::span<const uint16_t> samples, uint32_t width, uint32_t height,
    const ExtractParams& extract, const SolveParams& params, Clock& clock);

}  // namespace kestrune
