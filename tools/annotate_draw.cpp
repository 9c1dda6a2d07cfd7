// Drawing an annotation: the display stretch, the overlay drawn with cairo,
// and the plan as JSON.
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "tools/annotate.hpp"
#include "tools/db_writer.hpp"

namespace kestrune::tools::annotate {
namespace {

// Components are in cairo's 0..1 range, and an alpha left out means opaque, so kGridText and
// kStarName draw fully opaque.
struct Colour {
  double r, g, b, a = 1;
};
constexpr Colour kDetected{0.35, 1.0, 0.35, 0.9};
constexpr Colour kCatalog{1.0, 0.5, 0.15, 0.95};
constexpr Colour kGrid{0.4, 0.75, 1.0, 0.55};
constexpr Colour kGridText{0.55, 0.85, 1.0};
constexpr Colour kStarName{1.0, 0.92, 0.35};
constexpr Colour kDeepSky{1.0, 0.55, 1.0};
constexpr Colour kCompass{1.0, 1.0, 1.0, 0.9};

// cairo image surfaces stop at 32767 pixels a side.
constexpr uint32_t kCairoMaxSide = 32767;

// Deleters let the Surface and Context unique_ptrs release cairo objects on every early return of
// draw_png.
struct DestroySurface {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct DestroyContext {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
using Surface = std::unique_ptr<cairo_surface_t, DestroySurface>;
using Context = std::unique_ptr<cairo_t, DestroyContext>;

// A rectangle in picture pixels. overlaps uses strict comparisons, so two boxes that only share an
// edge do not count as overlapping.
struct Box {
  double x0, y0, x1, y1;
  bool overlaps(const Box& o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
};

// Maps plane pixels to the picture and keeps taken_, the areas claimed so far by labels, the
// compass and the legend. fits checks against everything claimed before, so the order of the
// draw_* calls decides who gets space first. The cairo context is borrowed, not owned.
class Painter {
 public:
  // scale is picture pixels per plane pixel. unit multiplies every line width, font size and
  // offset. flip_height is set only when rows are drawn bottom-up.
  Painter(cairo_t* cr, double scale, double unit, uint32_t out_w, uint32_t out_h,
          std::optional<uint32_t> flip_height)
      : cr_(cr),
        scale_(scale),
        unit_(unit),
        out_w_(out_w),
        out_h_(out_h),
        flip_height_(flip_height) {
    cairo_select_font_face(cr_, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr_, 12 * unit_);
    cairo_set_line_join(cr_, CAIRO_LINE_JOIN_ROUND);
    cairo_set_line_cap(cr_, CAIRO_LINE_CAP_ROUND);
  }

  // Plane pixel (centre at the integer) to picture coordinates; with the rows
  // turned over, the plane's last row is the picture's first.
  Point at(const Point& p) const {
    // The +0.5 puts a pixel's centre at the middle of its square. Example: with flip_height 100
    // and scale 0.5, plane row 0 gives (100 - 0.5) * 0.5 = 49.75. Unflipped, it gives 0.25.
    const double y = flip_height_ ? *flip_height_ - (p[1] + 0.5) : p[1] + 0.5;
    return {(p[0] + 0.5) * scale_, y * scale_};
  }
  // A direction in plane pixels as a direction in the picture.
  Point direction(const Point& d) const { return {d[0], flip_height_ ? -d[1] : d[1]}; }
  bool flipped() const { return flip_height_.has_value(); }
  double unit() const { return unit_; }

  void colour(const Colour& c) { cairo_set_source_rgba(cr_, c.r, c.g, c.b, c.a); }

  // Only builds the path, starting with a move_to. The caller must stroke it, or the next stroke
  // draws it too.
  void polyline(const std::vector<Point>& points, bool closed) {
    for (size_t i = 0; i < points.size(); ++i) {
      const Point q = at(points[i]);
      (i == 0 ? cairo_move_to : cairo_line_to)(cr_, q[0], q[1]);
    }
    if (closed) cairo_close_path(cr_);
  }

  // Consumes the current path, which may hold many sub-paths, in one stroke. The width is in
  // units.
  void stroke(const Colour& c, double width) {
    colour(c);
    cairo_set_line_width(cr_, width * unit_);
    cairo_stroke(cr_);
  }

