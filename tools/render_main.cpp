// kestrune_render — renders star fields with an exact truth file beside each image.
//
//   kestrune_render --ra 83.8 --dec -5.4 --diagonal 3 -W 3000 -H 2000 -f png16 -o out/orion
//   kestrune_render batch -n 50 --dir fields --seed 7
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli/platform.hpp"
#include "kestrune_version.hpp"
#include "tools/catalog.hpp"
#include "tools/render.hpp"

namespace fs = std::filesystem;
using namespace kestrune;
using namespace kestrune::tools;

namespace {

// What the command line asks for: the options shared by both forms, one
// field's, and the batch subcommand's.
struct Request {
  // Filled straight from the field options and completed by finish_field; in batch mode only its
  // seed is read, because random_field builds each field's own description.
  RenderSpec desc;
  WriteOptions options;
  std::vector<std::string> catalogues;
  std::string cache_dir = default_cache_dir();
  bool no_cache = false;
  size_t truth_stars = 200;
  double epoch = 2000.0;

  // Stem only: render_to_files appends the format's extension and ".json", and render_field_files
  // creates any missing parent folders first.
  std::string output = "field";
  // Optional so finish_field can tell whether either was given; CLI11 refuses more than one of
  // --scale, --fov and --diagonal, so at most one of them sets the scale.
  std::optional<double> fov_deg, diagonal_deg;
  // Zero means no radial distortion; any other value makes finish_field build a radial SIP from
  // it.
  double radial = 0;
  std::vector<double> sip_a, sip_b;
  // Stays 0 unless given, so explicit coefficients without --sip-order fail the order check in
  // finish_field.
  unsigned sip_order = 0;
  // Already limited by IsMember to "gaussian" or "moffat"; finish_field maps it to PsfShape.
  std::string psf_name = "gaussian";

