// catalog.cpp — the three catalogue readers and the duplicate merge.
#include "tools/catalog.hpp"

#include <fitsio.h>
#include <healpix_cxx/healpix_base.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include "cli/platform.hpp"
#include "core/wcs.hpp"
#include "tools/text_io.hpp"

namespace kestrune::tools {
namespace {

// Message text from pieces; `{}` in `pattern` takes the next argument.
template <class... Args>
std::string fmt(std::string_view pattern, const Args&... args) {
  std::ostringstream out;
  auto put = [&](const auto& arg) {
    const size_t at = pattern.find("{}");
    out << pattern.substr(0, at) << arg;
    pattern.remove_prefix(at == std::string_view::npos ? pattern.size() : at + 2);
  };
  (put(args), ...);
  out << pattern;
  return out.str();
}

struct FitsCloser {
  void operator()(fitsfile* f) const {
    int status = 0;
    fits_close_file(f, &status);
  }
};
using FitsFile = std::unique_ptr<fitsfile, FitsCloser>;

std::string fits_text(int status) {
  char text[FLEN_STATUS] = {};
  fits_get_errstatus(status, text);
  fits_clear_errmsg();  // cfitsio keeps a global message stack; we report by value
  return fmt("{} (cfitsio status {})", text, status);
}

CatalogStar from_vector(double x, double y, double z, float mag) {
  return {ra_degrees(std::atan2(y, x)), std::atan2(z, std::hypot(x, y)) * kRadToDeg, mag};
}

template <class T>
T read_le(const unsigned char* p) {
  std::array<unsigned char, sizeof(T)> b;
  std::memcpy(b.data(), p, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) std::ranges::reverse(b);
  return std::bit_cast<T>(b);
}

// The three extensions of the star table, found by their first column name.
struct TychoHdus {
  int data = 0, range = 0, mag = 0;
};

std::expected<TychoHdus, std::string> find_tycho_hdus(fitsfile* f, const std::string& path) {
  int status = 0, count = 0;
  if (fits_get_num_hdus(f, &count, &status))
    return std::unexpected(fmt("{}: counting HDUs: {}", path, fits_text(status)));
  TychoHdus hdus;
  for (int h = 2; h <= count; ++h) {
    int type = 0;
    if (fits_movabs_hdu(f, h, &type, &status))
      return std::unexpected(fmt("{}: HDU {}: {}", path, h, fits_text(status)));
    if (type != BINARY_TBL) continue;
    char ttype[FLEN_VALUE] = {};
    if (fits_read_key(f, TSTRING, "TTYPE1", ttype, nullptr, &status)) {
      status = 0;
      fits_clear_errmsg();
      continue;
    }
    const std::string_view name(ttype);
    if (name == "kdtree_data_stars")
      hdus.data = h;
    else if (name == "kdtree_range_stars")
      hdus.range = h;
    else if (name == "MAG_VT")
      hdus.mag = h;
  }
  for (auto [hdu, name] :
       {std::pair{hdus.data, "kdtree_data_stars"}, std::pair{hdus.range, "kdtree_range_stars"},
        std::pair{hdus.mag, "MAG_VT"}})
    if (hdu == 0) return std::unexpected(fmt("{}: no binary table with column {}", path, name));
  return hdus;
}

// Moves to `hdu` and returns its row count after checking the row width.
std::expected<long, std::string> open_table(fitsfile* f, int hdu, long row_bytes,
                                            const std::string& path, std::string_view what) {
  int status = 0, type = 0;
  long width = 0, rows = 0;
  if (fits_movabs_hdu(f, hdu, &type, &status) ||
      fits_read_key(f, TLONG, "NAXIS1", &width, nullptr, &status) ||
      fits_get_num_rows(f, &rows, &status))
    return std::unexpected(fmt("{}: table {}: {}", path, what, fits_text(status)));
  if (row_bytes > 0 && width != row_bytes)
    return std::unexpected(
        fmt("{}: table {}: rows of {} bytes, expected {}", path, what, width, row_bytes));
  return rows;
}

// Reads rows [first, first + n) as raw bytes; on failure names the first bad row.
std::expected<void, std::string> read_rows(fitsfile* f, long first, long n, long width,
                                           unsigned char* out, const std::string& path,
                                           std::string_view what) {
  int status = 0;
  if (!fits_read_tblbytes(f, first + 1, 1, n * width, out, &status)) return {};
  for (long r = first; r < first + n; ++r) {
    status = 0;
    if (fits_read_tblbytes(f, r + 1, 1, width, out + (r - first) * width, &status))
      return std::unexpected(fmt("{}: table {}: row {}: {}", path, what, r + 1, fits_text(status)));
  }
  return std::unexpected(
      fmt("{}: table {}: rows {}..{}: {}", path, what, first + 1, first + n, fits_text(status)));
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::optional<double> parse_double(std::string_view s) {
  s = trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || !std::isfinite(v))
    return std::nullopt;
  return v;
}

// A fixed-width field of digits only (the sexagesimal parts of stars.dat).
std::optional<int> parse_digits(std::string_view s) {
  int v = 0;
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::optional<CatalogStar> parse_kstars_line(std::string_view line) {
  if (line.size() < 51) return std::nullopt;
  auto hh = parse_digits(line.substr(0, 2)), rm = parse_digits(line.substr(2, 2));
  auto rs = parse_double(line.substr(4, 5));
  const char sign = line[10];
  auto dd = parse_digits(line.substr(11, 2)), dm = parse_digits(line.substr(13, 2));
  auto ds = parse_double(line.substr(15, 4));
  auto mag = parse_double(line.substr(45, 6));
  if (!hh || !rm || !rs || !dd || !dm || !ds || !mag || (sign != '+' && sign != '-' && sign != ' '))
    return std::nullopt;
  // Seconds of exactly 60 occur in the file (rounded values) and are taken as they read.
  if (*hh >= 24 || *rm >= 60 || *rs < 0 || *rs > 60 || *dd > 90 || *dm >= 60 || *ds < 0 || *ds > 60)
    return std::nullopt;
  double ra = (*hh + *rm / 60.0 + *rs / 3600.0) * 15.0;
  if (ra >= 360.0) ra -= 360.0;
  double dec = *dd + *dm / 60.0 + *ds / 3600.0;
  if (dec > 90.0) return std::nullopt;
  if (sign == '-') dec = -dec;
  return CatalogStar{ra, dec, static_cast<float>(*mag)};
}

// Splits a CSV line on commas (no quoting: the catalogue columns are numbers).
void split_csv(std::string_view line, std::vector<std::string_view>& fields) {
  fields.clear();
  for (;;) {
    const size_t comma = line.find(',');
    fields.push_back(trim(line.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    line.remove_prefix(comma + 1);
  }
}

std::expected<FitsFile, std::string> open_fits(const std::string& path) {
  int status = 0;
  fitsfile* raw = nullptr;
  if (fits_open_diskfile(&raw, path.c_str(), READONLY, &status)) {
    if (raw) fits_close_file(raw, &status);
    return std::unexpected(fmt("{}: {}", path, fits_text(status)));
  }
  return FitsFile(raw);
}

// The frame of the packed directions: the offsets of x, y and z are the first
// three values, the scale of the packing the last.
using PackingRange = std::array<double, 7>;

std::expected<PackingRange, std::string> read_packing_range(fitsfile* f, int hdu,
                                                            const std::string& path) {
  auto range_rows = open_table(f, hdu, 8, path, "kdtree_range_stars");
  if (!range_rows) return std::unexpected(range_rows.error());
  if (*range_rows != 7)
    return std::unexpected(
        fmt("{}: table kdtree_range_stars: {} rows, expected 7", path, *range_rows));
  std::array<unsigned char, 56> range_bytes{};
  if (auto r = read_rows(f, 0, 7, 8, range_bytes.data(), path, "kdtree_range_stars"); !r)
    return std::unexpected(r.error());
  PackingRange range{};
  for (int i = 0; i < 7; ++i) range[i] = read_le<double>(range_bytes.data() + 8 * i);
  const double scale = range[6];
  for (double v : range)
    if (!std::isfinite(v))
      return std::unexpected(fmt("{}: table kdtree_range_stars: non-finite value", path));
  if (!(scale > 0))
    return std::unexpected(
        fmt("{}: table kdtree_range_stars: scale {} is not positive", path, scale));
  return range;
}

// After a failed read of the whole magnitude column, the message naming the
// first row that fails to read.
std::string bad_magnitude_row(fitsfile* f, long rows, std::vector<float>& mags, int status,
                              const std::string& path) {
  float nul = 0;
  int any_nul = 0;
  long bad = 1;
  for (long step = 65536; bad <= rows; bad += step) {
    int s = 0;
    const long n = std::min(step, rows - bad + 1);
    if (fits_read_col(f, TFLOAT, 1, bad, 1, n, &nul, mags.data() + bad - 1, &any_nul, &s)) {
      for (long r = bad; r < bad + n; ++r) {
        s = 0;
        if (fits_read_col(f, TFLOAT, 1, r, 1, 1, &nul, mags.data() + r - 1, &any_nul, &s))
          return fmt("{}: table MAG_VT: row {}: {}", path, r, fits_text(s));
      }
    }
  }
  return fmt("{}: table MAG_VT: {}", path, fits_text(status));
}

std::expected<std::vector<float>, std::string> read_magnitudes(fitsfile* f, int hdu,
                                                               const std::string& path) {
  auto mag_rows = open_table(f, hdu, 0, path, "MAG_VT");
  if (!mag_rows) return std::unexpected(mag_rows.error());
  std::vector<float> mags(static_cast<size_t>(*mag_rows));
  if (*mag_rows > 0) {
    int status = 0;
    float nul = 0;
    int any_nul = 0;
    if (fits_read_col(f, TFLOAT, 1, 1, 1, *mag_rows, &nul, mags.data(), &any_nul, &status))
      // Narrow the failure down to a row so that the message can name it.
      return std::unexpected(bad_magnitude_row(f, *mag_rows, mags, status, path));
  }
  return mags;
}

// The stars of the packed direction table, each with its magnitude.
std::expected<std::vector<CatalogStar>, std::string> read_packed_stars(
    fitsfile* f, int hdu, const PackingRange& range, const std::vector<float>& mags,
    const std::string& path) {
  const long mag_rows = static_cast<long>(mags.size());
  auto data_rows = open_table(f, hdu, 12, path, "kdtree_data_stars");
  if (!data_rows) return std::unexpected(data_rows.error());
  if (*data_rows != mag_rows)
    return std::unexpected(fmt("{}: table kdtree_data_stars has {} rows but MAG_VT has {}", path,
                               *data_rows, mag_rows));

  const double scale = range[6];
  std::vector<CatalogStar> stars;
  stars.reserve(static_cast<size_t>(*data_rows));
  constexpr long kChunk = 1 << 16;
  std::vector<unsigned char> chunk(kChunk * 12);
  for (long first = 0; first < *data_rows; first += kChunk) {
    const long n = std::min(kChunk, *data_rows - first);
    if (auto r = read_rows(f, first, n, 12, chunk.data(), path, "kdtree_data_stars"); !r)
      return std::unexpected(r.error());
    for (long i = 0; i < n; ++i) {
      const long row = first + i;
      std::array<double, 3> v{};
      for (int a = 0; a < 3; ++a)
        v[a] = range[a] + read_le<uint32_t>(chunk.data() + 12 * i + 4 * a) / scale;
      const double norm = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
      if (!(norm > 0.5 && norm < 2.0))
        return std::unexpected(
            fmt("{}: table kdtree_data_stars: row {}: not a direction", path, row + 1));
      const float mag = mags[static_cast<size_t>(row)];
      if (!std::isfinite(mag))
        return std::unexpected(
            fmt("{}: table MAG_VT: row {}: magnitude is not a number", path, row + 1));
      stars.push_back(from_vector(v[0] / norm, v[1] / norm, v[2] / norm, mag));
    }
  }
  return stars;
}

}  // namespace

std::expected<std::vector<CatalogStar>, std::string> read_tycho2_fits(const std::string& path) {
  auto file = open_fits(path);
  if (!file) return std::unexpected(file.error());
  auto hdus = find_tycho_hdus(file->get(), path);
  if (!hdus) return std::unexpected(hdus.error());
  auto range = read_packing_range(file->get(), hdus->range, path);
  if (!range) return std::unexpected(range.error());
  auto mags = read_magnitudes(file->get(), hdus->mag, path);
  if (!mags) return std::unexpected(mags.error());
  return read_packed_stars(file->get(), hdus->data, *range, *mags, path);
}

std::expected<std::vector<CatalogStar>, std::string> read_kstars_dat(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt("{}: cannot open ({})", path, std::strerror(errno)));
  std::vector<CatalogStar> stars;
  std::string line;
  for (size_t number = 1; std::getline(in, line); ++number) {
    const std::string_view view = trim(line);
    if (view.empty() || line.front() == '#') continue;
    auto star = parse_kstars_line(line);
    if (!star)
      return std::unexpected(fmt(
          "{}: line {}: not a star entry (RA hhmmss.ss, Dec sddmmss.s, magnitude at columns 45-50)",
          path, number));
    stars.push_back(*star);
  }
  if (in.bad()) return std::unexpected(fmt("{}: read error", path));
  return stars;
}

namespace {

// The columns of a text catalogue, found by header name.
struct TextColumns {
  bool gaia = false;                      // a Gaia export; otherwise ra_deg, dec_deg, mag
  std::array<std::string_view, 3> names;  // of the position and magnitude columns
  size_t ra = 0, dec = 0, mag = 0;
  std::optional<size_t> pmra, pmdec, epoch;
  size_t width = 0;  // fields in the header
};

std::string_view unquote(std::string_view s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return trim(s);
}

std::expected<TextColumns, std::string> text_columns(std::string_view header,
                                                     const std::string& path, uint64_t line) {
  std::vector<std::string_view> names;
  split_csv(header, names);
  for (auto& n : names) n = unquote(n);
  auto find = [&](std::string_view name) -> std::optional<size_t> {
    auto it = std::ranges::find(names, name);
    if (it == names.end()) return std::nullopt;
    return static_cast<size_t>(it - names.begin());
  };
  TextColumns c;
  c.width = names.size();
  const bool plain = find("ra_deg") || find("dec_deg") || find("mag");
  const std::array<std::string_view, 3> wanted =
      plain || !find("ra") ? std::array<std::string_view, 3>{"ra_deg", "dec_deg", "mag"}
                           : std::array<std::string_view, 3>{"ra", "dec", "phot_g_mean_mag"};
  std::array<size_t, 3> at{};
  for (size_t k = 0; k < 3; ++k) {
    auto found = find(wanted[k]);
    if (!found)
      return std::unexpected(
          fmt("{}: line {}: header has no column {} (a catalogue CSV needs ra_deg, "
              "dec_deg, mag, a Gaia export ra, dec, phot_g_mean_mag)",
              path, line, wanted[k]));
    at[k] = *found;
  }
  c.ra = at[0];
  c.dec = at[1];
  c.mag = at[2];
  c.names = wanted;
  c.gaia = wanted[0] == "ra";
  if (c.gaia) {
    c.pmra = find("pmra");
    c.pmdec = find("pmdec");
    c.epoch = find("ref_epoch");
    if (c.pmra.has_value() != c.pmdec.has_value())
      return std::unexpected(fmt("{}: line {}: header has only one of pmra and pmdec", path, line));
  }
  return c;
}

// Gaia writes a missing value as an empty field; other tools write null or NaN.
bool missing_value(std::string_view s) {
  auto is = [&](std::string_view word) {
    return s.size() == word.size() && std::ranges::equal(s, word, [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == b;
           });
  };
  return s.empty() || is("null") || is("nan");
}

// The filters of ReadOptions, applied to every star before it reaches the sink.
class StarFilter {
 public:
  StarFilter(const ReadOptions& options, const StarSink& sink) : options_(options), sink_(sink) {
    if (options.region && options.region->radius_deg < 180.0) {
      centre_ =
          unit_vector(options.region->ra_deg / kRadToDeg, options.region->dec_deg / kRadToDeg);
      cos_radius_ = std::cos(options.region->radius_deg / kRadToDeg);
    }
    batch_.reserve(kBatch);
  }
  void offer(const CatalogStar& s) {
    if (options_.mag_limit && !(s.mag <= *options_.mag_limit)) return;
    if (cos_radius_ > -2) {
      const auto v = unit_vector(s.ra_deg / kRadToDeg, s.dec_deg / kRadToDeg);
      if (v[0] * centre_[0] + v[1] * centre_[1] + v[2] * centre_[2] < cos_radius_) return;
    }
    ++kept_;
    batch_.push_back(s);
    if (batch_.size() == kBatch) flush();
  }
  void flush() {
    if (!batch_.empty() && sink_) sink_(batch_);
    batch_.clear();
  }
  uint64_t kept() const { return kept_; }

 private:
  static constexpr size_t kBatch = 1 << 16;
  const ReadOptions& options_;
  const StarSink& sink_;
  std::array<double, 3> centre_{};
  double cos_radius_ = -3;
  std::vector<CatalogStar> batch_;
  uint64_t kept_ = 0;
};

// Moves a Gaia star with its proper motion, when the row has one, from the
// row's reference epoch to `epoch`; counts the moved rows in `stats`.
std::expected<void, std::string> move_to_epoch(CatalogStar& star,
                                               const std::vector<std::string_view>& fields,
                                               const TextColumns& c, double epoch,
                                               ReadStats& stats) {
  const std::string_view pa = fields[*c.pmra], pd = fields[*c.pmdec];
  if (missing_value(pa) || missing_value(pd)) return {};
  auto pmra = parse_double(pa), pmdec = parse_double(pd);
  if (!pmra || !pmdec)
    return std::unexpected(fmt("proper motion \"{}\", \"{}\" is not a pair of numbers", pa, pd));
  double from = kGaiaDr3Epoch;
  if (c.epoch && !missing_value(fields[*c.epoch])) {
    auto e = parse_double(fields[*c.epoch]);
    if (!e)
      return std::unexpected(fmt("ref_epoch \"{}\" is not a finite number", fields[*c.epoch]));
    from = *e;
  }
  if (epoch != from && (*pmra != 0 || *pmdec != 0)) {
    star = propagate(star, *pmra, *pmdec, epoch - from);
    ++stats.moved;
  }
  return {};
}

// The star of one data row, or nothing for a Gaia row without a position or
// magnitude (counted in `stats` and skipped). Errors leave out the file and
// line, which the caller adds.
std::expected<std::optional<CatalogStar>, std::string> row_star(
    const std::vector<std::string_view>& fields, const TextColumns& c, double epoch,
    ReadStats& stats) {
  if (fields.size() != c.width)
    return std::unexpected(fmt("{} fields, the header has {}", fields.size(), c.width));
  ++stats.rows;
  const std::array<size_t, 3> at{c.ra, c.dec, c.mag};
  if (c.gaia && (missing_value(fields[c.ra]) || missing_value(fields[c.dec]))) {
    ++stats.no_position;
    return std::nullopt;
  }
  if (c.gaia && missing_value(fields[c.mag])) {
    ++stats.no_magnitude;
    return std::nullopt;
  }
  std::array<double, 3> v{};
  for (size_t k = 0; k < 3; ++k) {
    auto value = parse_double(fields[at[k]]);
    if (!value)
      return std::unexpected(fmt("{} \"{}\" is not a finite number", c.names[k], fields[at[k]]));
    v[k] = *value;
  }
  if (v[1] < -90.0 || v[1] > 90.0)
    return std::unexpected(fmt("{} {} outside -90..90", c.names[1], v[1]));
  CatalogStar star{wrap_degrees_below_360(v[0]), v[1], static_cast<float>(v[2])};
  if (c.pmra)
    if (auto moved = move_to_epoch(star, fields, c, epoch, stats); !moved)
      return std::unexpected(moved.error());
  return star;
}

// Reads up to the header, the first line that is neither empty nor a comment,
// and leaves it in `line`; false when there is none.
bool find_header(LineReader& in, std::string_view& line) {
  while (in.next(line))
    if (!trim(line).empty() && trim(line).front() != '#') return true;
  return false;
}

std::expected<ReadStats, std::string> read_text_catalog(const std::string& path,
                                                        const ReadOptions& options,
                                                        const StarSink& sink) {
  auto opened = LineReader::open(path);
  if (!opened) return std::unexpected(fmt("{}: cannot open ({})", path, opened.error()));
  LineReader& in = *opened;
  auto read_error = [&] {
    return std::unexpected(fmt("{}: line {}: {}", path, in.line_number() + 1, in.error()));
  };
  std::string_view line;
  const bool have_header = find_header(in, line);
  if (!in.error().empty()) return read_error();
  if (!have_header) return std::unexpected(fmt("{}: empty file, expected a header row", path));
  auto columns = text_columns(line, path, in.line_number());
  if (!columns) return std::unexpected(columns.error());

  ReadStats stats;
  StarFilter filter(options, sink);
  std::vector<std::string_view> fields;
  while (in.next(line)) {
    // The reader runs ahead of the parser: the file is read before the last rows are parsed.
    if ((in.line_number() & 0xFFFF) == 0 && options.progress)
      options.progress(std::min(in.fraction(), 0.999));
    if (trim(line).empty()) continue;
    split_csv(line, fields);
    auto star = row_star(fields, *columns, options.epoch, stats);
    if (!star) return std::unexpected(fmt("{}: line {}: {}", path, in.line_number(), star.error()));
    if (*star) filter.offer(**star);
  }
  if (!in.error().empty()) return read_error();
  filter.flush();
  stats.kept = filter.kept();
  if (options.progress) options.progress(1.0);
  return stats;
}

std::string lower_extension(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  std::ranges::transform(ext, ext.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

}  // namespace

CatalogStar propagate(const CatalogStar& star, double pmra_mas_yr, double pmdec_mas_yr,
                      double years) {
  const double ra = star.ra_deg / kRadToDeg, dec = star.dec_deg / kRadToDeg;
  const double sa = std::sin(ra), ca = std::cos(ra), sd = std::sin(dec), cd = std::cos(dec);
  constexpr double kMasToRad = 1.0 / (3600e3 * kRadToDeg);
  const double east = pmra_mas_yr * years * kMasToRad, north = pmdec_mas_yr * years * kMasToRad;
  // Step along the tangent plane's east and north directions, then back onto the sphere.
  const double x = cd * ca - east * sa - north * sd * ca;
  const double y = cd * sa + east * ca - north * sd * sa;
  const double z = sd + north * cd;
  const double norm = std::sqrt(x * x + y * y + z * z);
  return from_vector(x / norm, y / norm, z / norm, star.mag);
}

std::expected<ReadStats, std::string> read_catalog(const std::string& path,
                                                   const ReadOptions& options,
                                                   const StarSink& sink) {
  const std::string ext = lower_extension(path);
  const bool fits = ext == ".fits" || ext == ".fit" || ext == ".fts";
  if (!fits && ext != ".dat") return read_text_catalog(path, options, sink);
  auto stars = fits ? read_tycho2_fits(path) : read_kstars_dat(path);
  if (!stars) return std::unexpected(stars.error());
  ReadStats stats;
  stats.rows = stars->size();
  StarFilter filter(options, sink);
  for (const CatalogStar& s : *stars) filter.offer(s);
  filter.flush();
  stats.kept = filter.kept();
  if (options.progress) options.progress(1.0);
  return stats;
}

std::expected<std::vector<CatalogStar>, std::string> read_catalog(const std::string& path) {
  std::vector<CatalogStar> all;
  auto read = read_catalog(path, ReadOptions{}, [&](std::span<const CatalogStar> batch) {
    all.insert(all.end(), batch.begin(), batch.end());
  });
  if (!read) return std::unexpected(read.error());
  return all;
}

std::expected<std::vector<CatalogStar>, std::string> read_csv_catalog(const std::string& path) {
  std::vector<CatalogStar> all;
  auto read = read_text_catalog(path, ReadOptions{}, [&](std::span<const CatalogStar> batch) {
    all.insert(all.end(), batch.begin(), batch.end());
  });
  if (!read) return std::unexpected(read.error());
  return all;
}

namespace {

// Brightest first; position breaks ties so the result never depends on input order.
constexpr auto brighter = [](const CatalogStar& a, const CatalogStar& b) {
  if (auto c = std::strong_order(a.mag, b.mag); c != 0) return c < 0;
  if (auto c = std::strong_order(a.ra_deg, b.ra_deg); c != 0) return c < 0;
  return std::strong_order(a.dec_deg, b.dec_deg) < 0;
};

// Two halves sorted at the same time, then merged. Stars that compare equal
// are equal in every field, so this is the order a stable sort gives.
void sort_brightest_first(std::vector<CatalogStar>& stars) {
  const auto middle = stars.begin() + static_cast<ptrdiff_t>(stars.size() / 2);
  std::jthread second([&] { std::sort(middle, stars.end(), brighter); });
  std::sort(stars.begin(), middle, brighter);
  second.join();
  std::inplace_merge(stars.begin(), middle, stars.end(), brighter);
}

// The depth of the merge cells: cells at least four radii wide, so that a
// star's partners lie in its own cell or one of its eight neighbours.
int merge_depth(double radius_arcsec) {
  constexpr double kDepth0CellArcsec = 58.6 * 3600.0;
  int depth = 0;
  while (depth < 29 && kDepth0CellArcsec / std::ldexp(1.0, depth + 1) >= 4.0 * radius_arcsec)
    ++depth;
  return depth;
}

Vec3 direction_of(const CatalogStar& star) {
  return unit_vector(star.ra_deg / kRadToDeg, star.dec_deg / kRadToDeg);
}

// A close pair as star indices: (fainter, brighter).
using ClosePair = std::pair<uint32_t, uint32_t>;

// The close pairs of a catalogue sorted brightest first.
//
// A star's partners are the stars within the radius that lie in its cell or
// one of the eight around it. They are looked for block by block: blocks
// are cells two levels coarser, so that one search of the eight blocks
// around serves the dozen stars a dense catalogue has in a block, and the
// entries carry a rough direction, so that the stars of a block are
// compared where they lie in memory. The few pairs that come close are then
// checked exactly, cells included.
class PairFinder {
 public:
  PairFinder(const std::vector<CatalogStar>& stars, double radius_arcsec, float mag_tolerance)
      : stars_(stars),
        mag_tolerance_(mag_tolerance),
        grid_(merge_depth(radius_arcsec), NEST),
        blocks_(std::max(0, grid_.Order() - 2), NEST) {
    const double chord = 2.0 * std::sin(radius_arcsec / 3600.0 / kRadToDeg / 2.0);
    chord2_ = chord * chord;
    // Rough directions are good to 1e-7; the screen lets through anything
    // within twice that of the radius.
    const double screen = chord + 4e-7;
    screen2_ = static_cast<float>(screen * screen);
    index_blocks();
  }

  // Every close pair, each as seen from the brighter star; two halves of the
  // blocks at the same time.
  std::vector<ClosePair> find() const {
    std::vector<ClosePair> pairs, tail;
    {
      size_t half = by_block_.size() / 2;
      while (half > 0 && half < by_block_.size() &&
             by_block_[half].block == by_block_[half - 1].block)
        ++half;
      std::jthread second([&] { find_in(half, by_block_.size(), tail); });
      find_in(0, half, pairs);
    }
    pairs.insert(pairs.end(), tail.begin(), tail.end());
    return pairs;
  }

 private:
  struct Entry {
    int64_t block;
    uint32_t rank;
    std::array<float, 3> dir;
  };
  using Range = std::pair<size_t, size_t>;  // entries [first, second)

  // Every star's entry, sorted by block and, within a block, by rank.
  void index_blocks() {
    by_block_.resize(stars_.size());
    {
      auto fill = [&](size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
          const auto d = direction_of(stars_[i]);
          by_block_[i] = {
              blocks_.vec2pix(vec3(d[0], d[1], d[2])),
              static_cast<uint32_t>(i),
              {static_cast<float>(d[0]), static_cast<float>(d[1]), static_cast<float>(d[2])}};
        }
      };
      std::jthread second(fill, stars_.size() / 2, stars_.size());
      fill(0, stars_.size() / 2);
    }
    std::ranges::sort(by_block_, [](const Entry& a, const Entry& b) {
      return a.block != b.block ? a.block < b.block : a.rank < b.rank;
    });
  }

  // The first entry of `block`, searched outwards from entry `from`: blocks
  // around one mostly lie close by in the nested order.
  size_t first_of(int64_t block, size_t from) const {
    auto before = [&](size_t k) { return by_block_[k].block < block; };
    size_t lo = 0, hi = by_block_.size();
    if (before(from)) {
      for (size_t step = 1; from + step < by_block_.size(); step *= 2) {
        if (!before(from + step)) {
          hi = from + step;
          break;
        }
        lo = from + step;
      }
    } else {
      for (size_t step = 1; step <= from; step *= 2) {
        if (before(from - step)) {
          lo = from - step;
          break;
        }
        hi = from - step;
      }
    }
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (before(mid))
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  }

  // The entries of the block that fills `own` and of the non-empty blocks
  // around it; returns how many ranges it wrote.
  size_t ranges_around(int64_t block, Range own, std::array<Range, 9>& ranges) const {
    fix_arr<int64_t, 8> around;
    blocks_.neighbors(block, around);
    size_t n_ranges = 0;
    ranges[n_ranges++] = own;
    for (size_t n = 0; n < 8; ++n) {
      if (around[n] < 0) continue;
      const size_t lo = first_of(around[n], own.first);
      size_t hi = lo;
      while (hi < by_block_.size() && by_block_[hi].block == around[n]) ++hi;
      if (hi > lo) ranges[n_ranges++] = {lo, hi};
    }
    return n_ranges;
  }

  // The exact test of a pair that passed the screen: magnitudes within the
  // tolerance, directions within the radius, and cells the same or adjacent.
  bool close_pair(uint32_t i, uint32_t j) const {
    if (!(std::fabs(stars_[j].mag - stars_[i].mag) <= mag_tolerance_)) return false;
    const auto di = direction_of(stars_[i]), dj = direction_of(stars_[j]);
    const double ex = di[0] - dj[0], ey = di[1] - dj[1], ez = di[2] - dj[2];
    if (!(ex * ex + ey * ey + ez * ez <= chord2_)) return false;
    const int64_t ci = grid_.vec2pix(vec3(di[0], di[1], di[2]));
    const int64_t cj = grid_.vec2pix(vec3(dj[0], dj[1], dj[2]));
    bool near = ci == cj;
    fix_arr<int64_t, 8> next_to;
    grid_.neighbors(ci, next_to);
    for (size_t n = 0; n < 8 && !near; ++n) near = next_to[n] == cj;
    return near;
  }

  // The close pairs of the stars of entries [first, last), which start a block.
  void find_in(size_t first, size_t last, std::vector<ClosePair>& out) const {
    std::array<Range, 9> ranges{};
    for (size_t a = first; a < last;) {
      const int64_t block = by_block_[a].block;
      size_t b = a;
      while (b < last && by_block_[b].block == block) ++b;
      const size_t n_ranges = ranges_around(block, {a, b}, ranges);
      for (size_t k = a; k < b; ++k) {
        const Entry& e = by_block_[k];
        for (size_t r = 0; r < n_ranges; ++r)
          for (size_t m = ranges[r].first; m < ranges[r].second; ++m) {
            const Entry& f = by_block_[m];
            if (f.rank <= e.rank) continue;
            const float dx = e.dir[0] - f.dir[0], dy = e.dir[1] - f.dir[1],
                        dz = e.dir[2] - f.dir[2];
            if (dx * dx + dy * dy + dz * dz > screen2_) continue;
            if (close_pair(e.rank, f.rank)) out.push_back({f.rank, e.rank});
          }
      }
      a = b;
    }
  }

  const std::vector<CatalogStar>& stars_;
  float mag_tolerance_;
  T_Healpix_Base<int64_t> grid_;    // cells at least four radii wide
  T_Healpix_Base<int64_t> blocks_;  // cells two levels coarser
  double chord2_ = 0;
  float screen2_ = 0;
  std::vector<Entry> by_block_;
};

// The brightest star of a group stays and takes its close partners with it;
// a star that has gone takes nobody. In order of the fainter star, every
// brighter partner's fate is settled before it is asked.
void drop_partners(std::vector<CatalogStar>& stars, std::vector<ClosePair> pairs) {
  std::ranges::sort(pairs);
  std::vector<uint8_t> gone(stars.size(), 0);
  for (const auto& [j, i] : pairs)
    if (!gone[i]) gone[j] = 1;
  size_t kept = 0;
  for (size_t i = 0; i < stars.size(); ++i)
    if (!gone[i]) stars[kept++] = stars[i];
  stars.resize(kept);
}

}  // namespace

std::vector<CatalogStar> merge_catalogs(std::vector<CatalogStar> stars, double radius_arcsec,
                                        float mag_tolerance) {
  sort_brightest_first(stars);
  if (!(radius_arcsec > 0) || stars.size() < 2) return stars;
  std::vector<ClosePair> pairs = PairFinder(stars, radius_arcsec, mag_tolerance).find();
  drop_partners(stars, std::move(pairs));
  return stars;
}

std::string default_cache_dir() {
  namespace fs = std::filesystem;
  if (const char* env = std::getenv("KESTRUNE_CACHE_DIR"); env && *env) return env;
  std::error_code ec;
  fs::path dir = fs::canonical(cli::platform::executable_path().value_or(""), ec).parent_path();
  for (int i = 0; i < 6 && !dir.empty(); ++i, dir = dir.parent_path()) {
    if (fs::is_directory(dir / "cache" / "catalogues")) return (dir / "cache").string();
    if (dir == dir.parent_path()) break;
  }
  return "cache";
}

std::vector<std::string> default_catalog_paths(const std::string& cache_dir) {
  namespace fs = std::filesystem;
  fs::path dir(cache_dir);
  if (fs::is_directory(dir / "catalogues")) dir /= "catalogues";
  return {(dir / "index-tycho2-07.littleendian.fits").string(), (dir / "stars.dat").string()};
}

}  // namespace kestrune::tools
