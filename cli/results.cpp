// results.cpp — the output names, the .ini and result-file writes, and the log.
#include "cli/results.hpp"

#include <cctype>

#include "cli/platform.hpp"
#include "cli/wcs_file.hpp"
#include "core/geometry.hpp"
#include "core/numfmt.hpp"

namespace kestrune::cli {
namespace {

// True only when the first path can be identified and has the same identity as the second; if
// neither path can be identified, `ia` is empty and the result is false.
bool same_file(const std::string& a, const std::string& b) {
  const auto ia = platform::file_id(a);
  return ia && ia == platform::file_id(b);
}

// The files the log must never write into: set once per run.
std::vector<platform::FileId>& log_excluded() {
  // Function-local static shared by `keep_log_off`, which fills it, and `excluded_from_log`, which
  // `log` hands to `platform::append_line`.
  static std::vector<platform::FileId> ids;
  return ids;
}

bool excluded_from_log(const platform::FileId& id) {
  for (const platform::FileId& input : log_excluded())
    if (input == id) return true;
  return false;
}

// Compares by file identity rather than spelling, so a link or a differently written path to the
// image or database still counts as an input.
bool is_input(const Outputs& outputs, const std::string& path) {
  for (const auto& input : outputs.inputs)
    if (same_file(path, input)) return true;
  return false;
}

}  // namespace

std::string strip_extension(std::string_view path) {
  size_t slash = platform::last_separator(path);
  size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  std::string_view name = path.substr(name_start);
  size_t dot = name.rfind('.');
  // Example: "out/.hidden" has its only dot at 0, and "out/plain" has none, so both come back
  // unchanged.
  if (name == ".." || dot == std::string_view::npos || dot == 0) return std::string(path);
  return std::string(path.substr(0, name_start + dot));
}

std::string output_base(const Args& args) {
  if (!args.out) return strip_extension(*args.image);
  const std::string& out = *args.out;
  std::string stripped = strip_extension(out);
  // No extension to strip, so the -o value is the base as given.
  if (stripped.size() == out.size()) return out;
  // Example: "-o res.INI" gives ext "ini" and base "res"; "-o res.txt" stays "res.txt", so the
  // files become "res.txt.ini" and "res.txt.wcs".
  std::string ext = out.substr(stripped.size() + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return (ext == "ini" || ext == "wcs") ? stripped : out;
}

std::string with_ext(std::string_view base, std::string_view ext) {
  std::string out(base);
  out += '.';
  out += ext;
  return out;
}

std::string unwritable(const std::string& path, std::string_view error) {
  // An error text that already contains the path would only repeat it.
  if (error.find(path) != std::string_view::npos) return {};
  std::string text = ": could not write " + path;
  const auto dir = platform::parent_directory(path);
  if (!dir) return text;
  switch (platform::entry_kind(*dir)) {
    case platform::EntryKind::Missing:
      return text + "; the directory " + *dir + " does not exist";
    case platform::EntryKind::Other:
      return text + "; " + *dir + " is not a directory";
    // These cases add nothing, since the directory is not shown to be the reason.
    case platform::EntryKind::Directory:
    case platform::EntryKind::Unknown:
      break;
  }
  return text;
}

void Outputs::remove_stale() const {
  for (auto ext : {"ini", "wcs"}) {
    std::string p = path(ext);
    if (!is_input(*this, p)) platform::remove_file(p);
  }
}

std::expected<void, std::string> Outputs::write(std::string_view ext, std::string_view text) const {
  std::string p = path(ext);
  // Checked before any write, so a result name that resolves to an input is refused without being
  // touched.
  if (is_input(*this, p))
    return std::unexpected(p + " is an input of this run and is not overwritten");
  return write_text(p, text);
}

std::expected<void, std::string> write_text(const std::string& path, std::string_view text) {
  if (auto written = platform::replace_file(path, text); !written)
    return std::unexpected(platform::error_text(written.error()));
  return {};
}

std::string success_ini(const Solution& s) {
  const Wcs& w = s.wcs;
  DerivedAxes axes = derived_axes(w);
  auto line = [](std::string_view key, double v) {
    return std::string(key) + "=" + fmt_fixed(v, 12) + "\n";
  };
  std::string out = "PLTSOLVD=T\n";
  // Adds 1 to each axis, so a stored reference pixel of 511.5 is written as 512.5.
  out += line("CRPIX1", w.crpix[0] + 1.0);
  out += line("CRPIX2", w.crpix[1] + 1.0);
  // The stored reference value is in radians; only the first axis is wrapped, the second is
  // converted as it is.
  out += line("CRVAL1", wrap_degrees(w.crval[0] * kRadToDeg));
  out += line("CRVAL2", w.crval[1] * kRadToDeg);
  out += line("CDELT1", axes.cdelt1);
  out += line("CDELT2", axes.cdelt2);
  out += line("CROTA1", axes.crota);
  out += line("CROTA2", axes.crota);
  // The four `cd` entries are taken in row order: 1_1, 1_2, 2_1, 2_2.
  out += line("CD1_1", w.cd[0] * kRadToDeg);
  out += line("CD1_2", w.cd[1] * kRadToDeg);
  out += line("CD2_1", w.cd[2] * kRadToDeg);
  out += line("CD2_2", w.cd[3] * kRadToDeg);
  return out;
}

std::string failure_ini(std::string_view message) {
  std::string out = "PLTSOLVD=F\nERROR=";
  out += message;
  out += "\n";
  return out;
}

std::string fmt_degrees_360(double deg, int digits) {
  std::string text = fmt_fixed(deg, digits);
  // Compares the formatted text, not the value, so the rounding at `digits` decides what counts as
  // 360.
  if (text == fmt_fixed(360.0, digits)) return fmt_fixed(0.0, digits);
  return text;
}

std::optional<std::string> keep_log_off(std::span<const std::string> inputs) {
  // Cleared first, so a later call drops the ids that an earlier call recorded.
  log_excluded().clear();
  for (const std::string& input : inputs)
    if (auto id = platform::file_id(input)) log_excluded().push_back(*id);
  const auto path = platform::env("KESTRUNE_LOG");
  if (!path) return std::nullopt;
  const auto id = platform::file_id(*path);
  // Only a log file that exists and matches an input is reported; an unset or unmatched
  // KESTRUNE_LOG yields nullopt.
  if (!id || !excluded_from_log(*id)) return std::nullopt;
  return path;
}

void log(std::string_view message) {
  // Read again on every call rather than cached.
  const auto path = platform::env("KESTRUNE_LOG");
  if (!path) return;
  std::string line(message);
  line += '\n';
  platform::append_line(*path, line, excluded_from_log);
}

uint8_t fail(const Outputs& outputs, uint8_t code, std::string_view message) {
  log("  exit " + std::to_string(code) + ": " + std::string(message));
  std::string line(message);
  line += '\n';
  platform::write_stderr(line);
  auto written = outputs.write("ini", failure_ini(message));
  // The second standard-error line is left out when the message already names this .ini as
  // unwritable, so the same failure is not printed twice.
  if (!written && message.find("could not write " + outputs.path("ini")) == std::string_view::npos)
    platform::write_stderr("could not write " + outputs.path("ini") + ": " + written.error() +
                           "\n");
  return code;
}

}  // namespace kestrune::cli