  BatchRanges ranges;
  uint32_t count = 10;
  std::string dir = "fields";
  // Raw --formats names, turned into ranges.formats by finish_batch only when non-empty.
  std::vector<std::string> format_names;
  // Empty unless --region was given; otherwise exactly three values (RA, Dec, radius), checked in
  // finish_batch.
  std::vector<double> region;
};

// Registered on the top-level app, not the field group, so both the single-field form and batch
// use them.
void add_shared_options(CLI::App& app, Request& r) {
  app.add_option("--catalog", r.catalogues,
                 "catalogue file(s): *.fits Tycho-2 table, *.dat, CSV (default: the cached ones)");
  app.add_option("--cache-dir", r.cache_dir,
                 "where the catalogues and the merged-catalogue cache live")
      ->capture_default_str();
  app.add_flag("--no-cache", r.no_cache, "do not read or write the merged-catalogue cache");
  app.add_option("--truth-stars", r.truth_stars,
                 "brightest catalogue stars listed in the truth file")
      ->capture_default_str();
  // In batch mode this is the batch seed: random_field combines it with each field index.
  app.add_option("--seed", r.desc.seed, "seed of everything random")->capture_default_str();
  app.add_option(
         "--epoch", r.epoch,
         "Julian year to which Gaia catalogue positions are moved with their proper motions")
      ->capture_default_str();
}

// The geometry of one field: where, how large, how turned and distorted.
void add_geometry_options(CLI::Option_group& field, Request& r) {
  RenderSpec& desc = r.desc;
  field.add_option("-o,--output", r.output, "output path without extension")->capture_default_str();
  field.add_option("--ra", desc.ra_deg, "centre RA, degrees")->capture_default_str();
  field.add_option("--dec", desc.dec_deg, "centre Dec, degrees")->capture_default_str();
  auto* scale_opt = field.add_option("--scale", desc.scale_arcsec, "pixel scale, arcsec/pixel")
                        ->capture_default_str();
  auto* fov_opt = field.add_option("--fov", r.fov_deg, "field width, degrees (sets the scale)");
  auto* diag_opt =
      field.add_option("--diagonal", r.diagonal_deg, "field diagonal, degrees (sets the scale)");
  // CLI11 then rejects a command line naming two of these three, so finish_field never has to
  // choose between them.
  scale_opt->excludes(fov_opt)->excludes(diag_opt);
  fov_opt->excludes(diag_opt);
  field.add_option("--rotation", desc.rotation_deg, "rotation, degrees: atan2(-CD1_2, CD2_2)")
      ->capture_default_str();
  field.add_flag("--flip", desc.flipped, "mirrored parity (positive CD determinant)");
  field.add_option(
      "--distortion", r.radial,
      "radial SIP: corner displacement as a fraction of its radius (negative: barrel)");
  field.add_option("--sip-order", r.sip_order, "order of --sip-a/--sip-b");
  field
      .add_option("--sip-a", r.sip_a,
                  "SIP A coefficients in term order (2,0) (1,1) (0,2) (3,0) ...")
      ->delimiter(',');
  field.add_option("--sip-b", r.sip_b, "SIP B coefficients, same order")->delimiter(',');
  field.add_option("-W,--width", desc.width, "image width, pixels")->capture_default_str();
  field.add_option("-H,--height", desc.height, "image height, pixels")->capture_default_str();
}

// What the sky, the optics and the camera do to the light of one field.
void add_sky_options(CLI::Option_group& field, Request& r) {
  RenderSpec& desc = r.desc;
  // A callback rather than a bound value: the flag can only switch to three channels, never to
  // another count.
  field.add_flag(
      "--colour", [&desc](int64_t) { desc.channels = 3; }, "three colour channels");
  field.add_option("--psf", r.psf_name, "gaussian or moffat")
      ->check(CLI::IsMember({"gaussian", "moffat"}))
      ->capture_default_str();
  field.add_option("--fwhm", desc.fwhm_px, "PSF FWHM, pixels")->capture_default_str();
  field.add_option("--ellipticity", desc.ellipticity, "1 - minor/major")->capture_default_str();
  field.add_option("--psf-angle", desc.psf_angle_deg, "major axis angle from +x, degrees")
      ->capture_default_str();
  field.add_option("--beta", desc.moffat_beta, "Moffat beta")->capture_default_str();
  field.add_option("--zero-point", desc.zero_point, "magnitude of a 1 ADU star")
      ->capture_default_str();
  field.add_option("--colour-scatter", desc.colour_scatter_mag, "per-star magnitude scatter")
      ->capture_default_str();
  field.add_option("--mag-limit", desc.mag_limit, "faintest catalogue magnitude drawn")
      ->capture_default_str();
  field.add_option("--faint-stars", desc.faint_stars, "extra stars fainter than the catalogue")
      ->capture_default_str();
  field
      .add_option("--faint-range", desc.faint_range_mag,
                  "magnitudes below the catalogue's faint end")
      ->capture_default_str();
  field.add_option("--faint-ratio", desc.faint_per_catalogue_star,
                   "faint stars per catalogue star in the frame, instead of --faint-stars "
                   "(6.9 carries real counts on for the 3 magnitudes of --faint-range)");
  field.add_option("--sky", desc.sky_level, "sky level, ADU")->capture_default_str();
  field.add_option("--gradient", desc.gradient, "sky change centre to corner, fraction")
      ->capture_default_str();
  field.add_option("--gradient-angle", desc.gradient_angle_deg, "gradient direction, degrees")
      ->capture_default_str();
  field.add_option("--vignetting", desc.vignetting, "light lost in the corners, fraction")
      ->capture_default_str();
  field.add_option("--gain", desc.gain, "electrons per ADU")->capture_default_str();
  field.add_option("--read-noise", desc.read_noise_e, "read noise, electrons")
      ->capture_default_str();
  // The default is noise on, so the flag is the only way to turn it off.
  field.add_flag(
      "--no-noise", [&desc](int64_t) { desc.noise = false; }, "noise-free image");
  field.add_option("--full-well", desc.full_well, "saturation level, ADU")->capture_default_str();
  field.add_option("--hot-pixels", desc.hot_pixels, "number of hot pixels")->capture_default_str();
  field.add_flag("--satellite", desc.satellite, "add a satellite trail");
  field.add_option("--satellite-adu", desc.satellite_adu, "trail peak above the sky, ADU")
      ->capture_default_str();
  field.add_option("--satellite-fwhm", desc.satellite_fwhm_px, "trail width, pixels")
      ->capture_default_str();
}

// How one field's image is written.
void add_output_options(CLI::Option_group& field, Request& r) {
  // Name-to-enum maps built from the shared tables, so CheckedTransformer turns a name in any
  // case, such as "PNG16", into OutputFormat::Png16 and stores it in options.
  std::map<std::string, OutputFormat> formats;
  for (const FormatInfo& f : kOutputFormats) formats.emplace(f.name, f.format);
  std::map<std::string, TiffCompression> compressions;
  for (const TiffCompressionInfo& c : kTiffCompressions)
    compressions.emplace(c.name, c.compression);
  WriteOptions& options = r.options;
  field.add_option("-f,--format", options.format, "fits16, fits32, png8, png16, jpeg or tiff16")
      ->transform(CLI::CheckedTransformer(formats, CLI::ignore_case));
  field.add_option("--quality", options.jpeg_quality, "JPEG quality")->capture_default_str();
  field.add_option("--gamma", options.gamma, "gamma of the 8-bit stretch")->capture_default_str();
  // Left empty, the 8-bit writer picks the first percentile of the frame as black and the
  // saturation level as white.
  field.add_option("--black", options.black,
                   "8-bit black point, ADU (default: first percentile of the frame)");
  field.add_option("--white", options.white, "8-bit white point, ADU (default: saturation)");
  field
      .add_option("--tiff-compression", options.tiff_compression, "none, lzw, deflate or packbits")
      ->transform(CLI::CheckedTransformer(compressions, CLI::ignore_case));
}

// Returns the subcommand so main can ask parsed() to choose between the batch and single-field
// paths.
CLI::App* add_batch_command(CLI::App& app, Request& r) {
  auto* batch =
      app.add_subcommand("batch", "render N random fields into a folder with an index.csv");
  BatchRanges& ranges = r.ranges;
  // Valid names for the --formats check below; separate from r.format_names, which receives what
  // the user typed.
  std::vector<std::string> format_names;
  for (const FormatInfo& f : kOutputFormats) format_names.emplace_back(f.name);
  batch->add_option("-n,--count", r.count, "number of fields")->capture_default_str();
  batch->add_option("-d,--dir", r.dir, "output folder")->capture_default_str();
  batch->add_option("--diag-min", ranges.diagonal_min_deg, "smallest diagonal, degrees")
      ->capture_default_str();
  batch->add_option("--diag-max", ranges.diagonal_max_deg, "largest diagonal, degrees")
      ->capture_default_str();
  batch->add_option("--width-min", ranges.width_min, "smallest width, pixels")
      ->capture_default_str();
  batch->add_option("--width-max", ranges.width_max, "largest width, pixels")
      ->capture_default_str();
  batch->add_option("--aspect-min", ranges.aspect_min, "smallest height/width")
      ->capture_default_str();
  batch->add_option("--aspect-max", ranges.aspect_max, "largest height/width")
      ->capture_default_str();
  batch->add_option("--fwhm-min", ranges.fwhm_min_px)->capture_default_str();
  batch->add_option("--fwhm-max", ranges.fwhm_max_px)->capture_default_str();
  batch->add_option("--sky-min", ranges.sky_min)->capture_default_str();
  batch->add_option("--sky-max", ranges.sky_max)->capture_default_str();
  batch->add_option("--zp-min", ranges.zero_point_min)->capture_default_str();
  batch->add_option("--zp-max", ranges.zero_point_max)->capture_default_str();
  batch->add_option("--max-distortion", ranges.max_distortion, "largest radial SIP corner fraction")
      ->capture_default_str();
  // With the comma delimiter and expected(3), "83.8,-5.4,2" arrives as three separate numbers.
  batch->add_option("--region", r.region, "draw pointings within RA,DEC,RADIUS (degrees) only")
      ->expected(3)
      ->delimiter(',');
  batch->add_option("--faint-ratio", ranges.faint_per_catalogue_star,
                    "faint stars per catalogue star in the frame (see the single-field option)");
  batch->add_option("--formats", r.format_names, "formats drawn from (default: all)")
      ->delimiter(',')
      ->check(CLI::IsMember(format_names));
  return batch;
}

// Checks the batch options and completes the ranges; 0, or the exit code
// after a message.
int finish_batch(Request& r) {
  // Returns 2 for a usage error, which main passes on as the exit code before any catalogue is
  // loaded.
  BatchRanges& ranges = r.ranges;
  // The negated comparison also rejects NaN; a log-uniform diagonal draw needs a positive lower
  // end, so --diag-min 0 is refused.
  if (ranges.width_min == 0 || ranges.width_max < ranges.width_min ||
      !(ranges.diagonal_min_deg > 0) || ranges.diagonal_max_deg < ranges.diagonal_min_deg) {
    std::fprintf(stderr, "kestrune_render: empty or invalid range\n");
    return 2;
  }
  if (!r.region.empty()) {
    // Only Dec and the radius are checked; the negated test again rejects NaN values.
    if (!(r.region[1] >= -90 && r.region[1] <= 90 && r.region[2] > 0)) {
      std::fprintf(stderr,
                   "kestrune_render: --region needs RA, Dec in -90..90 and a positive radius\n");
      return 2;
    }
    ranges.region = SkyRegion{r.region[0], r.region[1], r.region[2]};
  }
  // Without --formats, ranges keeps its default of every format in table order.
  if (!r.format_names.empty()) {
    ranges.formats.clear();
    for (const auto& name : r.format_names) ranges.formats.push_back(*parse_format(name));
  }
  return 0;
}

// Checks one field's options and completes its description; 0, or the exit
// code after a message.
int finish_field(Request& r) {
  RenderSpec& desc = r.desc;
  // Runs after parsing, so every option's value is already in place regardless of the order on the
  // command line.
  desc.psf = r.psf_name == "moffat" ? PsfShape::Moffat : PsfShape::Gaussian;
  // Width in arc seconds over width in pixels: --fov 2 with -W 3600 gives 7200 / 3600 = 2 arcsec
  // per pixel.
  if (r.fov_deg) desc.scale_arcsec = *r.fov_deg * 3600 / desc.width;
  if (r.diagonal_deg)
    desc.scale_arcsec = scale_for_diagonal(*r.diagonal_deg, desc.width, desc.height);
  // A radial SIP and explicit coefficients would both write desc.sip, so that pairing is refused
  // up front.
  if (r.radial != 0 && !r.sip_a.empty()) {
    std::fprintf(stderr, "kestrune_render: --distortion and --sip-a/--sip-b exclude each other\n");
    return 2;
  }
  // radial_sip picks k so the corner moves by this fraction of its radius; a negative value such
  // as -0.002 gives barrel distortion.
  if (r.radial != 0) desc.sip = radial_sip(r.radial, desc.width, desc.height);
  if (!r.sip_a.empty() || !r.sip_b.empty()) {
    // The term count depends on the order; both coefficient lists must have exactly that many
    // entries, and an order below 2 is refused.
    const size_t terms = Sip::terms(r.sip_order).size();
    if (r.sip_order < 2 || r.sip_a.size() != terms || r.sip_b.size() != terms) {
      std::fprintf(stderr,
                   "kestrune_render: --sip-order %u needs %zu coefficients in each of --sip-a "
                   "and --sip-b\n",
                   r.sip_order, terms);
      return 2;
    }
    // The order is narrowed to uint8_t here.
    desc.sip = Sip{r.sip_a, r.sip_b, uint8_t(r.sip_order)};
  }
  return 0;
}

// t1 is taken after the catalogue load, so the reported time covers rendering and writing only.
int render_field_files(const Request& r, std::span<const CatalogStar> stars,
                       std::chrono::steady_clock::time_point t1) {
  // This overload of create_directories throws on failure, unlike the error_code form in
  // render_batch.
  if (const auto parent = fs::path(r.output).parent_path(); !parent.empty())
    fs::create_directories(parent);
  auto path = render_to_files(r.desc, stars, r.options, r.output, r.truth_stars);
  if (!path) {
    std::fprintf(stderr, "kestrune_render: %s\n", path.error().c_str());
    return 1;
  }
  std::fprintf(stderr, "rendered and written in %.2f s\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count());
  // Only the image path goes to stdout, with messages on stderr, so the output can be piped.
  std::printf("%s\n", path->c_str());
  return 0;
}

// One index.csv line of a rendered batch field.
std::string index_line(const RandomField& field, const std::string& path, const char* name) {
  // Writes, in order: image file name, truth file name (stem plus ".json", as render_to_files
  // writes it), format, size, centre and diagonal. For 3000 x 2000 at 2 arcsec, hypot 3605.55
  // times 2 / 3600 gives 2.0031 degrees.
  const RenderSpec& s = field.desc;
  // snprintf truncates anything longer than this buffer instead of overrunning it.
  char line[512];
  std::snprintf(
      line, sizeof line, "%s,%s.json,%s,%u,%u,%u,%.8f,%.8f,%.6f,%.6f,%.4f,%s,%s\n",
      fs::path(path).filename().string().c_str(), name,
      std::string(format_name(field.options.format)).c_str(), s.width, s.height, s.channels,
      s.ra_deg, s.dec_deg, std::hypot(double(s.width), double(s.height)) * s.scale_arcsec / 3600,
      s.scale_arcsec, s.rotation_deg, s.flipped ? "flipped" : "normal", s.sip ? "yes" : "no");
  return line;
}

// Each field depends only on (ranges, seed, index), so field 7 is the same whether 10 or 50 are
// asked for.
int render_batch(const Request& r, std::span<const CatalogStar> stars) {
  std::error_code ec;
  fs::create_directories(r.dir, ec);
  if (ec) {
    std::fprintf(stderr, "kestrune_render: %s: %s\n", r.dir.c_str(), ec.message().c_str());
    return 1;
  }
  std::string index =
      "image,truth,format,width,height,channels,ra_deg,dec_deg,diagonal_deg,scale_arcsec,rotation_"
      "deg,parity,sip\n";
  for (uint32_t i = 0; i < r.count; ++i) {
    const RandomField field = random_field(r.ranges, r.desc.seed, i);
    char name[32];
    // Zero padding, as in field_0007, keeps names in index order when sorted; indices of 10000 or
    // more get five digits.
    std::snprintf(name, sizeof name, "field_%04u", i);
    const std::string stem = (fs::path(r.dir) / name).string();
    auto path = render_to_files(field.desc, stars, field.options, stem, r.truth_stars);
    // Stops at the first failure; images already written stay, but no index.csv is written.
    if (!path) {
      std::fprintf(stderr, "kestrune_render: %s\n", path.error().c_str());
      return 1;
    }
    index += index_line(field, *path, name);
    std::printf("%s\n", path->c_str());
  }
  // Written once, after every field succeeded, so an index always lists a complete batch.
  if (auto ok = write_text((fs::path(r.dir) / "index.csv").string(), index); !ok) {
    std::fprintf(stderr, "kestrune_render: %s\n", ok.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  cli::platform::use_binary_std_streams();
  CLI::App app{
      "Renders star fields from the catalogues, with a JSON truth file beside each image."};
  // Paths such as /data/x.fits are paths on every system, never /options.
  app.allow_windows_style_options(false);
  app.set_version_flag("--version", "kestrune_render (Kestrune) " KESTRUNE_VERSION);
  // Lets top-level options such as --catalog or --seed appear after "batch" and still reach the
  // main app.
  app.fallthrough();

  Request r;
  add_shared_options(app, r);
  // A named group keeps the single-field options apart in the help output.
  auto* field = app.add_option_group("field", "one field");
  add_geometry_options(*field, r);
  add_sky_options(*field, r);
  add_output_options(*field, r);
  CLI::App* batch = add_batch_command(app, r);

  CLI11_PARSE(app, argc, argv);
  // Both finishing steps run before the catalogue load, so a refused command line fails fast with
  // its exit code (2).
  if (const int refused = batch->parsed() ? finish_batch(r) : finish_field(r)) return refused;

  // Without --catalog, the catalogue files found in the cache directory are used.
  if (r.catalogues.empty()) r.catalogues = default_catalog_paths(r.cache_dir);
  const auto t0 = std::chrono::steady_clock::now();
  // An empty cache directory tells load_render_catalog to neither read nor write the merged cache.
  auto stars = load_render_catalog(r.catalogues, r.no_cache ? std::string() : r.cache_dir, r.epoch);
  if (!stars) {
    std::fprintf(stderr, "kestrune_render: %s\n", stars.error().c_str());
    return 1;
  }
  const auto t1 = std::chrono::steady_clock::now();
  std::fprintf(stderr, "%zu catalogue stars (%.1f s)\n", stars->size(),
               std::chrono::duration<double>(t1 - t0).count());
  // The catalogue is loaded once and shared by every field of a batch.
  return batch->parsed() ? render_batch(r, *stars) : render_field_files(r, *stars, t1);
}
