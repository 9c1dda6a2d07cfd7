// kestrune_annotate — draws a solved image with what the solution says about it.
//
//   kestrune_annotate m42.fits                 reads m42.wcs, writes m42-annotated.png
//   kestrune_annotate m42.jpg --wcs out/m42.wcs -o m42.png --list m42.json
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "cli/image_access.hpp"
#include "core/db.hpp"
#include "core/extract.hpp"
#include "kestrune_version.hpp"
#include "tools/annotate.hpp"
#include "tools/render.hpp"

namespace fs = std::filesystem;
using namespace kestrune;
using namespace kestrune::tools::annotate;

namespace {

// These codes are listed in kFooter; the two must change together. 0 means success, and 2 also
// covers help-less parse errors.
constexpr int kExitUsage = 2;
constexpr int kExitImage = 3;
constexpr int kExitWcs = 4;
constexpr int kExitDatabase = 5;
constexpr int kExitNames = 6;
constexpr int kExitWrite = 7;

// Shown at the end of --help.
constexpr const char* kFooter = R"(
Pixels: row 0 of the picture is the first row of the image as the solver reads it: the top row
of a PNG, JPEG or TIFF as displayed (after its EXIF orientation), the first row stored in a
FITS file. The list (--list) gives positions in those zero-based pixels (FITS pixel - 1).

Environment:
  KESTRUNE_DB         star database when --db is not given (else kestrune.krdb beside this program)
  KESTRUNE_CACHE_DIR  folder whose catalogues/ holds stars.dat and OpenNGC.kscat
                      (else the first cache/ folder above this program; scripts/fetch_catalogues)

Exit codes:
  0  picture written
  2  bad command line
  3  the image cannot be read, or is too small for star detection
  4  the .wcs cannot be read, holds no celestial WCS, or is for an image of another size
  5  the star database is missing or unusable (--no-catalog draws without it)
  6  a name catalogue given with --star-names or --deep-sky cannot be read
  7  the picture or the list cannot be written
)";

// Example: "dir/m42.fits" gives "dir/m42". A path without an extension, or one whose stem is
// empty, is returned unchanged.
std::string strip_extension(const std::string& path) {
  const fs::path p(path);
  if (!p.has_extension() || p.filename() == ".." || p.stem().empty()) return path;
  return (p.parent_path() / p.stem()).string();
}

