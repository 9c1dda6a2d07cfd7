// annotate.hpp — a picture of a solution: the image as the solver saw it, and the sky on it.
//
// SkyFrame reads a .wcs header with wcslib, so the picture checks what the
// solver wrote through a reader that shares no code with it. plan_annotation
// works out everything to draw, in plane pixels (zero-based, row 0 the first
// row of the sample plane; FITS pixel = plane pixel + 1): the detected stars,
// the catalogue stars the solution puts in the frame, an RA/Dec grid with its
// labels, a north/east compass and the names of bright stars and deep-sky
// objects. draw_png stretches the plane for display and draws the plan with
// cairo; plan_json lists the plan for programs (and tests) to read.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "core/plane.hpp"
#include "core/solution.hpp"

struct wcsprm;

namespace kestrune::tools::annotate {

using Point = std::array<double, 2>;  // plane pixels (x, y), or (RA, Dec) in degrees

// The celestial WCS of one image, parsed from FITS header cards by wcslib.
class SkyFrame {
 public:
  // `header`: 80-character cards (a .wcs file as written, padding included).
  // Errors name what is missing: no cards, no celestial axes, wcslib's status.
  [[nodiscard]] static std::expected<SkyFrame, std::string> parse(std::string_view header);

  uint32_t naxis1() const { return naxis_[0]; }  // 0 when the header has no NAXISn
  uint32_t naxis2() const { return naxis_[1]; }

  // Degrees to plane pixels; empty where the projection has no answer.
  [[nodiscard]] std::optional<Point> to_pixel(double ra_deg, double dec_deg) const;
  // Plane pixels to degrees, RA in [0, 360).
  [[nodiscard]] std::optional<Point> to_sky(double x, double y) const;

 private:
  struct Free {
    void operator()(wcsprm* wcs) const;
  };
  std::unique_ptr<wcsprm, Free> wcs_;
  std::array<uint32_t, 2> naxis_{};
};

// A named object from the name catalogues.
enum class NameKind { Star, DeepSky };
struct SkyName {
  NameKind kind = NameKind::Star;
  std::string name;   // "Betelgeuse", "α Ori", "M 42 Great Orion Nebula"
  double ra_deg = 0;  // J2000
  double dec_deg = 0;
  double mag = 99;          // 99 when the catalogue gives none
  double major_arcmin = 0;  // deep-sky extent; 0 when unknown
  double minor_arcmin = 0;
  double pa_deg = 0;  // major axis, from north through east
  bool messier = false;
};

// The stars of a bright-star table in fixed columns (RA hhmmss.ss, Dec
// sddmmss.s, magnitude at columns 46-51, then ", designation, proper name")
// that carry a designation or a name; Greek abbreviations become letters.
[[nodiscard]] std::expected<std::vector<SkyName>, std::string> read_star_names(
    const std::string& path);

// The objects of an NGC/IC list stored as an SQLite table `cat` (type, ra,
// dec, magnitude, name, long_name, major_axis, minor_axis, position_angle),
// leaving out stars, multiple stars and objects of unknown type.
[[nodiscard]] std::expected<std::vector<SkyName>, std::string> read_deep_sky(
    const std::string& path);

// "alp1Cen" -> "α¹ Cen", "51  And" -> "51 And", "G   Sco" -> "G Sco";
// empty for a blank designation.
std::string star_designation(std::string_view seven_columns);

struct PlanOptions {
  size_t catalog_stars = 200;  // brightest catalogue stars marked (as many as the detection keeps)
  size_t star_names = 20;      // brightest named stars labelled
  size_t deep_sky_names = 25;  // deep-sky objects labelled, Messier first, then by magnitude
};

struct CatalogMark {
  double x = 0, y = 0;
  double ra_deg = 0, dec_deg = 0;
  int16_t mag = 0;  // the database's magnitude value, for ordering
};

struct GridLine {
  bool is_ra = false;  // a line of constant RA (else of constant Dec)
  double value_deg = 0;
  std::string label;                       // "5h35m", "-5°30′"
  std::vector<std::vector<Point>> pieces;  // polylines in plane pixels
  std::optional<Point> label_at;           // where the line enters the frame
  int edge = 0;                            // that frame edge: 0 left, 1 right, 2 top, 3 bottom
};

struct NameMark {
  SkyName object;
  double x = 0, y = 0;
  std::vector<Point> outline;  // deep-sky extent in plane pixels; empty when too small or unknown
};

struct Compass {
  Point north{};  // unit vectors in plane pixels towards increasing Dec and increasing RA
  Point east{};
};

struct Plan {
  uint32_t width = 0, height = 0;
  std::vector<ImageStar> detected;   // brightest first
  std::vector<CatalogMark> catalog;  // brightest first
  std::vector<GridLine> grid;
  std::vector<NameMark> names;
  std::optional<Compass> compass;
  Point centre_sky{};  // RA, Dec of the frame centre
  double diagonal_deg = 0;
};

// The sky-dependent parts of the plan: grid, compass, centre; nothing drawn yet.
Plan plan_frame(const SkyFrame& frame, uint32_t width, uint32_t height);

// The catalogue stars in the frame, from the database band that lists the
// most stars: a cone about the frame centre, projected through `frame`.
std::vector<CatalogMark> catalog_in_frame(const SkyFrame& frame, const Plan& plan,
                                          const Database& db, size_t limit);

// The named objects of `names` whose positions fall in the frame, the
// brightest `star_names` stars and `deep_sky_names` deep-sky objects.
std::vector<NameMark> names_in_frame(const SkyFrame& frame, const Plan& plan,
                                     std::span<const SkyName> names, const PlanOptions& options);

// Grid spacing: the step of nice values (degrees) that cuts `span_deg` into
// about four to eight intervals; RA steps are whole units of time.
double grid_step_deg(double span_deg, bool ra);
// "5h35m", "5h35m20s", "-5°30′", "+0°00′15″": as fine as `step_deg` needs.
std::string format_ra(double ra_deg, double step_deg);
std::string format_dec(double dec_deg, double step_deg);

struct DrawOptions {
  uint32_t max_size = 2000;  // longest side of the picture; 0 keeps the image's size
  bool bottom_up = false;    // the plane's last row at the top, as FITS viewers show an image
};

// The display stretch of a plane: samples at or below `black` are black,
// `white` is white, and asinh with softening `alpha` in between lifts the
// faint end so the sky background sits at a dark grey.
struct Stretch {
  double black = 0;
  double white = 65535;
  double alpha = 1;
  uint8_t apply(uint16_t sample) const;
};
Stretch fit_stretch(std::span<const uint16_t> samples);

// Writes the picture to `path` in one piece (nothing is left there on a
// failure); errors name the path.
[[nodiscard]] std::expected<void, std::string> draw_png(const std::string& path,
                                                        const SamplePlane& plane, const Plan& plan,
                                                        const DrawOptions& options);

// Frees what cairo and fontconfig keep for the life of the process (font
// caches), so that leak checkers see a clean exit; call it last.
void release_drawing_caches();

// The plan as JSON text: image size, detected and catalogue stars, named
// objects and grid labels, positions in plane pixels.
std::string plan_json(const Plan& plan);

}  // namespace kestrune::tools::annotate
