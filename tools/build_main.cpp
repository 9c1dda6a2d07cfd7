// kestrune_build — builds a star database (kestrune.krdb) from star catalogues.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "cli/platform.hpp"
#include "core/db.hpp"
#include "kestrune_version.hpp"
#include "tools/builder.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Command-line entry of the database builder. It parses catalogue paths and options with CLI11
// into Arguments, turns them into BuildOptions, and runs build_database with a progress callback.
// It then prints a summary of the counts, bands and table statistics. Progress goes to standard
// error and the summary to standard output. The exit code is 2 for a usage error found after
// parsing, 1 for a failed build and 0 for success, while CLI11_PARSE returns its own code for
// parse errors, help and version.
double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Seconds under a minute print with one decimal, such as "12.3s". Longer times are truncated to
// whole minutes and seconds, such as 125.4 giving "2m05s".
std::string duration_text(double s) {
  char buf[32];
  if (s < 60)
    std::snprintf(buf, sizeof buf, "%.1fs", s);
  else
    std::snprintf(buf, sizeof buf, "%dm%02ds", static_cast<int>(s) / 60, static_cast<int>(s) % 60);
  return buf;
}

// Progress lines on standard error: a phase, its percentage, the time since
// the start and the estimated rest of the phase. At most one line a second
// per phase (overwritten in place on a terminal).
class ProgressPrinter {
 public:
  explicit ProgressPrinter(bool quiet)
      : quiet_(quiet), tty_(kestrune::cli::platform::is_terminal(stderr)), start_(Clock::now()) {}

  void operator()(std::string_view phase, double fraction) {
    if (quiet_) return;
    const auto now = Clock::now();
    // A new phase ends the previous terminal line, restarts the phase clock and resets last_ to
    // the epoch. That resets the one-second throttle, so the new phase's first report prints at
    // once.
    if (phase != phase_) {
      if (tty_ && !phase_.empty()) std::fputc('\n', stderr);
      phase_ = phase;
      phase_start_ = now;
      last_ = Clock::time_point{};
    }
    const bool done = fraction >= 1.0;
    // Completion is always printed. Other reports are throttled to one a second.
    if (!done && now - last_ < std::chrono::seconds(1)) return;
    last_ = now;
    const double in_phase = std::chrono::duration<double>(now - phase_start_).count();
    std::string rest = "-";
    // Remaining time is extrapolated linearly from the phase's elapsed time once past 1%. Example:
    // 30 s at 25% gives 90 s, printed as "1m30s".
    if (fraction > 0.01 && !done) rest = duration_text(in_phase * (1.0 - fraction) / fraction);
    std::fprintf(stderr, "%s%-22s %5.1f%%  elapsed %-8s remaining %-8s%s", tty_ ? "\r" : "",
                 phase_.c_str(), 100.0 * std::min(fraction, 1.0),
                 duration_text(seconds_since(start_)).c_str(), rest.c_str(), tty_ ? "" : "\n");
    std::fflush(stderr);
  }

  void finish() {
    // Ends the last rewritten line so later output starts on a fresh line.
    if (!quiet_ && tty_ && !phase_.empty()) std::fputc('\n', stderr);
  }

 private:
  bool quiet_, tty_;
  Clock::time_point start_, phase_start_, last_;
  std::string phase_;
};

