// kestrune_skygen — writes a synthetic deep catalogue of a sky region as a Gaia-style export.
//
//   kestrune_skygen --region 290,20,15 --mag-limit 16 --seed 1 -o cache/narrow/deep.csv.gz
#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/platform.hpp"
#include "tools/catalog.hpp"
#include "tools/render.hpp"
#include "tools/skygen.hpp"

namespace fs = std::filesystem;
using namespace kestrune::tools;

namespace {

// What the command line asks for.
struct Request {
  // Filled from one comma-separated argument; `->expected(3)` and `->required()` guarantee three
  // values, which finish_request indexes without checking the size.
  std::vector<double> region;
  SkygenOptions options;
  std::string output;
  std::vector<std::string> catalogues;
  std::string cache_dir = default_cache_dir();
  bool no_bright = false;
  bool quiet = false;
  // -1 means the option was not given; the range check only admits 0 to 9, so a negative value can
  // only be this default, replaced in finish_request.
  int gzip_level = -1;
};

// `capture_default_str` puts each bound field's current value, such as the SkygenOptions defaults,
// into the help text, so the fields must hold their defaults before this runs.
void add_options(CLI::App& app, Request& r) {
  app.add_option("-r,--region", r.region,
                 "RA,DEC,RADIUS in degrees (a radius of 180 is the whole sky)")
      ->required()
      ->expected(3)
      ->delimiter(',');
  app.add_option("-m,--mag-limit", r.options.mag_limit, "faintest magnitude generated")
      ->capture_default_str();
  app.add_option("--seed", r.options.seed, "seed of everything random")->capture_default_str();
  app.add_option("--fill-from", r.options.fill_from_mag,
                 "synthetic stars start at this magnitude; brighter ones are the real stars alone")
      ->capture_default_str();
  app.add_option("-o,--output", r.output, "file to write (*.csv or *.csv.gz)")->required();
  app.add_option("--gzip-level", r.gzip_level,
                 "0 for plain text, 1 to 9 for gzip (default: 6 for *.gz, else 0)")
      ->check(CLI::Range(0, 9));
  app.add_option(
      "--catalog", r.catalogues,
      "bright-star catalogue file(s) (default: the cached Tycho-2 and bright-star tables)");
  app.add_option("--cache-dir", r.cache_dir,
                 "where the catalogues and the merged-catalogue cache live")
      ->capture_default_str();
  app.add_flag("--no-bright", r.no_bright, "synthetic stars only, no real ones");
  app.add_flag("-q,--quiet", r.quiet, "no progress on standard error");
}

// Checks the region and fills in what follows from the options; 0, or the exit code.
int finish_request(Request& r) {
  const std::vector<double>& region = r.region;
  // Written as a negated conjunction so a NaN Dec or radius fails too, since every comparison with
  // NaN is false; the generator treats a radius of 180 or more as the whole sky.
  if (!(region[1] >= -90 && region[1] <= 90 && region[2] > 0 && std::isfinite(region[0]))) {
    std::fprintf(stderr,
                 "kestrune_skygen: --region needs RA, Dec in -90..90 and a positive radius\n");
    return 2;
  }
  r.options.region = SkyRegion{region[0], region[1], region[2]};
  // Chosen from the name only when --gzip-level was absent: "deep.csv.gz" gives 6, "deep.csv"
  // gives 0.
  if (r.gzip_level < 0) r.gzip_level = r.output.ends_with(".gz") ? 6 : 0;
  return 0;
}

// The real bright stars, none with --no-bright.
std::expected<std::vector<CatalogStar>, std::string> load_bright(Request& r) {
  // With no real stars, nothing brighter than --fill-from is written, since synthetic stars start
  // at that magnitude.
  if (r.no_bright) return std::vector<CatalogStar>{};
  // Stored back into the request, so the defaults are resolved only once.
  if (r.catalogues.empty()) r.catalogues = default_catalog_paths(r.cache_dir);
  return load_render_catalog(r.catalogues, r.cache_dir);
}

void print_summary(const Request& r, const SkygenStats& stats, double seconds) {
  const std::vector<double>& region = r.region;
  // The non-throwing overload: a size that cannot be read leaves an error in `ec` instead of
  // aborting the summary.
  std::error_code ec;
  const auto bytes = fs::file_size(r.output, ec);
  std::printf("catalogue       %s\n", r.output.c_str());
  std::printf("region          %g,%g,%g (galactic latitude of the centre %.1f)\n", region[0],
              region[1], region[2], galactic_latitude(region[0], region[1]));
  std::printf("rows            %llu (%llu real, %llu synthetic) to magnitude %g\n",
              static_cast<unsigned long long>(stats.real + stats.synthetic),
              static_cast<unsigned long long>(stats.real),
              static_cast<unsigned long long>(stats.synthetic), r.options.mag_limit);
  std::printf("file size       %llu bytes\n", static_cast<unsigned long long>(bytes));
  std::printf("time            %.1f s\n", seconds);
}

}  // namespace

int main(int argc, char** argv) {
  kestrune::cli::platform::use_binary_std_streams();
  CLI::App app{
      "Writes a synthetic deep star catalogue of a sky region as a Gaia archive export (CSV with\n"
      "source_id, ra, dec, phot_g_mean_mag, pmra, pmdec, ref_epoch; gzip when the name ends in\n"
      ".gz): the real bright stars of the region (the Tycho-2 and bright-star tables) filled out\n"
      "to --mag-limit with synthetic stars whose counts follow magnitude and galactic latitude.\n"
      "Positions are written at epoch 2016.0; read at epoch 2000 (kestrune_build's and\n"
      "kestrune_render's default) they are the bright stars' own positions. The same seed gives\n"
      "the same file.",
      "kestrune_skygen"};
  // Paths such as /data/x.fits are paths on every system, never /options.
  app.allow_windows_style_options(false);
  Request r;
  add_options(app, r);
  // Returns from main with CLI11's exit code on a parse error or after --help.
  CLI11_PARSE(app, argc, argv);
  // A refused region exits with 2, the same code CLI11 uses for usage errors.
  if (const int refused = finish_request(r)) return refused;

  // The timing covers loading the catalogues as well as generating and writing.
  const auto t0 = std::chrono::steady_clock::now();
  auto bright = load_bright(r);
  if (!bright) {
    std::fprintf(stderr, "kestrune_skygen: %s\n", bright.error().c_str());
    return 1;
  }
  // Errors are ignored here; the directory only needs to exist by the time write_sky opens the
  // file.
  if (const auto parent = fs::path(r.output).parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
  }
  // Starting at -1 lets the first report at 0 through; later ones appear only once the fraction
  // has grown by at least 0.01, e.g. after 0.005 a report at 0.012 is skipped.
  double shown = -1;
  auto progress = [&](double f) {
    if (r.quiet || f - shown < 0.01) return;
    shown = f;
    std::fprintf(stderr, "\rgenerating %5.1f%%", 100 * f);
    std::fflush(stderr);
  };
  auto stats = write_sky(r.output, r.gzip_level, r.options, *bright, progress);
  // Ends the line that the carriage-return progress updates kept overwriting.
  if (!r.quiet) std::fputc('\n', stderr);
  if (!stats) {
    std::fprintf(stderr, "kestrune_skygen: %s\n", stats.error().c_str());
    return 1;
  }
  // Elapsed time as fractional seconds, printed with one decimal.
  print_summary(r, *stats,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  return 0;
}