  // The ink box of text whose baseline starts at (x, y), in the current font. It is padded by 2
  // picture pixels on each side, and that padding does not grow with unit.
  Box text_box(const std::string& text, double x, double y) const {
    cairo_text_extents_t e;
    cairo_text_extents(cr_, text.c_str(), &e);
    return {x + e.x_bearing - 2, y + e.y_bearing - 2, x + e.x_bearing + e.width + 2,
            y + e.y_bearing + e.height + 2};
  }

  cairo_text_extents_t extents(const std::string& text) const {
    cairo_text_extents_t e;
    cairo_text_extents(cr_, text.c_str(), &e);
    return e;
  }

  // Tests only, reserves nothing: the box must lie inside the picture and overlap no taken box.
  // Callers follow a true result with take.
  bool fits(const Box& b) const {
    if (b.x0 < 0 || b.y0 < 0 || b.x1 > out_w_ || b.y1 > out_h_) return false;
    return std::ranges::none_of(taken_, [&](const Box& t) { return t.overlaps(b); });
  }
  void take(const Box& b) { taken_.push_back(b); }

  // Text with a dark halo, readable on any background.
  void text(const std::string& text, double x, double y, const Colour& c) {
    // The stroke is preserved and then filled in the colour over it. Only the outer half of the
    // dark outline shows, as a halo around the glyphs.
    cairo_move_to(cr_, x, y);
    cairo_text_path(cr_, text.c_str());
    cairo_set_source_rgba(cr_, 0, 0, 0, 0.75);
    cairo_set_line_width(cr_, 2.5 * unit_);
    cairo_stroke_preserve(cr_);
    colour(c);
    cairo_fill(cr_);
  }

  // A label beside a mark: the first free place of right, left, above, below.
  void label(const std::string& text, const Point& mark, double gap, const Colour& c) {
    // Measured in the font size the caller last set, which is also the size drawn. h is the ascent
    // of the ink above the baseline.
    const auto e = extents(text);
    const double h = -e.y_bearing;
    // Baseline origins tried in order. Example: mark (100,100), gap 14, advance 40, h 10 gives
    // right (114,95.8), left (46,95.8), above (80,86) and below (80,124). For below, the top of
    // the text sits gap under the mark.
    const Point candidates[] = {{mark[0] + gap, mark[1] - gap * 0.3},
                                {mark[0] - gap - e.x_advance, mark[1] - gap * 0.3},
                                {mark[0] - e.x_advance / 2, mark[1] - gap},
                                {mark[0] - e.x_advance / 2, mark[1] + gap + h}};
    // When no candidate fits, the label is silently left out.
    for (const Point& p : candidates) {
      const Box b = text_box(text, p[0], p[1]);
      if (!fits(b)) continue;
      take(b);
      this->text(text, p[0], p[1], c);
      return;
    }
  }

  cairo_t* cr() const { return cr_; }
  uint32_t width() const { return out_w_; }
  uint32_t height() const { return out_h_; }