std::string program_dir() {
  std::error_code ec;
  // /proc/self/exe exists only on Linux. On any error the current folder "." is used.
  const fs::path exe = fs::canonical("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

// $KESTRUNE_CACHE_DIR, else the first "cache" folder holding catalogues above
// the executable (build trees sit in the source tree).
std::string find_cache_dir() {
  // An empty variable counts as unset. The walk checks the program's folder and up to five
  // parents, stopping at the root, and falls back to a relative "cache".
  if (const char* env = std::getenv("KESTRUNE_CACHE_DIR"); env && *env) return env;
  fs::path dir = program_dir();
  for (int i = 0; i < 6 && !dir.empty(); ++i, dir = dir.parent_path()) {
    if (fs::is_directory(dir / "cache" / "catalogues")) return (dir / "cache").string();
    if (dir == dir.parent_path()) break;
  }
  return "cache";
}

// Prints the message with the program's name and passes the code through, so run can return it
// directly.
int fail(int code, const std::string& message) {
  std::fprintf(stderr, "kestrune_annotate: %s\n", message.c_str());
  return code;
}

// Why a run stops: the exit code and the message.
struct Failure {
  int code;
  std::string message;
};

// An empty path means the default, which annotate or the add_* functions fill in.
struct Request {
  std::string image_path, wcs_path, output, list_path, db_path, star_names_path, deep_sky_path;
  bool no_catalog = false, no_names = false;
  PlanOptions plan_options;
  DrawOptions draw_options;
};

// capture_default_str shows in --help the values the Request's PlanOptions and DrawOptions start
// with.
void add_options(CLI::App& app, Request& r) {
  app.add_option("image", r.image_path, "the solved image (FITS, JPEG, PNG or TIFF)")->required();
  app.add_option("-w,--wcs", r.wcs_path,
                 "the solution's .wcs file (default: the image's name with .wcs)");
  app.add_option("-o,--output", r.output,
                 "the PNG to write (default: <image less extension>-annotated.png)");
  app.add_option("--list", r.list_path,
                 "also write what was drawn as JSON, positions in image pixels");
  app.add_option("--db", r.db_path,
                 "star database (default: $KESTRUNE_DB, else kestrune.krdb beside this program)");
  app.add_flag("--no-catalog", r.no_catalog, "draw no catalogue stars and read no database");
  app.add_option("--star-names", r.star_names_path,
                 "bright-star table with names (default: <cache>/catalogues/stars.dat)");
  app.add_option("--deep-sky", r.deep_sky_path,
                 "NGC/IC list (default: <cache>/catalogues/OpenNGC.kscat)");
  app.add_flag("--no-names", r.no_names, "name no stars or objects");
  app.add_option("--catalog-stars", r.plan_options.catalog_stars,
                 "brightest catalogue stars marked")
      ->capture_default_str();
  app.add_option("--max-star-names", r.plan_options.star_names, "brightest named stars labelled")
      ->capture_default_str();
  app.add_option("--max-deep-sky", r.plan_options.deep_sky_names,
                 "deep-sky objects labelled (Messier first, then the brightest)")
      ->capture_default_str();
  app.add_option("--max-size", r.draw_options.max_size,
                 "longest side of the picture in pixels; 0 keeps the image's size")
      ->capture_default_str();
  app.add_flag("--bottom-up", r.draw_options.bottom_up,
               "draw the image's first row at the bottom, as FITS viewers do (the list keeps "
               "image pixels)");
}

std::expected<SkyFrame, Failure> read_frame(const std::string& wcs_path) {
  // The whole file is read as text for SkyFrame::parse. A failed open reports errno's text; every
  // failure here exits with 4.
  std::ifstream wcs_in(wcs_path, std::ios::binary);
  if (!wcs_in)
    return std::unexpected(
        Failure{kExitWcs, wcs_path + ": cannot open (" + std::strerror(errno) + ")"});
  std::stringstream header;
  header << wcs_in.rdbuf();
  auto frame = SkyFrame::parse(header.str());
  if (!frame) return std::unexpected(Failure{kExitWcs, wcs_path + ": " + frame.error()});
  return std::move(*frame);
}

// The image, which must be the size the solution describes.
std::expected<SamplePlane, Failure> read_image(const Request& r, const SkyFrame& frame) {
  auto plane = cli::load_image(r.image_path);
  if (!plane) return std::unexpected(Failure{kExitImage, plane.error().text()});
  // A zero NAXIS counts as unknown and skips that check. A size mismatch is blamed on the WCS (4),
  // not on the image.
  if ((frame.naxis1() && frame.naxis1() != plane->width) ||
      (frame.naxis2() && frame.naxis2() != plane->height))
    return std::unexpected(
        Failure{kExitWcs, r.wcs_path + ": describes a " + std::to_string(frame.naxis1()) + "x" +
                              std::to_string(frame.naxis2()) + " image, " + r.image_path + " is " +
                              std::to_string(plane->width) + "x" + std::to_string(plane->height)});
  return std::move(*plane);
}

// The catalogue stars in the frame, from the database `db_file` is left mapping.
std::expected<void, Failure> add_catalog(const Request& r, const SkyFrame& frame, Plan& plan,
                                         cli::MappedFile& db_file) {
  // Precedence is --db, then $KESTRUNE_DB, then kestrune.krdb beside the program.
  std::string db_path = r.db_path;
  if (db_path.empty()) {
    const char* env = std::getenv("KESTRUNE_DB");
    db_path = env ? env : program_dir() + "/kestrune.krdb";
  }
  if (!fs::exists(db_path))
    return std::unexpected(Failure{
        kExitDatabase,
        "star database not found: " + db_path + " (give --db or KESTRUNE_DB, or --no-catalog)"});
  auto mapped = cli::map_file(db_path);
  if (!mapped) return std::unexpected(Failure{kExitDatabase, mapped.error().text()});
  // The mapping moves into the caller's db_file so the bytes outlive this function.
  db_file = std::move(*mapped);
  auto db = Database::load(db_file.bytes(), false, false);
  if (!db)
    return std::unexpected(
        Failure{kExitDatabase, db_path + ": loading database: " + db.error().message()});
  plan.catalog = catalog_in_frame(frame, plan, *db, r.plan_options.catalog_stars);
  return {};
}

// Star and deep-sky names; a default catalogue that is missing is only noted.
std::expected<void, Failure> add_names(const Request& r, const SkyFrame& frame, Plan& plan) {
  // The cache folder is looked up even when both paths are given.
  const std::string cache = find_cache_dir() + "/catalogues/";
  std::vector<SkyName> names;
  // A path given on the command line must read, or the run fails with 6. A missing default is only
  // noted. A default that exists but fails to read still fails with 6.
  auto read = [&](std::string path, const char* file, auto reader) -> std::expected<void, Failure> {
    const bool given = !path.empty();
    if (!given) path = cache + file;
    if (!given && !fs::exists(path)) {
      std::fprintf(stderr,
                   "kestrune_annotate: note: %s not found, drawn without its names "
                   "(scripts/fetch_catalogues fetches it)\n",
                   path.c_str());
      return {};
    }
    auto read_names = reader(path);
    if (!read_names) return std::unexpected(Failure{kExitNames, read_names.error()});
    names.insert(names.end(), read_names->begin(), read_names->end());
    return {};
  };
  // Both catalogues go into one list before names_in_frame picks from it.
  if (auto stars = read(r.star_names_path, "stars.dat", read_star_names); !stars) return stars;
  if (auto objects = read(r.deep_sky_path, "OpenNGC.kscat", read_deep_sky); !objects)
    return objects;
  plan.names = names_in_frame(frame, plan, names, r.plan_options);
  return {};
}

std::expected<void, Failure> annotate(Request r) {
  const std::string base = strip_extension(r.image_path);
  // Defaults come from the image path less its extension.
  if (r.wcs_path.empty()) r.wcs_path = base + ".wcs";
  if (r.output.empty()) r.output = base + "-annotated.png";

  // The solution first: without it there is nothing to draw.
  auto frame = read_frame(r.wcs_path);
  if (!frame) return std::unexpected(frame.error());
  auto plane = read_image(r, *frame);
  if (!plane) return std::unexpected(plane.error());

  // The stars the solver used: the same extraction with the same parameters.
  auto extraction = extract_stars(plane->samples, plane->width, plane->height,
                                  kFrontEndExtractParams, kFrontEndSolveParams.max_stars);
  if (!extraction)
    return std::unexpected(Failure{kExitImage, r.image_path + ": " + extraction.error().message()});

  Plan plan = plan_frame(*frame, plane->width, plane->height);
  // The detected stars are stored in the plan after plan_frame builds it.
  plan.detected = std::move(extraction->stars);

  // Declared here so it lives until draw_png and plan_json have run.
  cli::MappedFile db_file;  // outlives the Database that views it
  if (!r.no_catalog)
    if (auto added = add_catalog(r, *frame, plan, db_file); !added) return added;
  if (!r.no_names)
    if (auto added = add_names(r, *frame, plan); !added) return added;

  // The PNG comes first, and the list is written only after it succeeds.
  if (auto drawn = draw_png(r.output, *plane, plan, r.draw_options); !drawn)
    return std::unexpected(Failure{kExitWrite, drawn.error()});
  if (!r.list_path.empty())
    if (auto written = tools::write_text(r.list_path, plan_json(plan)); !written)
      return std::unexpected(Failure{kExitWrite, written.error()});
  return {};
}

int run(int argc, char** argv) {
  CLI::App app{
      "Draws a solved image as a PNG: the image stretched for display, the stars detected in it, "
      "the catalogue stars the solution puts in the frame, an RA/Dec grid, a north/east compass "
      "and the names of bright stars and deep-sky objects."};
  app.set_version_flag("--version", "kestrune_annotate (Kestrune) " KESTRUNE_VERSION
                                    "\nreads star database format " +
                                        std::to_string(kDbVersion));
  app.footer(kFooter);
  Request request;
  add_options(app, request);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 prints help, version or the error. It returns 0 for --help and --version; anything
    // else becomes 2.
    const int code = app.exit(e);
    return code == 0 ? 0 : kExitUsage;
  }
  auto done = annotate(std::move(request));
  return done ? 0 : fail(done.error().code, done.error().message);
}
}  // namespace

int main(int argc, char** argv) {
  const int code = run(argc, argv);
  // Runs whatever code run returned.
  release_drawing_caches();
  return code;
}