void print_summary(const kestrune::tools::BuildSummary& s, const std::string& output, double epoch,
                   double seconds) {
  const auto n = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  std::printf("database        %s\n", output.c_str());
  // The rows line appears only when rows and stars differ or proper motion moved some rows.
  if (s.rows_read != s.stars_read || s.moved) {
    std::printf("rows read       %llu", n(s.rows_read));
    if (s.no_position || s.no_magnitude)
      std::printf(" (skipped %llu without position, %llu without magnitude)", n(s.no_position),
                  n(s.no_magnitude));
    std::printf("\n");
  }
  if (s.moved)
    std::printf("epoch           %.2f (%llu rows moved by proper motion)\n", epoch, n(s.moved));
  std::printf("stars read      %llu\n", n(s.stars_read));
  std::printf("after merging   %llu\n", n(s.stars_merged));
  if (s.stars_selected != s.stars_kept)
    std::printf("selected        %llu (magnitude limit and region)\n", n(s.stars_selected));
  std::printf("stars kept      %llu\n", n(s.stars_kept));
  std::printf("band  fov_deg  depth  per_cell  star_list  centres  radius_deg  patterns\n");
  for (size_t b = 0; b < s.bands.size(); ++b) {
    const auto& band = s.bands[b];
    std::string per_cell = "all";
    // A stars_per_cell of 0 means no cap, shown as "all".
    if (band.plan.stars_per_cell) {
      per_cell = std::to_string(band.plan.stars_per_cell);
      // Selection on finer cells than the index: the cap applies at that depth.
      if (band.plan.select_depth != band.plan.depth)
        per_cell += "@" + std::to_string(band.plan.select_depth);
    }
    std::printf("%4zu  %7.3f  %5u  %8s  %9u  %7llu  %10.3f  %8llu\n", b, band.plan.fov_deg,
                band.plan.depth, per_cell.c_str(), band.star_list_len, n(band.neighbourhoods),
                band.plan.radius_deg, n(band.patterns));
  }
  std::printf("patterns        %u", s.write.patterns_written);
  if (s.write.skipped_degenerate || s.write.skipped_too_large)
    std::printf(" (writer skipped %u degenerate, %u too large)", s.write.skipped_degenerate,
                s.write.skipped_too_large);
  std::printf(
      "\nslots           %u (load factor %.3f, longest probe %u)\n", s.write.slot_count,
      s.write.slot_count ? static_cast<double>(s.write.patterns_written) / s.write.slot_count : 0.0,
      s.write.longest_probe);
  std::printf("file size       %llu bytes (%.1f MiB)\n",
              static_cast<unsigned long long>(s.write.file_bytes),
              static_cast<double>(s.write.file_bytes) / (1024.0 * 1024.0));
  if (s.stars_kept)
    std::printf("bytes per star  %.1f\n",
                static_cast<double>(s.write.file_bytes) / static_cast<double>(s.stars_kept));
  std::printf("build time      %s\n", duration_text(seconds).c_str());
  std::printf("peak memory     %.1f MiB\n",
              static_cast<double>(kestrune::cli::platform::peak_memory_bytes()) / 1048576.0);
}

constexpr const char* kAbout =
    "Builds a star database for orvek_cli from star catalogues: the packed Tycho-2 star table\n"
    "(*.fits), the bright-star table (*.dat, fixed columns), CSV files with the header columns\n"
    "ra_deg, dec_deg, mag (J2000 degrees), or Gaia archive exports (CSV with source_id, ra, "
    "dec,\n"
    "phot_g_mean_mag and, when present, pmra, pmdec, ref_epoch; rows without a position or\n"
    "magnitude are counted and skipped). Text files may be gzip-compressed (*.csv.gz) and are\n"
    "read as a stream: only stars within --mag-limit and --region are held. Duplicates within\n"
    "3 arcsec and 1 mag are merged. The file is written through a temporary name and checked by\n"
    "loading it with every verification; on failure nothing is left at the output path.";

// The command line as given.
struct Arguments {
  std::vector<std::string> inputs;
  std::string output;
  // Unset means no magnitude limit is passed to the builder.
  std::optional<double> mag_limit;
  // Either empty or exactly three values, RA, Dec and radius, as enforced by expected(3).
  std::vector<double> region;
  std::string bands;
  std::string fields;
  double epoch = 2000.0;
  double max_load = 0.5;
  // Set by add_options. build_options reads its count, so add_options must run first.
  CLI::Option* max_load_option = nullptr;  // tells whether --max-load was given
  bool quiet = false;
};