 private:
  cairo_t* cr_;
  double scale_, unit_;
  uint32_t out_w_, out_h_;
  std::optional<uint32_t> flip_height_;
  std::vector<Box> taken_;
};

// Each piece is stroked on its own, so separate pieces are never joined. Labels come after all
// lines, in an 11-unit font.
void draw_grid(Painter& p, const Plan& plan) {
  for (const GridLine& line : plan.grid) {
    for (const auto& piece : line.pieces) {
      p.polyline(piece, false);
      p.stroke(kGrid, 1.0);
    }
  }
  cairo_set_font_size(p.cr(), 11 * p.unit());
  const double pad = 4 * p.unit();
  for (const GridLine& line : plan.grid) {
    if (!line.label_at) continue;
    const Point q = p.at(*line.label_at);
    const auto e = p.extents(line.label);
    const double h = -e.y_bearing;
    double x = q[0], y = q[1];
    // Edge 0 is left, 1 right, 2 top, anything else bottom. When rows are flipped, 2 and 3 swap (5
    // - 2 = 3), because top and bottom trade places.
    const int edge = p.flipped() && line.edge >= 2 ? 5 - line.edge : line.edge;
    switch (edge) {
      case 0:
        x = pad, y = q[1] + h / 2;
        break;
      case 1:
        x = p.width() - pad - e.x_advance, y = q[1] + h / 2;
        break;
      case 2:
        x = q[0] - e.x_advance / 2, y = pad + h;
        break;
      default:
        x = q[0] - e.x_advance / 2, y = p.height() - pad;
        break;
    }
    // The std::max keeps the clamp's upper bound at least the lower one when the text is wider
    // than the picture, which std::clamp requires. Example: width 100, pad 4, advance 120 gives
    // bounds 4..4.
    x = std::clamp(x, pad, std::max(pad, p.width() - pad - e.x_advance));
    y = std::clamp(y, pad + h, std::max(pad + h, p.height() - pad));
    const Box b = p.text_box(line.label, x, y);
    // Grid labels are drawn before anything else claims space, so they are only skipped when they
    // collide with each other or reach past the picture.
    if (!p.fits(b)) continue;
    p.take(b);
    p.text(line.label, x, y, kGridText);
  }
}

// All circles go into one path. new_sub_path keeps each arc from being joined to the previous one,
// and a single stroke draws them all.
void draw_stars(Painter& p, const Plan& plan) {
  const double u = p.unit();
  cairo_t* cr = p.cr();
  for (const ImageStar& s : plan.detected) {
    const Point q = p.at({s.x, s.y});
    cairo_new_sub_path(cr);
    cairo_arc(cr, q[0], q[1], 6 * u, 0, 2 * M_PI);
  }
  p.stroke(kDetected, 1.2);
  // Catalogue stars: a cross with a gap, so a detected star shows through it.
  for (const CatalogMark& m : plan.catalog) {
    const Point q = p.at({m.x, m.y});
    // Arms run from 8 to 12 units out. The 8-unit gap is wider than the 6-unit circle, so a
    // detected star at the same place stays visible. Star marks take no space, so labels may cover
    // them.
    for (const auto& [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
      cairo_move_to(cr, q[0] + dx * 8 * u, q[1] + dy * 8 * u);
      cairo_line_to(cr, q[0] + dx * 12 * u, q[1] + dy * 12 * u);
    }
  }
  p.stroke(kCatalog, 1.3);
}

// Names are drawn last and avoid every label, the compass, the legend and earlier names. Stars get
// only a label, 14 units away.
void draw_names(Painter& p, const Plan& plan) {
  const double u = p.unit();
  cairo_t* cr = p.cr();
  cairo_set_font_size(cr, 13 * u);
  for (const NameMark& n : plan.names) {
    const Point q = p.at({n.x, n.y});
    const bool star = n.object.kind == NameKind::Star;
    const Colour& c = star ? kStarName : kDeepSky;
    double gap = 14 * u;
    if (!star) {
      // The picture bounding box of the outline, starting from the centre point.
      double x0 = q[0], x1 = q[0], y0 = q[1], y1 = q[1];
      for (const Point& o : n.outline) {
        const Point r = p.at(o);
        x0 = std::min(x0, r[0]), x1 = std::max(x1, r[0]);
        y0 = std::min(y0, r[1]), y1 = std::max(y1, r[1]);
      }
      // Outlines spanning at least 16 units are drawn, and the label moves out past half their
      // width. Example: u = 1 and a width of 60 give gap max(14, 34) = 34. Smaller objects get a
      // 9-unit circle instead.
      if (std::max(x1 - x0, y1 - y0) >= 16 * u) {
        p.polyline(n.outline, true);
        gap = std::max(gap, (x1 - x0) / 2 + 4 * u);
      } else {
        cairo_new_sub_path(cr);
        cairo_arc(cr, q[0], q[1], 9 * u, 0, 2 * M_PI);
      }
      p.stroke(c, 1.4);
    }
    p.label(n.object.name, q, gap, c);
  }
}

void draw_compass(Painter& p, const Compass& plane_compass) {
  const double u = p.unit(), len = 40 * u, margin = 22 * u;
  cairo_t* cr = p.cr();
  // Directions are turned into picture directions, so north points the other way vertically when
  // rows are flipped.
  const Compass c{p.direction(plane_compass.north), p.direction(plane_compass.east)};
  // The arrows' box, tips and letters included, sits in the lower right corner.
  double max_x = 0, max_y = 0;
  // The largest rightward and downward reach of either arrow, letters included. Only positive
  // components move the origin; an arrow pointing left or up extends from it into the picture.
  for (const Point& d : {c.north, c.east}) {
    max_x = std::max(max_x, d[0] * (len + 14 * u));
    max_y = std::max(max_y, d[1] * (len + 14 * u));
  }
  const Point o{p.width() - margin - max_x, p.height() - margin - max_y - 14 * u};
  cairo_set_font_size(cr, 12 * u);
  for (const auto& [d, name] : {std::pair{c.north, "N"}, {c.east, "E"}}) {
    const Point tip{o[0] + d[0] * len, o[1] + d[1] * len};
    cairo_move_to(cr, o[0], o[1]);
    cairo_line_to(cr, tip[0], tip[1]);
    const double back = 7 * u, side = 4 * u;
    // The arrowhead's two barbs sit 7 units back along -d and 4 units to either side along the
    // perpendicular (-d[1], d[0]).
    cairo_move_to(cr, tip[0] - d[0] * back - d[1] * side, tip[1] - d[1] * back + d[0] * side);
    cairo_line_to(cr, tip[0], tip[1]);
    cairo_line_to(cr, tip[0] - d[0] * back + d[1] * side, tip[1] - d[1] * back - d[0] * side);
    p.stroke(kCompass, 1.6);
    const auto e = p.extents(name);
    // The letter sits 9 units past the tip. It is centred horizontally by its advance and roughly
    // vertically by half its ascent.
    const double lx = o[0] + d[0] * (len + 9 * u) - e.x_advance / 2;
    const double ly = o[1] + d[1] * (len + 9 * u) - e.y_bearing / 2;
    p.text(name, lx, ly, kCompass);
    p.take(p.text_box(name, lx, ly));
  }
  // A square of side 2·len around the origin, plus the letter boxes, is claimed so the legend and
  // names keep clear of the compass.
  p.take({o[0] - len, o[1] - len, o[0] + len, o[1] + len});
}

void draw_legend(Painter& p, const Plan& plan) {
  const double u = p.unit();
  cairo_t* cr = p.cr();
  cairo_set_font_size(cr, 12 * u);
  // The width is two pads, an 18-unit icon column and the wider of the two lines.
  const std::string lines[] = {std::to_string(plan.detected.size()) + " detected stars",
                               std::to_string(plan.catalog.size()) + " catalogue stars"};
  const double line_h = 18 * u, pad = 6 * u, margin = 8 * u;
  const double box_w =
      2 * pad + 18 * u + std::max(p.extents(lines[0]).x_advance, p.extents(lines[1]).x_advance);
  const double box_h = 2 * pad + 2 * line_h - 4 * u;
  // The first corner the grid labels and the compass leave free.
  const double right = p.width() - margin - box_w, bottom = p.height() - margin - box_h;
  const Point corners[] = {{margin, bottom}, {margin, margin}, {right, margin}, {right, bottom}};
  // Corners are tried as bottom-left, top-left, top-right, bottom-right. If none fits, the
  // bottom-left is used anyway and may overlap.
  Point at = corners[0];
  for (const Point& c : corners)
    if (p.fits({c[0], c[1], c[0] + box_w, c[1] + box_h})) {
      at = c;
      break;
    }
  p.take({at[0], at[1], at[0] + box_w, at[1] + box_h});
  cairo_rectangle(cr, at[0], at[1], box_w, box_h);
  cairo_set_source_rgba(cr, 0, 0, 0, 0.6);
  cairo_fill(cr);

  // The baseline of the first line. Each icon is centred 4 units above its line's baseline and
  // mimics, smaller, the mark drawn on the image.
  double y = at[1] + pad + line_h - 5 * u;
  for (int i = 0; i < 2; ++i, y += line_h) {
    const double cx = at[0] + pad + 7 * u, cy = y - 4 * u;
    if (i == 0) {
      cairo_new_sub_path(cr);
      cairo_arc(cr, cx, cy, 5 * u, 0, 2 * M_PI);
      p.stroke(kDetected, 1.2);
    } else {
      for (const auto& [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
        cairo_move_to(cr, cx + dx * 3 * u, cy + dy * 3 * u);
        cairo_line_to(cr, cx + dx * 7 * u, cy + dy * 7 * u);
      }
      p.stroke(kCatalog, 1.3);
    }
    p.text(lines[i], at[0] + pad + 18 * u, y, i == 0 ? kDetected : kCatalog);
  }
}

// The stretched plane at an integer reduction `bin` (box average), as the
// pixels of a cairo RGB24 surface.
Surface stretched_surface(const SamplePlane& plane, uint32_t bin) {
  // The 65536-entry table applies the stretch once per possible sample value, so each pixel costs
  // a lookup.
  const Stretch stretch = fit_stretch(plane.samples);
  std::vector<uint8_t> lut(65536);
  for (uint32_t v = 0; v < lut.size(); ++v) lut[v] = stretch.apply(static_cast<uint16_t>(v));
  // Floor division drops plane columns and rows beyond w·bin and h·bin. Returning a surface in
  // error status lets draw_png report it.
  const uint32_t w = std::max(1u, plane.width / bin), h = std::max(1u, plane.height / bin);
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(w), int(h)));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return surface;
  // cairo requires a flush before writing its pixels directly and mark_dirty afterwards.
  cairo_surface_flush(surface.get());
  unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  std::vector<uint32_t> sums(w);
  for (uint32_t y = 0; y < h; ++y) {
    std::fill(sums.begin(), sums.end(), 0);
    for (uint32_t dy = 0; dy < bin && y * bin + dy < plane.height; ++dy) {
      const uint16_t* row = plane.samples.data() + size_t(y * bin + dy) * plane.width;
      for (uint32_t x = 0; x < w; ++x)
        for (uint32_t dx = 0; dx < bin && x * bin + dx < plane.width; ++dx)
          sums[x] += lut[row[x * bin + dx]];
    }
    // Rows start stride bytes apart, which may be more than 4·w. RGB24 keeps one 32-bit word per
    // pixel with the top byte unused, so the grey value goes into each of R, G and B.
    auto* out = reinterpret_cast<uint32_t*>(data + size_t(y) * stride);
    for (uint32_t x = 0; x < w; ++x) {
      // Example: bin 2 and table values 10, 20, 30, 40 give 100 / 4 = 25.
      const uint32_t g = sums[x] / (bin * bin);
      out[x] = (g << 16) | (g << 8) | g;
    }
  }
  cairo_surface_mark_dirty(surface.get());
  return surface;
}

// A cairo PNG stream callback that appends each chunk to the byte vector passed as closure.
cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<std::vector<std::byte>*>(closure);
  const auto* bytes = reinterpret_cast<const std::byte*>(data);
  out->insert(out->end(), bytes, bytes + length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

uint8_t Stretch::apply(uint16_t sample) const {
  // Example: black 100, white 1100, sample 600 gives t 0.5. With alpha 0 that stays linear, and
  // lround(127.5) = 128. Dividing by asinh(alpha) normalises the curve so that t = 1 stays 1. The
  // linear branch avoids 0/0 as alpha nears zero.
  const double t = std::clamp((sample - black) / (white - black), 0.0, 1.0);
  const double v = alpha < 1e-6 ? t : std::asinh(alpha * t) / std::asinh(alpha);
  return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
}

Stretch fit_stretch(std::span<const uint16_t> samples) {
  Stretch s;
  if (samples.empty()) return s;
  std::vector<uint64_t> hist(65536);
  for (uint16_t v : samples) ++hist[v];
  const uint64_t n = samples.size();
  // Returns the smallest value whose cumulative count exceeds floor(q·(n−1)). Example: samples
  // 1..5 with q 0.5 give target 2, and the count first exceeds 2 at value 3.
  auto quantile = [&](const std::vector<uint64_t>& h, double q) {
    const uint64_t target = static_cast<uint64_t>(q * double(n - 1));
    uint64_t seen = 0;
    for (size_t v = 0; v < h.size(); ++v)
      if ((seen += h[v]) > target) return double(v);
    return double(h.size() - 1);
  };
  const double median = quantile(hist, 0.5);
  std::vector<uint64_t> dev(65536);
  // A histogram of absolute deviations from the median. Its median is the MAD; 1.4826·MAD
  // estimates the noise sigma. The 0.5 floor keeps a flat image from giving zero.
  for (size_t v = 0; v < hist.size(); ++v) dev[size_t(std::abs(double(v) - median))] += hist[v];
  const double sigma = std::max(0.5, 1.4826 * quantile(dev, 0.5));
  double top = 0;
  for (size_t v = hist.size(); v-- > 0;)
    if (hist[v]) {
      top = double(v);
      break;
    }
  // Black a little below the sky; white where the brightest stars begin to
  // saturate, but never so close to the sky that the noise fills the range.
  s.black = std::max(0.0, median - 2 * sigma);
  s.white = std::max(quantile(hist, 0.9995), s.black + 30 * sigma);
  // White is cut to the brightest sample present, and kept at least black + 1 so apply never
  // divides by zero. Example: median 1000, sigma 10 gives black 980 and white at least 1280.
  s.white = std::max(std::min(s.white, top), s.black + 1);
  // Softening that puts the sky at a dark grey (about 12 %): the asinh curve
  // rises from linear (alpha -> 0) towards a logarithm as alpha grows.
  const double sky = std::clamp((median - s.black) / (s.white - s.black), 0.0, 1.0);
  constexpr double kSkyGrey = 0.12;
  // A sky already at black or at least this grey is left linear.
  if (sky <= 0 || sky >= kSkyGrey) {
    s.alpha = 0;
    return s;
  }
  // Bisection on log alpha between 1e-6 and 1e8. The ratio starts near sky for small alpha and
  // rises towards 1, so a value still below the target raises the lower end.
  double lo = std::log(1e-6), hi = std::log(1e8);
  for (int i = 0; i < 100; ++i) {
    const double mid = (lo + hi) / 2, a = std::exp(mid);
    (std::asinh(a * sky) / std::asinh(a) < kSkyGrey ? lo : hi) = mid;
  }
  s.alpha = std::exp((lo + hi) / 2);
  return s;
}

std::expected<void, std::string> draw_png(const std::string& path, const SamplePlane& plane,
                                          const Plan& plan, const DrawOptions& options) {
  if (plane.width == 0 || plane.height == 0 ||
      plane.samples.size() < size_t(plane.width) * plane.height)
    return std::unexpected(path + ": empty image");
  const uint32_t longest = std::max(plane.width, plane.height);
  // max_size 0 means no limit other than cairo's.
  const uint32_t target = options.max_size == 0
                              ? std::min(longest, kCairoMaxSide)
                              : std::min({longest, options.max_size, kCairoMaxSide});
  const double reduction = double(target) / longest;
  // Example: 6000x4000 with max_size 2000 gives reduction 1/3, a 2000x1333 picture and bin 3. The
  // 1e-9 keeps a 1/reduction that lands a hair under 3 from flooring to 2. With 5000 and 2000,
  // 1/0.4 = 2.5 gives bin 2, and cairo scales the rest by 0.8.
  const uint32_t out_w = std::max(1u, uint32_t(std::lround(plane.width * reduction)));
  const uint32_t out_h = std::max(1u, uint32_t(std::lround(plane.height * reduction)));
  // An integer box reduction first, then cairo's filter for the rest (less than 2).
  const uint32_t bin = std::max(1u, uint32_t(std::floor(1 / reduction + 1e-9)));

  Surface image = stretched_surface(plane, bin);
  if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS)
    return std::unexpected(path +
                           ": cairo: " + cairo_status_to_string(cairo_surface_status(image.get())));
  Surface out(cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(out_w), int(out_h)));
  Context cr(cairo_create(out.get()));
  // A failed output surface also leaves the new context in error, so this check covers both.
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS)
    return std::unexpected(path + ": cairo: " + cairo_status_to_string(cairo_status(cr.get())));
  // A binned pixel covers `bin` plane pixels, so the image and the marks
  // share one scale (plane columns or rows left over from binning stay out).
  const double scale = double(out_w) / plane.width;
  // Save and restore confine the image transform. The overlay is then drawn in plain picture
  // pixels, with Painter applying the scale and flip itself. When bottom-up, the picture is
  // translated to its bottom and y is scaled negatively, which mirrors the rows.
  cairo_save(cr.get());
  if (options.bottom_up) {
    cairo_translate(cr.get(), 0, plane.height * scale);
    cairo_scale(cr.get(), scale * bin, -scale * bin);
  } else {
    cairo_scale(cr.get(), scale * bin, scale * bin);
  }
  cairo_set_source_surface(cr.get(), image.get(), 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_GOOD);
  cairo_paint(cr.get());
  cairo_restore(cr.get());
  // Frees the binned image once it is painted.
  image.reset();

