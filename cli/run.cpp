// run.cpp — one run of orvek_cli: arguments, database, image, solve, result
// files and the exit code.
#include "cli/run.hpp"

#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/clock.hpp"
#include "cli/help.hpp"
#include "cli/image_access.hpp"
#include "cli/platform.hpp"
#include "cli/results.hpp"
#include "cli/wcs_file.hpp"
#include "core/db.hpp"
#include "core/numfmt.hpp"
#include "core/solve_image.hpp"

namespace kestrune::cli {
namespace {

constexpr const char* kUsage =
    "usage: orvek_cli -f <image> [-wcs] [-o <base>] [ORVEK hints are ignored]\n";

std::string database_path() {
  if (auto env = platform::env("KESTRUNE_DB")) return *env;
  const auto exe = platform::executable_path();
  if (!exe) return "kestrune.krdb";
  const size_t sep = platform::last_separator(*exe);
  return exe->substr(0, sep == std::string::npos ? 0 : sep + 1) + "kestrune.krdb";
}

// A mapped input that shrank (or failed) under the run: what was read of it
// after that point was zeros, so nothing computed from it counts.
std::string lost_input(const std::string& path) {
  return "reading " + path + ": the file was truncated or could not be read during the run";
}

// The loader's word for the failure stays first (callers may match it); what
// it means for the file named follows, so a user knows which file to replace.
std::string database_problem(const LoadError& error, const std::string& path) {
  std::string text = "loading database: " + error.message() + ": " + path;
  switch (error.kind) {
    case LoadErrorKind::TooShort:
      return text + " is too short to be a star database";
    case LoadErrorKind::BadMagic:
      return text + " is not a star database";
    case LoadErrorKind::BadVersion:
      return text + " has database format " + std::to_string(error.version) +
             "; this orvek_cli reads format " + std::to_string(kDbVersion);
    case LoadErrorKind::Misaligned:
    case LoadErrorKind::BadSection:
    case LoadErrorKind::Checksum:
      break;
  }
  return text + " is damaged or incomplete";
}

// Why a run ends without a solution: its exit code, and the message that the
// console and the failure .ini carry.
struct Failure {
  uint8_t code;
  std::string message;
};

uint8_t report(const Outputs& outputs, const Failure& failure) {
  return fail(outputs, failure.code, failure.message);
}

std::expected<MappedFile, Failure> map_database(const std::string& db_path) {
  if (!platform::exists(db_path))
    return std::unexpected(Failure{kExitDbMissing, "star database not found: " + db_path});
  auto mapped = map_file(db_path);
  if (!mapped) return std::unexpected(Failure{kExitDbUnusable, mapped.error().text()});
  return std::move(*mapped);
}

// The database views the bytes of `mapped`, which must outlive it.
std::expected<Database, Failure> read_database(const MappedFile& mapped,
                                               const std::string& db_path) {
  const bool verify = platform::env("KESTRUNE_VERIFY") == "1";
  const uint64_t faults = mapped_file_faults();
  auto db = Database::load(mapped.bytes(), verify, verify);
  if (mapped_file_faults() != faults)
    return std::unexpected(Failure{kExitDbUnusable, lost_input(db_path)});
  if (!db) return std::unexpected(Failure{kExitDbUnusable, database_problem(db.error(), db_path)});
  return *db;
}

Failure out_of_memory(const std::string& image_path, std::string_view step) {
  return {kExitImage, image_path + ": not enough memory to " + std::string(step) + " the image"};
}

// Decoders size their buffers from what the file declares; a legitimate
// image can still be larger than the memory at hand.
std::expected<SamplePlane, Failure> read_image(const std::string& image_path) {
  std::expected<SamplePlane, CliError> plane = std::unexpected(CliError{});
  const uint64_t faults = mapped_file_faults();
  try {
    plane = load_image(image_path);
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory(image_path, "load"));
  } catch (const std::length_error&) {
    return std::unexpected(out_of_memory(image_path, "load"));
  }
  if (mapped_file_faults() != faults)
    return std::unexpected(Failure{kExitImage, lost_input(image_path)});
  if (!plane) return std::unexpected(Failure{kExitImage, plane.error().text()});
  return std::move(*plane);
}

// Frees the plane's samples once the solver is done with them.
std::expected<ImageSolve, Failure> solve_plane(const Database& db, SamplePlane& plane,
                                               const std::string& image_path,
                                               const std::string& db_path) {
  std::expected<ImageSolve, ExtractError> solved = std::unexpected(ExtractError{});
  const uint64_t faults = mapped_file_faults();
  try {
    StdClock clock;
    solved = solve_image_with_stars(db, plane.samples, plane.width, plane.height,
                                    kFrontEndExtractParams, kFrontEndSolveParams, clock);
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory(image_path, "solve"));
  } catch (const std::length_error&) {
    return std::unexpected(out_of_memory(image_path, "solve"));
  }
  std::vector<uint16_t>().swap(plane.samples);  // not needed past the solver entry
  if (mapped_file_faults() != faults)
    return std::unexpected(Failure{kExitDbUnusable, lost_input(db_path)});
  if (!solved) return std::unexpected(Failure{kExitImage, solved.error().message()});
  return std::move(*solved);
}

