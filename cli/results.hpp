// results.hpp — the run's verdict files (.ini, .wcs), their names and the log.
//
// A run leaves base.ini once it gets past the command line and base.wcs only
// on success. The output base is the -o value (less a final .ini/.wcs in any
// letter case) or the image path less its extension. `fail` is the single way
// out of a failing run: log line, one line on standard error, failure .ini.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"
#include "core/solution.hpp"

namespace kestrune::cli {

// Path without its last extension ("m31.final.fits" -> "m31.final"); a last
// component of "..", without a dot, or whose only dot leads keeps its text.
std::string strip_extension(std::string_view path);
std::string output_base(const Args& args);
// Appends "." and ext; never replaces.
std::string with_ext(std::string_view base, std::string_view ext);

// Writes `text` to a new file beside `path` and renames it over `path`, so a
// reader sees the old file or the whole new one, never a part; nothing is
// left behind on failure. Only where the directory refuses new files (but
// `path` may be writable), and where `path` is no regular file (a device, a
// pipe: never replaced by a file), is it written in place. The error is the
// system's text "{} (os error {})".
[[nodiscard]] std::expected<void, std::string> write_text(const std::string& path,
                                                          std::string_view text);

// What follows "writing ini: {system text}" when a result file cannot be
// written: ": could not write {path}", and why when its directory is the
// reason ("; the directory out does not exist"). Empty when `error` already
// names the path.
std::string unwritable(const std::string& path, std::string_view error);

// The result files of one run. The run's own inputs (the image and the
// database) are never deleted or overwritten, even when a result file name
// collides with one of them: such a write is refused with an error instead.
struct Outputs {
  std::string base;
  std::vector<std::string> inputs;

  std::string path(std::string_view ext) const { return with_ext(base, ext); }
  // Deletes base.ini and base.wcs (files or links only), ignoring every failure.
  void remove_stale() const;
  [[nodiscard]] std::expected<void, std::string> write(std::string_view ext,
                                                       std::string_view text) const;
};

// The thirteen lines of a solved run.
std::string success_ini(const Solution& solution);
// "PLTSOLVD=F\nERROR={message}\n"
std::string failure_ini(std::string_view message);

// An angle in [0, 360) with `digits` decimals, as the console and the log show
// it: a value that rounds to 360 reads 0 ("359.998" at two digits is "0.00").
std::string fmt_degrees_360(double deg, int digits);

// Appends "{message}\n" to the file named by KESTRUNE_LOG, if set; failures ignored.
void log(std::string_view message);

// Keeps the log off the run's inputs: from now on `log` writes nothing into a
// file that is one of `inputs` (same device and inode, so links count).
// Returns the log's path when KESTRUNE_LOG names one of them.
[[nodiscard]] std::optional<std::string> keep_log_off(std::span<const std::string> inputs);

// Logs "  exit {code}: {message}", prints the message on standard error,
// writes the failure .ini and returns the code. A failure .ini that cannot be
// written adds a second line on standard error, unless the message already
// says that it could not write that file.
uint8_t fail(const Outputs& outputs, uint8_t code, std::string_view message);

}  // namespace kestrune::cli