  // Marks and text grow with the picture from their size at 1000 pixels;
  // below that they shrink, but not past what stays legible.
  const double unit = std::max(0.8, std::max(out_w, out_h) / 1000.0);
  Painter painter(cr.get(), scale, unit, out_w, out_h,
                  options.bottom_up ? std::optional(plane.height) : std::nullopt);
  // Grid labels, compass, legend and names claim space in this order.
  draw_grid(painter, plan);
  draw_stars(painter, plan);
  if (plan.compass) draw_compass(painter, *plan.compass);
  // Under 400 pixels the legend would hide too much of the image.
  if (std::max(out_w, out_h) >= 400) draw_legend(painter, plan);
  draw_names(painter, plan);
  cairo_surface_flush(out.get());
  // cairo errors stay on the context, so one check after all drawing catches any.
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS)
    return std::unexpected(path + ": cairo: " + cairo_status_to_string(cairo_status(cr.get())));

  std::vector<std::byte> png;
  // Encoded in memory and then written in one call.
  if (const auto st = cairo_surface_write_to_png_stream(out.get(), append_bytes, &png);
      st != CAIRO_STATUS_SUCCESS)
    return std::unexpected(path + ": encoding the PNG: " + cairo_status_to_string(st));
  if (auto written = write_file_atomic(path, png); !written)
    return std::unexpected(written.error().text);
  return {};
}

void release_drawing_caches() {
  // Called once at exit from main; nothing may draw after it.
  cairo_debug_reset_static_data();
  FcFini();
}

// Positions are plane pixels as stored in the plan, whatever bottom_up is. Arrays are present even
// when empty. compass and label_at appear only when set. dump(1) indents by one space.
std::string plan_json(const Plan& plan) {
  using nlohmann::json;
  json j;
  j["width"] = plan.width;
  j["height"] = plan.height;
  j["centre"] = {{"ra_deg", plan.centre_sky[0]}, {"dec_deg", plan.centre_sky[1]}};
  j["diagonal_deg"] = plan.diagonal_deg;
  j["detected"] = json::array();
  for (const ImageStar& s : plan.detected)
    j["detected"].push_back({{"x", s.x}, {"y", s.y}, {"flux", s.flux}});
  j["catalog"] = json::array();
  for (const CatalogMark& m : plan.catalog)
    j["catalog"].push_back(
        {{"x", m.x}, {"y", m.y}, {"ra_deg", m.ra_deg}, {"dec_deg", m.dec_deg}, {"mag", m.mag}});
  j["names"] = json::array();
  for (const NameMark& n : plan.names)
    j["names"].push_back({{"kind", n.object.kind == NameKind::Star ? "star" : "deep_sky"},
                          {"name", n.object.name},
                          {"x", n.x},
                          {"y", n.y},
                          {"ra_deg", n.object.ra_deg},
                          {"dec_deg", n.object.dec_deg}});
  j["grid"] = json::array();
  for (const GridLine& g : plan.grid) {
    json line{{"axis", g.is_ra ? "ra" : "dec"}, {"value_deg", g.value_deg}, {"label", g.label}};
    if (g.label_at) line["label_at"] = {(*g.label_at)[0], (*g.label_at)[1]};
    j["grid"].push_back(std::move(line));
  }
  if (plan.compass)
    j["compass"] = {{"north", {plan.compass->north[0], plan.compass->north[1]}},
                    {"east", {plan.compass->east[0], plan.compass->east[1]}}};
  return j.dump(1) + "\n";
}

}  // namespace kestrune::tools::annotate