Failure not_solved(const NotSolved& failed, const Database& db, const std::string& db_path) {
  if (failed.reason == NotSolvedReason::DamagedDatabase) {
    return {kExitDbUnusable,
            "reading database: damaged slot table (a lookup read past the recorded "
            "longest probe of " +
                std::to_string(db.header().longest_probe) + " slots): " + db_path + " is damaged"};
  }
  std::string message = "No solution found: " + std::string(to_string(failed.reason)) + " (" +
                        std::to_string(failed.stats.stars_used) + " stars)";
  uint8_t code = failed.reason == NotSolvedReason::TooFewStars ? kExitTooFewStars : kExitExhausted;
  return {code, std::move(message)};
}

// Why a result file could not be written, as the run reports it.
std::string unwritten(const Outputs& outputs, std::string_view ext, const std::string& error) {
  return "writing " + std::string(ext) + ": " + error + unwritable(outputs.path(ext), error);
}

uint8_t report_solution(const Outputs& outputs, const Solution& s, uint32_t width,
                        uint32_t height) {
  if (auto written = outputs.write("ini", success_ini(s)); !written)
    return fail(outputs, kExitImage, unwritten(outputs, "ini", written.error()));
  if (auto written = outputs.write("wcs", wcs_file(s.wcs, width, height)); !written)
    return fail(outputs, kExitImage, unwritten(outputs, "wcs", written.error()));

  // RA and rotation lie in [0, 360); rounded for display they stay there.
  const std::string ra = fmt_degrees_360(s.ra_deg, 5);
  log("  solved RA " + ra + " Dec " + fmt_fixed(s.dec_deg, 5, true) + " (" +
      fmt_fixed(s.stats.total_ms, 0) + " ms)");
  std::string line = "Solution found: RA " + ra + " Dec " + fmt_fixed(s.dec_deg, 5, true) +
                     " scale " + fmt_fixed(s.scale_arcsec, 3) + "\"/px rot " +
                     fmt_degrees_360(s.rotation_deg, 2) + " (" + fmt_fixed(s.stats.total_ms, 0) +
                     " ms)\n";
  platform::write_stdout(line);
  return 0;
}

uint8_t solve_and_report(const Outputs& outputs, const std::string& image_path,
                         const std::string& db_path) {
  const auto mapped = map_database(db_path);
  if (!mapped) return report(outputs, mapped.error());
  const auto db = read_database(*mapped, db_path);
  if (!db) return report(outputs, db.error());
  auto plane = read_image(image_path);
  if (!plane) return report(outputs, plane.error());
  const auto solved = solve_plane(*db, *plane, image_path, db_path);
  if (!solved) return report(outputs, solved.error());
  if (const auto* failed = std::get_if<NotSolved>(&solved->result))
    return report(outputs, not_solved(*failed, *db, db_path));
  return report_solution(outputs, std::get<Solution>(solved->result), plane->width, plane->height);
}

}  // namespace

uint8_t run(std::span<const std::string> args) {
  guard_mapped_files();
  const Args parsed = scan_args(args);
  const std::string db_path = database_path();
  std::vector<std::string> inputs;
  if (parsed.image) inputs.push_back(*parsed.image);
  inputs.push_back(db_path);
  if (auto log_path = keep_log_off(inputs))
    platform::write_stderr(*log_path + " is an input of this run and is not used as the log\n");
  log("args: " + debug_args(args));

  if (!parsed.image) {
    // A command line with -f anywhere meant to solve: it keeps failing as
    // before, so that no client reads exit 0 (and an old .ini) as a solution.
    if (parsed.info != InfoRequest::None && !parsed.has_f) {
      const std::string text =
          parsed.info == InfoRequest::Help ? std::string(help_text()) : version_text();
      platform::write_stdout(text);
      return 0;
    }
    platform::write_stderr(kUsage);
    return kExitImage;
  }
  const std::string& image_path = *parsed.image;
  const Outputs outputs{output_base(parsed), inputs};
  outputs.remove_stale();
  // Whatever else goes wrong still ends as a failure with its .ini.
  try {
    return solve_and_report(outputs, image_path, db_path);
  } catch (const std::exception& e) {
    return fail(outputs, kExitImage, image_path + ": unexpected error: " + e.what());
  } catch (...) {
    return fail(outputs, kExitImage, image_path + ": unexpected error");
  }
}

}  // namespace kestrune::cli
