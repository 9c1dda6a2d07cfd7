// kestrune_skygen — writes a synthetic deep catalogue of a sky region as a Gaia-style export.
//
//   kestrune_skygen --region 290,20,15 --mag-limit 16 --seed 1 -o cache/narrow/deep.csv.gz
#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/platform.hpp"
#include "tools/catalog.hpp"
#include "tools/render.hpp"
#include "tools/skygen.hpp"

namespace fs = std::filesystem;
using namespace kestrune::tools;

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
  std::vector<double> region;
  SkygenOptions options;
  std::string output;
  std::vector<std::string> catalogues;
  std::string cache_dir = default_cache_dir();
  bool no_bright = false;
  bool quiet = false;
  int gzip_level = -1;
  app.add_option("-r,--region", region,
                 "RA,DEC,RADIUS in degrees (a radius of 180 is the whole sky)")
      ->required()
      ->expected(3)
      ->delimiter(',');
  app.add_option("-m,--mag-limit", options.mag_limit, "faintest magnitude generated")
      ->capture_default_str();
  app.add_option("--seed", options.seed, "seed of everything random")->capture_default_str();
  app.add_option("--fill-from", options.fill_from_mag,
                 "synthetic stars start at this magnitude; brighter ones are the real stars alone")
      ->capture_default_str();
  app.add_option("-o,--output", output, "file to write (*.csv or *.csv.gz)")->required();
  app.add_option("--gzip-level", gzip_level,
                 "0 for plain text, 1 to 9 for gzip (default: 6 for *.gz, else 0)")
      ->check(CLI::Range(0, 9));
  app.add_option(
      "--catalog", catalogues,
      "bright-star catalogue file(s) (default: the cached Tycho-2 and bright-star tables)");
  app.add_option("--cache-dir", cache_dir,
                 "where the catalogues and the merged-catalogue cache live")
      ->capture_default_str();
  app.add_flag("--no-bright", no_bright, "synthetic stars only, no real ones");
  app.add_flag("-q,--quiet", quiet, "no progress on standard error");
  CLI11_PARSE(app, argc, argv);

  if (!(region[1] >= -90 && region[1] <= 90 && region[2] > 0 && std::isfinite(region[0]))) {
    std::fprintf(stderr,
                 "kestrune_skygen: --region needs RA, Dec in -90..90 and a positive radius\n");
    return 2;
  }
  options.region = SkyRegion{region[0], region[1], region[2]};
  if (gzip_level < 0) gzip_level = output.ends_with(".gz") ? 6 : 0;

  const auto t0 = std::chrono::steady_clock::now();
  std::vector<CatalogStar> bright;
  if (!no_bright) {
    if (catalogues.empty()) catalogues = default_catalog_paths(cache_dir);
    auto stars = load_render_catalog(catalogues, cache_dir);
    if (!stars) {
      std::fprintf(stderr, "kestrune_skygen: %s\n", stars.error().c_str());
      return 1;
    }
    bright = std::move(*stars);
  }
  if (const auto parent = fs::path(output).parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
  }
  double shown = -1;
  auto progress = [&](double f) {
    if (quiet || f - shown < 0.01) return;
    shown = f;
    std::fprintf(stderr, "\rgenerating %5.1f%%", 100 * f);
    std::fflush(stderr);
  };
  auto stats = write_sky(output, gzip_level, options, bright, progress);
  if (!quiet) std::fputc('\n', stderr);
  if (!stats) {
    std::fprintf(stderr, "kestrune_skygen: %s\n", stats.error().c_str());
    return 1;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::error_code ec;
  const auto bytes = fs::file_size(output, ec);
  std::printf("catalogue       %s\n", output.c_str());
  std::printf("region          %g,%g,%g (galactic latitude of the centre %.1f)\n", region[0],
              region[1], region[2], galactic_latitude(region[0], region[1]));
  std::printf("rows            %llu (%llu real, %llu synthetic) to magnitude %g\n",
              static_cast<unsigned long long>(stats->real + stats->synthetic),
              static_cast<unsigned long long>(stats->real),
              static_cast<unsigned long long>(stats->synthetic), options.mag_limit);
  std::printf("file size       %llu bytes\n", static_cast<unsigned long long>(bytes));
  std::printf("time            %.1f s\n", seconds);
  return 0;
}