void add_options(CLI::App& app, Arguments& args) {
  // Paths such as /data/x.fits are paths on every system, never /options.
  app.allow_windows_style_options(false);
  app.set_version_flag("--version", "kestrune_build (Kestrune) " KESTRUNE_VERSION
                                    "\nwrites star database format " +
                                        std::to_string(kestrune::kDbVersion));
  app.add_option("catalogues", args.inputs, "Catalogue files to read (any number, at least one)")
      ->required();
  app.add_option("-o,--output", args.output,
                 "Path of the database file to write (e.g. kestrune.krdb)")
      ->required();
  app.add_option("-m,--mag-limit", args.mag_limit, "Keep only stars of this magnitude or brighter");
  app.add_option(
         "-r,--region", args.region,
         "Keep only stars within a sky region: RA,DEC,RADIUS in degrees (for small test databases)")
      ->expected(3)
      ->delimiter(',');
  auto* fields_option = app.add_option(
      "-f,--fields", args.fields,
      "Band plan by use. wide (the default): image diagonals of 0.5 to 60 degrees, bands at "
      "0.45,0.67,1.3,2.55,5,9.8,19.2,37.5 with every star in band 0; for catalogues of a few "
      "million stars such as the default Tycho-2 ones. narrow: image diagonals of 0.1 to 2 "
      "degrees, bands at 0.085,0.17,0.24,0.34,0.48,0.68,0.96,1.36, every band (band 0 too) "
      "listing only the stars its fields need, the pattern table filled up to 0.75; for deep "
      "catalogues (Gaia) of a region");
  fields_option->check(CLI::IsMember({"narrow", "wide"}));
  app.add_option("-b,--bands", args.bands,
                 "Band plan: field diagonals in degrees, ascending, 1 to 8, comma-separated. A "
                 "band of diagonal F serves images whose diagonal lies in [F/1.34, 2.6F]; its "
                 "star list, neighbourhood size and quad sizes follow from F, and the first band "
                 "lists every star. Default: the wide plan")
      ->excludes(fields_option);
  app.add_option("-e,--epoch", args.epoch,
                 "Julian year to which Gaia positions are moved with their proper motions "
                 "(default 2000.0, the epoch of the Tycho-2 positions). For images taken now "
                 "give the current year, e.g. 2025.5: stars then sit where the camera sees "
                 "them. Gaia DR3 positions are for 2016.0")
      ->check(CLI::Range(1000.0, 3000.0));
  args.max_load_option =
      app.add_option("--max-load", args.max_load,
                     "Highest fill of the pattern hash table (slots in use / slots); default 0.5, "
                     "0.75 with --fields narrow")
          ->check(CLI::Range(0.05, 0.9));
  app.add_flag("-q,--quiet", args.quiet, "No progress lines on standard error");
}

// The builder's options from the parsed command line; the error is a usage error.
std::expected<kestrune::tools::BuildOptions, std::string> build_options(const Arguments& args) {
  namespace kt = kestrune::tools;
  kt::BuildOptions options;
  // IsMember restricts --fields to "narrow" or "wide", and the result of field_plan is
  // dereferenced without a test.
  if (!args.fields.empty()) options.bands = *kt::field_plan(args.fields);
  if (!args.bands.empty()) {
    auto plan = kt::parse_band_plan(args.bands);
    if (!plan) return std::unexpected(plan.error());
    options.bands = *plan;
  }
  if (!args.region.empty()) {
    const std::vector<double>& region = args.region;
    // Only the Dec and radius ranges are checked, and RA just has to be finite. The negated form
    // also rejects NaN.
    if (!(region[1] >= -90 && region[1] <= 90 && region[2] > 0 && std::isfinite(region[0])))
      return std::unexpected(
          std::string("--region needs RA, Dec in -90..90 and a positive radius"));
    options.region = kt::SkyRegion{region[0], region[1], region[2]};
  }
  options.mag_limit = args.mag_limit;
  options.epoch = args.epoch;
  options.max_load = args.max_load;
  // The narrow plan's higher default applies only when --max-load was not given explicitly.
  if (args.fields == "narrow" && args.max_load_option->count() == 0)
    options.max_load = kt::kNarrowMaxLoad;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  namespace kt = kestrune::tools;
  kestrune::cli::platform::use_binary_std_streams();
  CLI::App app{kAbout, "kestrune_build"};
  Arguments args;
  add_options(app, args);
  // Returns from main on a parse error or after printing help or version.
  CLI11_PARSE(app, argc, argv);

  auto options = build_options(args);
  if (!options) {
    std::fprintf(stderr, "kestrune_build: %s\n", options.error().c_str());
    return 2;
  }
  ProgressPrinter printer(args.quiet);
  // Captures the printer by reference. It lives on main's stack until after build_database
  // returns.
  options->progress = [&printer](std::string_view phase, double fraction) {
    printer(phase, fraction);
  };

  const auto start = Clock::now();
  auto summary = kt::build_database(args.inputs, args.output, *options);
  // Called before any error text so that message does not land on a progress line.
  printer.finish();
  if (!summary) {
    std::fprintf(stderr, "kestrune_build: %s\n", summary.error().c_str());
    return 1;
  }
  print_summary(*summary, args.output, options->epoch, seconds_since(start));
  return 0;
}
