// The name catalogues of an annotation: named stars from the bright-star
// table, deep-sky objects from the NGC/IC list. Only names, positions,
// magnitudes and sizes are read.
#include <sqlite3.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>

#include "tools/annotate.hpp"

namespace kestrune::tools::annotate {
namespace {

// Reads the two name catalogues of an annotation into SkyName records. The first is a fixed-column
// bright-star text file: each named row gives a sexagesimal RA and Dec and a magnitude before its
// first comma. The second is an SQLite NGC/IC database queried from table cat. trim and number
// parse the fixed columns, and star_designation turns a seven-column designation into a Greek
// letter, an optional superscript index and the constellation. read_deep_sky skips star and
// unknown types, defaults a missing magnitude to 99 and missing sizes to 0, and appends the first
// non-catalogue alias to the name. Each reader returns either the whole list or one error that
// names the path.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Trims the field and drops one leading '+', which from_chars does not accept, then requires the
// whole field to parse. Example: " +12.5" gives 12.5, while "1a" and an all-blank field give
// nullopt.
std::optional<double> number(std::string_view s) {
  s = trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Exact three- or two-letter abbreviations. Any other letters, such as a Latin letter or a
// Flamsteed number, are kept unchanged by star_designation.
constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kGreek{{
    {"alp", "α"}, {"bet", "β"}, {"gam", "γ"}, {"del", "δ"}, {"eps", "ε"}, {"zet", "ζ"},
    {"eta", "η"}, {"the", "θ"}, {"iot", "ι"}, {"kap", "κ"}, {"lam", "λ"}, {"mu", "μ"},
    {"nu", "ν"},  {"xi", "ξ"},  {"omi", "ο"}, {"pi", "π"},  {"rho", "ρ"}, {"sig", "σ"},
    {"tau", "τ"}, {"ups", "υ"}, {"phi", "φ"}, {"chi", "χ"}, {"psi", "ψ"}, {"ome", "ω"},
}};
// Indexed by the digit's value, as '3' - '0' gives 3.
constexpr std::array<std::string_view, 10> kSuperscript{"⁰", "¹", "²", "³", "⁴",
                                                        "⁵", "⁶", "⁷", "⁸", "⁹"};

// "M 31" and the like: the catalogue number, not a common name.
bool catalogue_id(std::string_view token) {
  // True only for a prefix of two or more uppercase A–Z letters, then a space, then at least one
  // digit somewhere after it. Example: "UGC 454" is an id, while "Andromeda Galaxy" fails because
  // it has lowercase letters.
  const size_t space = token.find(' ');
  if (space == std::string_view::npos || space < 2) return false;
  for (char c : token.substr(0, space))
    if (c < 'A' || c > 'Z') return false;
  return token.find_first_of("0123456789", space) != std::string_view::npos;
}

// Deleters for unique_ptr, so the database handle and the statement are released on every return
// path of read_deep_sky.
struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct Finalize {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};

}  // namespace

// Pads to seven columns: 0–2 hold the letters (leading dots removed), 3 holds an index digit, and
// 4–6 hold the constellation. Example: "alp1Cen" gives "α¹ Cen", and "  5 Cyg" gives "5 Cyg". An
// empty letter or constellation field gives an empty string, which makes the caller fall back or
// drop the row.
std::string star_designation(std::string_view seven) {
  std::string padded(seven.substr(0, 7));
  padded.resize(7, ' ');
  std::string_view letters = trim(std::string_view(padded).substr(0, 3));
  while (!letters.empty() && letters.front() == '.') letters.remove_prefix(1);
  const char index = padded[3];
  const std::string_view constellation = trim(std::string_view(padded).substr(4, 3));
  if (letters.empty() || constellation.empty()) return {};
  std::string out(letters);
  for (const auto& [abbrev, letter] : kGreek)
    if (letters == abbrev) out = letter;
  if (index >= '0' && index <= '9') out += kSuperscript[index - '0'];
  out += ' ';
  out += constellation;
  return out;
}

std::expected<std::vector<SkyName>, std::string> read_star_names(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(path + ": cannot open (" + std::strerror(errno) + ")");
  std::vector<SkyName> out;
  std::string line;
  // The line counter exists only so that an error can name the offending line.
  for (size_t number_of_line = 1; std::getline(in, line); ++number_of_line) {
    if (line.empty() || line.front() == '#' || trim(line).empty()) continue;
    const size_t comma = line.find(',');
    if (comma == std::string::npos) continue;  // a star without a name
    const std::string_view view(line);
    auto bad = [&] {
      return std::unexpected(path + ": line " + std::to_string(number_of_line) +
                             ": not a star entry (RA hhmmss.ss, Dec sddmmss.s, magnitude at "
                             "columns 46-51)");
    };
    // The magnitude field ends at column 51. Requiring the comma at or after it keeps every fixed
    // field inside the part before the names.
    if (line.size() < 51 || comma < 51) return bad();
    // RA is hh at columns 0–1, mm at 2–3 and ss.ss at 4–8. Dec is dd at 11–12, mm at 13–14 and
    // ss.s at 15–18, with the sign at column 10. The magnitude is at columns 45–50.
    const auto hh = number(view.substr(0, 2)), rm = number(view.substr(2, 2)),
               rs = number(view.substr(4, 5)), dd = number(view.substr(11, 2)),
               dm = number(view.substr(13, 2)), ds = number(view.substr(15, 4)),
               mag = number(view.substr(45, 6));
    // A blank sign column counts as a positive declination.
    const char sign = line[10];
    if (!hh || !rm || !rs || !dd || !dm || !ds || !mag ||
        (sign != '+' && sign != '-' && sign != ' '))
      return bad();
    SkyName star;
    // Hours to degrees at 15 per hour. Example: 12 34 56.78 gives (12 + 0.56667 + 0.01577) × 15 =
    // 188.737°.
    star.ra_deg = (*hh + *rm / 60 + *rs / 3600) * 15;
    star.dec_deg = (*dd + *dm / 60 + *ds / 3600) * (sign == '-' ? -1 : 1);
    // Written in negated form so that a NaN also fails. A value of exactly 360 passes and is then
    // folded to 0.
    if (!(star.ra_deg >= 0 && star.ra_deg <= 360 && std::abs(star.dec_deg) <= 90)) return bad();
    if (star.ra_deg >= 360) star.ra_deg -= 360;
    star.mag = *mag;
    // ", designation" in seven columns, then optionally ", proper name".
    std::string_view rest = view.substr(comma + 1);
    // After the first comma come one optional space, a designation of at most seven columns or up
    // to the second comma, and then an optional proper name. The proper name is preferred when it
    // is non-empty.
    if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const size_t second = rest.find(',');
    const std::string designation = star_designation(rest.substr(0, std::min<size_t>(second, 7)));
    const std::string_view proper =
        second == std::string_view::npos ? std::string_view{} : trim(rest.substr(second + 1));
    star.name = proper.empty() ? designation : std::string(proper);
    // A row with neither a usable designation nor a proper name is skipped silently, not reported
    // as an error.
    if (!star.name.empty()) out.push_back(std::move(star));
  }
  // Separates a real read failure from the normal end of file that stops getline.
  if (in.bad()) return std::unexpected(path + ": read error");
  return out;
}

std::expected<std::vector<SkyName>, std::string> read_deep_sky(const std::string& path) {
  sqlite3* raw = nullptr;
  // The handle goes into the unique_ptr even when opening fails, because SQLite can return a
  // handle on failure that still has to be closed. That same handle supplies the error text when
  // it exists.
  const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, CloseDb> db(raw);
  if (opened != SQLITE_OK)
    return std::unexpected(path + ": cannot open (" +
                           (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(opened)) + ")");
  sqlite3_stmt* raw_st = nullptr;
  const char* query =
      "SELECT type, ra, dec, magnitude, name, long_name, major_axis, minor_axis, position_angle "
      "FROM cat";
  // Fails when the table or any named column is missing, which is how a file of the wrong kind is
  // recognised.
  if (sqlite3_prepare_v2(db.get(), query, -1, &raw_st, nullptr) != SQLITE_OK)
    return std::unexpected(path + ": not an NGC/IC list (" + sqlite3_errmsg(db.get()) + ")");
  std::unique_ptr<sqlite3_stmt, Finalize> st(raw_st);

  // Object types of the list that are not deep-sky objects: a single star,
  // a multiple star, and unknown or non-existent entries.
  constexpr int kStar = 0, kMultipleStar = 17, kUnknown = 255;
  // A NULL column yields the given default. NaN positions then fail the range test below, so the
  // row is skipped.
  auto real = [&](int column, double absent) {
    return sqlite3_column_type(st.get(), column) == SQLITE_NULL
               ? absent
               : sqlite3_column_double(st.get(), column);
  };
  auto text = [&](int column) {
    const auto* t = sqlite3_column_text(st.get(), column);
    return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
  };
  std::vector<SkyName> out;
  int step;
  while ((step = sqlite3_step(st.get())) == SQLITE_ROW) {
    const int type = sqlite3_column_int(st.get(), 0);
    if (type == kStar || type == kMultipleStar || type == kUnknown) continue;
    SkyName object;
    object.kind = NameKind::DeepSky;
    object.ra_deg = real(1, std::nan(""));
    object.dec_deg = real(2, std::nan(""));
    if (!(object.ra_deg >= 0 && object.ra_deg <= 360 && std::abs(object.dec_deg) <= 90)) continue;
    // The 99 default marks "no magnitude". names_in_frame ranks anything at 90 or above by size
    // instead.
    object.mag = real(3, 99);
    object.major_arcmin = real(6, 0);
    object.minor_arcmin = real(7, 0);
    object.pa_deg = real(8, 0);
    object.name = text(4);
    object.messier = object.name.starts_with("M ");
    // The first entry of the aliases that is a name rather than a number.
    const std::string aliases = text(5);
    // Splits on ", " and appends the first alias that is not a catalogue id. Example: name "NGC
    // 224" with aliases "UGC 454, Andromeda Galaxy" becomes "NGC 224 Andromeda Galaxy".
    for (size_t at = 0; at < aliases.size();) {
      size_t end = aliases.find(", ", at);
      if (end == std::string::npos) end = aliases.size();
      const std::string_view alias = trim(std::string_view(aliases).substr(at, end - at));
      if (!alias.empty() && !catalogue_id(alias)) {
        object.name += " ";
        object.name += alias;
        break;
      }
      // Skips the two-character separator. After the last alias, at passes the size and the loop
      // ends.
      at = end + 2;
    }
    if (!object.name.empty()) out.push_back(std::move(object));
  }
  // The loop also stops on an SQLite error, and that discards every row read so far.
  if (step != SQLITE_DONE)
    return std::unexpected(path + ": reading the NGC/IC list: " + sqlite3_errmsg(db.get()));
  return out;
}

}  // namespace kestrune::tools::annotate
