// Catalogue readers: decoding of the real files, fixtures written by cfitsio
// and by hand-made text, damaged inputs, and the duplicate merge.
#include "tools/catalog.hpp"

#include <fitsio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "core/wcs.hpp"
#include "tests/support/process.hpp"

namespace kestrune::tools {
namespace {

namespace fs = std::filesystem;

// Builds a fresh directory for the running test under the build tree, named after the test. It
// wipes the directory first so files from an earlier run cannot satisfy or spoil an assertion.
// Calling it twice in one test empties the first result.
fs::path scratch_dir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  fs::path dir = fs::path(KESTRUNE_BINARY_DIR) / "test_scratch" / "catalog" / info->name();
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void write_text(const fs::path& path, const std::string& text) {
  // Binary mode writes "\r\n" and "\n" exactly as given, which the CSV test needs for its mixed
  // line endings.
  std::ofstream(path, std::ios::binary) << text;
}

// Converts both stars to unit vectors and turns the angle between them into arc seconds. Dividing
// degrees by kRadToDeg gives radians, and multiplying by it gives degrees back, so the code uses
// it as degrees per radian.
double separation_arcsec(const CatalogStar& a, const CatalogStar& b) {
  auto v = [](const CatalogStar& s) {
    return unit_vector(s.ra_deg / kRadToDeg, s.dec_deg / kRadToDeg);
  };
  return angle_between(v(a), v(b)) * kRadToDeg * 3600.0;
}

// A star table in the packed layout, written by cfitsio: MAG_VT first, then
// the range and the quantised directions, so that truncating the file cuts
// into the last table.
struct PackedStar {
  // Unit direction vector; write_packed_table quantises each component against the box from -1 to
  // 1.
  std::array<double, 3> v;
  // Stored as a 4-byte float in MAG_VT and expected back bit for bit.
  float mag;
};

// Writes an empty primary image, then four one-column binary tables in this order: quads, MAG_VT,
// kdtree_range_stars, kdtree_data_stars. Every cfitsio call shares `status`. By cfitsio's
// convention, a call whose incoming status is nonzero does nothing, so one check at the end covers
// them all.
void write_packed_table(const fs::path& path, const std::vector<PackedStar>& stars, double scale) {
  int status = 0;
  fitsfile* f = nullptr;
  // fits_create_file refuses to overwrite an existing file, so any earlier fixture is removed
  // first.
  fs::remove(path);
  // ASSERT_ in a void helper returns only from the helper, and the calling test goes on.
  ASSERT_EQ(fits_create_file(&f, path.c_str(), &status), 0);
  ASSERT_EQ(fits_create_img(f, 8, 0, nullptr, &status), 0);
  // Creates a table with zero rows and one column; writing bytes past the end extends the rows.
  // The const_cast is there because cfitsio takes non-const char arrays.
  auto table = [&](const char* name, const char* form) {
    char* ttype[] = {const_cast<char*>(name)};
    char* tform[] = {const_cast<char*>(form)};
    fits_create_tbl(f, BINARY_TBL, 0, 1, ttype, tform, nullptr, nullptr, &status);
  };
  // An unrelated table first, which the reader must pass over.
  table("quads", "4A");
  std::array<unsigned char, 4> junk{1, 2, 3, 4};
  // Four bytes fill exactly one row of the 4A column.
  fits_write_tblbytes(f, 1, 1, 4, junk.data(), &status);

  table("MAG_VT", "1E");
  std::vector<float> mags;
  for (auto& s : stars) mags.push_back(s.mag);
  fits_write_col(f, TFLOAT, 1, 1, 1, static_cast<long>(mags.size()), mags.data(), &status);

  // Lower corner of the quantisation box; each component of a unit vector lies in [-1, 1], so the
  // upper corner is 1 on each axis.
  const std::array<double, 3> lo{-1.0, -1.0, -1.0};
  table("kdtree_range_stars", "8A");
  // Range layout: the three lower bounds, the three upper bounds, then the scale. That is 7
  // doubles, or 56 bytes, spread over seven rows of the 8-byte character column.
  std::array<double, 7> range{lo[0], lo[1], lo[2], 1.0, 1.0, 1.0, scale};
  std::array<unsigned char, 56> range_bytes;
  // A raw copy keeps host byte order, unlike FITS numeric columns, so the doubles land in the file
  // as little-endian bytes only on a little-endian host.
  std::memcpy(range_bytes.data(), range.data(), 56);  // little-endian host
  fits_write_tblbytes(f, 1, 1, 56, range_bytes.data(), &status);

  table("kdtree_data_stars", "12A");
  // 12 bytes per star: three 4-byte quantised components, x, y, z in that order.
  std::vector<unsigned char> data(stars.size() * 12);
  for (size_t i = 0; i < stars.size(); ++i)
    for (int a = 0; a < 3; ++a) {
      // Quantised value = round((component + 1) * scale). With scale 2e9, a component of 1 gives
      // 4e9 and 0 gives 2e9. The top value must fit in uint32, so scale must stay below about
      // 2.147e9; larger values wrap on the cast.
      const auto q = static_cast<uint32_t>(std::llround((stars[i].v[a] - lo[a]) * scale));
      std::memcpy(data.data() + 12 * i + 4 * a, &q, 4);
    }
  fits_write_tblbytes(f, 1, 1, static_cast<LONGLONG>(data.size()), data.data(), &status);
  // Closing flushes the buffers; the status check after it covers every call above.
  fits_close_file(f, &status);
  ASSERT_EQ(status, 0);
}

// Normalised Gaussian triples give directions spread uniformly over the sphere. Magnitudes are
// uniform in [2, 12). The fixed seed makes every run produce the same stars.
std::vector<PackedStar> random_packed_stars(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g;
  std::uniform_real_distribution<float> m(2.0f, 12.0f);
  std::vector<PackedStar> stars;
  for (size_t i = 0; i < n; ++i) {
    std::array<double, 3> v{g(rng), g(rng), g(rng)};
    const double len = std::hypot(v[0], v[1], v[2]);
    for (double& c : v) c /= len;
    stars.push_back({v, m(rng)});
  }
  return stars;
}

TEST(Tycho2Table, DecodesDirectionsAndMagnitudesOfACfitsioFixture) {
  const fs::path path = scratch_dir() / "stars.fits";
  auto stars = random_packed_stars(3000, 7);
  // Three rows with known directions get exact coordinate checks below; magnitude -0.5 checks that
  // a negative value passes through.
  stars[0] = {{0, 0, 1}, -0.5f};   // north pole
  stars[1] = {{1, 0, 0}, 11.25f};  // RA 0, Dec 0
  stars[2] = {{0, -1, 0}, 3.0f};   // RA 270
  const double scale = 2e9;        // quantum 5e-10 of the unit vector: 0.0001"
  write_packed_table(path, stars, scale);

  // The reader must pass over the quads table and pair row i of MAG_VT with row i of the
  // directions.
  auto read = read_tycho2_fits(path.string());
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), stars.size());
  for (size_t i = 0; i < stars.size(); ++i) {
    const auto& v = stars[i].v;
    // Expected RA from atan2 folded into [0, 360); expected Dec from asin of z.
    double ra = std::atan2(v[1], v[0]) * kRadToDeg;
    if (ra < 0) ra += 360.0;
    const CatalogStar want{ra, std::asin(v[2]) * kRadToDeg, stars[i].mag};
    // 0.01 arcsec leaves a factor of a hundred over the quantisation step.
    ASSERT_LT(separation_arcsec((*read)[i], want), 0.01) << "row " << i + 1;
    ASSERT_EQ((*read)[i].mag, stars[i].mag) << "row " << i + 1;
  }
  // RA has no meaning at the pole, so only Dec is checked for the first row.
  EXPECT_NEAR((*read)[0].dec_deg, 90.0, 1e-6);
  EXPECT_NEAR((*read)[1].ra_deg, 0.0, 1e-6);
  EXPECT_NEAR((*read)[2].ra_deg, 270.0, 1e-6);
}

TEST(Tycho2Table, RealFileAgreesWithTheBrightStarTable) {
  const auto paths = default_catalog_paths(KESTRUNE_CACHE_DIR);
  // Runs only when both real catalogues are present in the cache.
  if (!fs::exists(paths[0]) || !fs::exists(paths[1])) GTEST_SKIP() << "catalogues not fetched";
  auto tycho = read_tycho2_fits(paths[0]);
  ASSERT_TRUE(tycho) << tycho.error();
  // The exact row count catches dropped or duplicated rows in the real file.
  EXPECT_EQ(tycho->size(), 1'871'011u);
  auto bright = read_kstars_dat(paths[1]);
  ASSERT_TRUE(bright) << bright.error();

  // Every 500th bright star of magnitude 7 to 8 has a Tycho partner within a
  // few arc seconds and about a magnitude: this pins the decoding of the
  // packed directions (axis order, offsets, endianness) to an independent table.
  std::vector<CatalogStar> sample;
  // Takes every 500th bright-table entry and keeps only magnitudes 7 to 8 inclusive.
  for (size_t i = 0; i < bright->size(); i += 500)
    if ((*bright)[i].mag >= 7.0f && (*bright)[i].mag <= 8.0f) sample.push_back((*bright)[i]);
  // At least 41 samples, so the 80 % bound below rests on more than a handful of stars.
  ASSERT_GT(sample.size(), 40u);
  size_t found = 0;
  for (const auto& s : sample) {
    // cos(Dec) turns an RA difference into sky distance for the box prefilter. Holding it at 1e-3
    // or above keeps the window at 10 degrees of RA or less near the poles.
    const double cos_dec = std::max(std::cos(s.dec_deg / kRadToDeg), 1e-3);
    for (const auto& t : *tycho) {
      // A 0.01 degree (36 arcsec) box in Dec and in scaled RA is a cheap prefilter for the full
      // scan of the Tycho table.
      if (std::fabs(t.dec_deg - s.dec_deg) > 0.01) continue;
      double dra = std::fabs(t.ra_deg - s.ra_deg);
      // Takes the shorter way round, so RA 359.99 and 0.01 differ by 0.02, not 359.98.
      dra = std::min(dra, 360.0 - dra);
      if (dra * cos_dec > 0.01) continue;
      // The 5 arcsec match sits well inside the 36 arcsec box. The first partner found ends the
      // search for that sample.
      if (separation_arcsec(s, t) < 5.0 && std::fabs(s.mag - t.mag) < 1.0) {
        ++found;
        break;
      }
    }
  }
  // The Tycho table is thinned in crowded fields, so a few partners are missing.
  EXPECT_GE(found * 10, sample.size() * 8) << found << " of " << sample.size();
  // Every decoded star must have RA in [0, 360), Dec in [-90, 90] and a plausible magnitude.
  for (const auto& t : *tycho) {
    ASSERT_TRUE(t.ra_deg >= 0 && t.ra_deg < 360 && t.dec_deg >= -90 && t.dec_deg <= 90);
    ASSERT_TRUE(t.mag > -2 && t.mag < 17) << t.mag;
  }
}

TEST(BrightStarTable, ReadsTheRealFile) {
  const auto path = default_catalog_paths(KESTRUNE_CACHE_DIR)[1];
  if (!fs::exists(path)) GTEST_SKIP() << "catalogues not fetched";
  auto stars = read_kstars_dat(path);
  ASSERT_TRUE(stars) << stars.error();
  EXPECT_GT(stars->size(), 120'000u);
  // The first entry is Sirius: 06 45 08.92, -16 42 58.0, magnitude -1.44.
  const auto& first = stars->front();
  // Sexagesimal hours to degrees at 15 degrees per hour: 6h45m08.92s is about 6.75248 h, or
  // 101.287 degrees.
  EXPECT_NEAR(first.ra_deg, (6 + 45 / 60.0 + 8.92 / 3600.0) * 15.0, 1e-9);
  EXPECT_NEAR(first.dec_deg, -(16 + 42 / 60.0 + 58.0 / 3600.0), 1e-9);
  EXPECT_FLOAT_EQ(first.mag, -1.44f);
}

// The comment line and the blank line are skipped, so the three data lines give three stars. The
// third has no trailing ", name" part.
TEST(BrightStarTable, ParsesFixedColumnsAndSkipsComments) {
  const fs::path path = scratch_dir() / "stars.dat";
  write_text(path,
             "# comment line\n"
             "\n"
             "000000.00 +000000.0 -000546.0-001223.100379.2 05.0000.01A0 1            , a\n"
             "235959.99 -895959.9 +000020.0+000023.700010.4 -0.6200.16F0 0            , b\n"
             "120000.00 +300000.0 +000020.0+000023.700010.4 12.5000.16F0 0\n");
  auto stars = read_kstars_dat(path.string());
  ASSERT_TRUE(stars) << stars.error();
  ASSERT_EQ(stars->size(), 3u);
  EXPECT_DOUBLE_EQ((*stars)[0].ra_deg, 0.0);
  EXPECT_DOUBLE_EQ((*stars)[0].dec_deg, 0.0);
  EXPECT_FLOAT_EQ((*stars)[0].mag, 5.0f);
  // One second of time is 1/240 degree, so 23h59m59.99s lies 0.01/240 degree short of 360.
  EXPECT_NEAR((*stars)[1].ra_deg, 360.0 - 0.01 / 240.0, 1e-9);
  // -89 59 59.9 is 0.1 arcsec short of the south pole.
  EXPECT_NEAR((*stars)[1].dec_deg, -(90.0 - 0.1 / 3600.0), 1e-9);
  EXPECT_FLOAT_EQ((*stars)[1].mag, -0.62f);
  EXPECT_DOUBLE_EQ((*stars)[2].ra_deg, 180.0);
  EXPECT_DOUBLE_EQ((*stars)[2].dec_deg, 30.0);
}

// Columns are found by header name in any order, with spaces around names ignored. The test also
// covers CRLF line ends, a blank row, a leading '+', RA -10 folded to 350, and RA 360 folded to 0.
TEST(CsvCatalog, ReadsColumnsByHeaderName) {
  const fs::path path = scratch_dir() / "gaia.csv";
  write_text(path,
             "source_id, mag ,dec_deg,ra_deg\r\n"
             "1,10.5,-30.25,350.5\r\n"
             "\n"
             "2,+3,89.9,-10\n"
             "3,7,0,360\n");
  auto stars = read_csv_catalog(path.string());
  ASSERT_TRUE(stars) << stars.error();
  ASSERT_EQ(stars->size(), 3u);
  EXPECT_DOUBLE_EQ((*stars)[0].ra_deg, 350.5);
  EXPECT_DOUBLE_EQ((*stars)[0].dec_deg, -30.25);
  EXPECT_FLOAT_EQ((*stars)[0].mag, 10.5f);
  EXPECT_DOUBLE_EQ((*stars)[1].ra_deg, 350.0);
  EXPECT_FLOAT_EQ((*stars)[1].mag, 3.0f);
  EXPECT_DOUBLE_EQ((*stars)[2].ra_deg, 0.0);
  // read_catalog, given only the path, yields the same three rows.
  auto by_name = read_catalog(path.string());
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->size(), 3u);
}

TEST(CatalogReaders, RejectDamagedFilesNamingFileAndLine) {
  const fs::path dir = scratch_dir();
  struct Case {
    const char* name;
    std::string text;
    std::string where;  // expected in the message besides the path
  };
  const std::string header = "ra_deg,dec_deg,mag\n";
  const std::string good_dat = "000000.00 +000000.0 -000546.0-001223.100379.2 05.0000.01A0 1\n";
  const std::vector<Case> cases = {
      {"bad_number.csv", header + "1,2,3\n10,20,abc\n", "line 3"},
      {"short_row.csv", header + "1,2,3\n4,5\n", "line 3"},
      {"long_row.csv", header + "1,2,3,4\n", "line 2"},
      {"dec_range.csv", header + "1,2,3\n\n1,95,3\n", "line 4"},
      {"nan.csv", header + "nan,2,3\n", "line 2"},
      {"no_mag.csv", "ra_deg,dec_deg,vmag\n1,2,3\n", "line 1"},
      {"empty.csv", "", "header"},
      {"short_line.dat", "# c\n" + good_dat + "000000.00 +000000.0\n", "line 3"},
      {"bad_minutes.dat",
       good_dat + "006100.00 +000000.0 -000546.0-001223.100379.2 05.0000.01A0 1\n", "line 2"},
      {"bad_sign.dat",
       good_dat + good_dat + "000000.00 x000000.0 -000546.0-001223.100379.2 05.0000.01A0 1\n",
       "line 3"},
      {"bad_mag.dat", "000000.00 +000000.0 -000546.0-001223.100379.2 0x.0000.01A0 1\n", "line 1"},
  };
  // Each case writes its own file, so one message cannot match another case's path.
  for (const auto& c : cases) {
    const fs::path path = dir / c.name;
    write_text(path, c.text);
    auto read = read_catalog(path.string());
    ASSERT_FALSE(read) << c.name;
    EXPECT_NE(read.error().find(path.string()), std::string::npos) << read.error();
    EXPECT_NE(read.error().find(c.where), std::string::npos) << read.error();
  }
  // A missing file is refused too, and its name appears in the message.
  auto missing = read_catalog((dir / "absent.csv").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("absent.csv"), std::string::npos);
}

// gzip-compresses `path` with the gzip program (an independent writer) into path + ".gz".
fs::path gzip_copy(const fs::path& path) {
  const fs::path out = path.string() + ".gz";
  const std::string command = "gzip -c -6 '" + path.string() + "' > '" + out.string() + "'";
  // EXPECT rather than ASSERT because the helper returns a value; a failure is recorded and the
  // path is still returned.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return out;
}

std::vector<CatalogStar> read_all(const std::string& path, const ReadOptions& options,
                                  ReadStats* stats = nullptr) {
  std::vector<CatalogStar> out;
  // The callback appends each batch, so the result holds the kept stars in the order the reader
  // delivers them.
  auto read = read_catalog(path, options, [&](std::span<const CatalogStar> batch) {
    out.insert(out.end(), batch.begin(), batch.end());
  });
  EXPECT_TRUE(read) << read.error();
  // On success the result carries the ReadStats; stats are copied only then.
  if (read && stats) *stats = *read;
  return out;
}

// A Gaia archive export as it comes: extra columns, empty fields for missing
// values, positions at 2016.0 with proper motions in mas/yr.
const std::string kGaiaExport =
    "source_id,ra,dec,parallax,phot_g_mean_mag,pmra,pmdec,ref_epoch\n"
    "4295806720,44.99561,0.00432,1.2,12.5,100.0,-50.0,2016.0\n"  // moves
    "4295806721,45.5,1.25,,13.0,,,2016.0\n"                      // no proper motion: stays
    "4295806722,,1.0,,14.0,1.0,1.0,2016.0\n"                     // no ra: skipped
    "4295806723,45.2,0.5,,,1.0,1.0,2016.0\n"                     // no magnitude: skipped
    "4295806724,46.0,-1.0,,16.5,0,0,2016.0\n"                    // fainter than the limit below
    "4295806725,120.0,30.0,,10.0,0,0,2016.0\n"                   // far outside the region below
    "4295806726,45.1,89.99,,11.0,1000.0,0.0,2016.0\n";           // 36" from the pole, moving east

TEST(GaiaExport, ReadsMovesAndSkipsAsTheArchiveWritesIt) {
  const fs::path dir = scratch_dir();
  const fs::path plain = dir / "export.csv";
  write_text(plain, kGaiaExport);
  const fs::path packed = gzip_copy(plain);

  // Default options move positions to epoch 2000, 16 years before the export's 2016.0.
  ReadOptions options;  // epoch 2000: back by 16 years
  ReadStats stats;
  const auto stars = read_all(plain.string(), options, &stats);
  // Of 7 rows, one lacks ra and one lacks a magnitude. Two have nonzero proper motion, and the
  // five rows left are kept, since no filter is set yet.
  EXPECT_EQ(stats.rows, 7u);
  EXPECT_EQ(stats.no_position, 1u);
  EXPECT_EQ(stats.no_magnitude, 1u);
  EXPECT_EQ(stats.moved, 2u);
  EXPECT_EQ(stats.kept, 5u);
  ASSERT_EQ(stars.size(), 5u);
  // First order in the proper motion is exact to microarcseconds here.
  const double cos_dec = std::cos(0.00432 / kRadToDeg);
  // pmra 100 mas/yr over 16 years back is 1.6 arcsec west on the sky, so RA drops by
  // 1.6"/cos(Dec). pmdec -50 mas/yr back raises Dec by 0.8".
  EXPECT_NEAR(stars[0].ra_deg, 44.99561 - 16 * 0.1 / 3600 / cos_dec, 1e-9);
  EXPECT_NEAR(stars[0].dec_deg, 0.00432 + 16 * 0.05 / 3600, 1e-9);
  EXPECT_FLOAT_EQ(stars[0].mag, 12.5f);
  // With empty motion fields the position comes back unchanged to the last bit.
  EXPECT_EQ(stars[1].ra_deg, 45.5);
  EXPECT_EQ(stars[1].dec_deg, 1.25);
  // Near the pole: 16 arcsec along a great circle square to the meridian, back
  // in time to the west, so 39.4 arcsec (sqrt(36^2 + 16^2)) from the pole.
  const CatalogStar before{45.1, 89.99, 11};
  // 1000 mas/yr for 16 years is 16 arcsec along the sky.
  EXPECT_NEAR(separation_arcsec(stars[4], before), 16.0, 1e-6);
  EXPECT_NEAR((90.0 - stars[4].dec_deg) * 3600, std::hypot(36.0, 16.0), 1e-6);
  // The star swings west about the pole by atan2(16, 36), about 23.96 degrees of RA.
  EXPECT_NEAR(stars[4].ra_deg, 45.1 - std::atan2(16.0, 36.0) * kRadToDeg, 1e-6);

  // The same file gzip-compressed reads the same; the epoch of the export itself moves nothing.
  const auto unpacked = read_all(packed.string(), options);
  // The gzip copy must give identical doubles, not merely close ones.
  ASSERT_EQ(unpacked.size(), stars.size());
  for (size_t i = 0; i < stars.size(); ++i) {
    EXPECT_EQ(unpacked[i].ra_deg, stars[i].ra_deg);
    EXPECT_EQ(unpacked[i].dec_deg, stars[i].dec_deg);
  }
  // Asking for the export's own epoch must move no star and leave RA exactly as written.
  options.epoch = 2016.0;
  const auto as_given = read_all(packed.string(), options, &stats);
  EXPECT_EQ(stats.moved, 0u);
  EXPECT_EQ(as_given[0].ra_deg, 44.99561);

  // Filters apply while reading.
  options.mag_limit = 16.0;
  options.region = SkyRegion{45.0, 0.0, 5.0};
  // Of the five stars kept before, the 16.5 star fails the limit, and the stars at RA 120 and at
  // Dec 89.99 lie outside the region, leaving two.
  const auto filtered = read_all(packed.string(), options, &stats);
  EXPECT_EQ(filtered.size(), 2u);
  EXPECT_EQ(stats.kept, 2u);
}

// Each damaged file must be refused both plain and gzip-compressed, with the path and position in
// the message. A lone pmra column must be reported as lacking pmdec.
TEST(GaiaExport, RefusesDamagedFilesNamingFileAndLine) {
  const fs::path dir = scratch_dir();
  const std::string header = "source_id,ra,dec,phot_g_mean_mag,pmra,pmdec\n";
  struct Case {
    const char* name;
    std::string text;
    std::string where;
  };
  const std::vector<Case> cases = {
      {"bad_number.csv", header + "1,10,20,12,1,1\n2,10,20,x12,1,1\n", "line 3"},
      {"bad_motion.csv", header + "1,10,20,12,fast,1\n", "line 2"},
      {"dec_range.csv", header + "1,10,91,12,1,1\n", "line 2"},
      {"short_row.csv", header + "1,10,20,12,1\n", "line 2"},
      {"one_motion.csv", "source_id,ra,dec,phot_g_mean_mag,pmra\n1,10,20,12,1\n", "pmdec"},
      {"no_magnitude_column.csv", "source_id,ra,dec,bp_mag\n1,10,20,12\n", "phot_g_mean_mag"},
  };
  for (const auto& c : cases) {
    const fs::path path = dir / c.name;
    write_text(path, c.text);
    // The compressed copy is made fresh for each case beside the plain file.
    for (const fs::path& p : {path, gzip_copy(path)}) {
      auto read = read_catalog(p.string(), ReadOptions{}, {});
      ASSERT_FALSE(read) << p;
      EXPECT_NE(read.error().find(p.string()), std::string::npos) << read.error();
      EXPECT_NE(read.error().find(c.where), std::string::npos) << read.error();
    }
  }

  // A download cut short: the stars before the cut must not pass for the whole file.
  std::string rows = header;
  // 20000 rows compress to enough bytes that half the file ends inside the deflate stream, not in
  // its header.
  for (int i = 0; i < 20000; ++i)
    rows += std::to_string(i) + ",10.123456789,20.987654321,12.5,1.5,-2.5\n";
  const fs::path whole = dir / "whole.csv";
  write_text(whole, rows);
  const fs::path packed = gzip_copy(whole);
  // The whole file must read, so the failures below come only from the damage.
  ASSERT_TRUE(read_catalog(packed.string(), ReadOptions{}, {}));
  const fs::path cut = dir / "cut.csv.gz";
  fs::copy_file(packed, cut);
  // Halving the size cuts the stream in the middle of a row; only "line" is checked because the
  // exact row depends on compression.
  fs::resize_file(cut, fs::file_size(packed) / 2);
  auto read = read_catalog(cut.string(), ReadOptions{}, {});
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find("cut.csv.gz: line"), std::string::npos) << read.error();
  // Without its 8-byte trailer every row still decodes whole: only the stream
  // itself can tell that the file is incomplete.
  const fs::path no_trailer = dir / "no_trailer.csv.gz";
  fs::copy_file(packed, no_trailer);
  // The gzip trailer is 8 bytes, a CRC-32 and the input size. Removing exactly those leaves all
  // deflate data intact.
  fs::resize_file(no_trailer, fs::file_size(packed) - 8);
  auto unfinished = read_catalog(no_trailer.string(), ReadOptions{}, {});
  ASSERT_FALSE(unfinished);
  EXPECT_NE(unfinished.error().find("no_trailer.csv.gz: line 20002"), std::string::npos)
      << unfinished.error();
  // Bytes that are not gzip inside a gzip stream.
  std::string bytes = kestrune::testing::read_file(packed);
  // Flips every bit of 64 bytes a third of the way in, where the deflate stream or its check must
  // fail.
  for (size_t i = bytes.size() / 3; i < bytes.size() / 3 + 64; ++i)
    bytes[i] = static_cast<char>(~bytes[i]);
  kestrune::testing::write_file(dir / "garbled.csv.gz", bytes);
  auto garbled = read_catalog((dir / "garbled.csv.gz").string(), ReadOptions{}, {});
  ASSERT_FALSE(garbled);
  EXPECT_NE(garbled.error().find("garbled.csv.gz: line"), std::string::npos) << garbled.error();
}

TEST(Tycho2Table, RejectsTruncatedAndIncompleteFiles) {
  const fs::path dir = scratch_dir();
  const fs::path whole = dir / "whole.fits";
  write_packed_table(whole, random_packed_stars(5000, 3), 1e9);
  const auto size = fs::file_size(whole);

  // Cut inside the direction table (the last one): 5000 rows of 12 bytes.
  const fs::path cut = dir / "cut.fits";
  fs::copy_file(whole, cut);
  // The direction table holds 5000 × 12 = 60000 bytes, padded to 21 FITS blocks of 2880 bytes
  // (60480). Removing 30000 bytes leaves about half its rows.
  fs::resize_file(cut, size - 30000);
  auto read = read_tycho2_fits(cut.string());
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find(cut.string()), std::string::npos) << read.error();
  // The message must name the file and mention a row.
  EXPECT_NE(read.error().find("row"), std::string::npos) << read.error();

  // A FITS file without the star table.
  const fs::path other = dir / "other.fits";
  int status = 0;
  fitsfile* f = nullptr;
  // A FITS file with only an empty primary image; the reader must say that kdtree_data_stars is
  // absent.
  fits_create_file(&f, other.c_str(), &status);
  fits_create_img(f, 8, 0, nullptr, &status);
  fits_close_file(f, &status);
  auto none = read_tycho2_fits(other.string());
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("kdtree_data_stars"), std::string::npos) << none.error();

  // Plain text with a .fits name must be refused with the file name in the message.
  write_text(dir / "text.fits", "not a fits file at all");
  auto text = read_tycho2_fits((dir / "text.fits").string());
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().find("text.fits"), std::string::npos);
}

// Shifts a star by arc seconds north and east on the sky and adds dmag to its magnitude.
CatalogStar offset(const CatalogStar& s, double north_arcsec, double east_arcsec, float dmag) {
  const double dec = s.dec_deg + north_arcsec / 3600.0;
  // East shifts are divided by cos(Dec) to get RA. Near the pole this is large: at Dec 89.9995,
  // 2.5 arcsec east is about 79.6 degrees of RA.
  double ra = s.ra_deg + east_arcsec / 3600.0 / std::cos(s.dec_deg / kRadToDeg);
  // Adding 360 before fmod folds small negative RAs into [0, 360).
  ra = std::fmod(ra + 360.0, 360.0);
  return {ra, dec, s.mag + dmag};
}

TEST(MergeCatalogs, MergesCloseStarsOfSimilarMagnitude) {
  struct Case {
    const char* name;
    CatalogStar base;
    double north, east;
    float dmag;
    bool merged;
  };
  // Thresholds are 3 arcsec and 1 magnitude: 3.2 arcsec or 1.5 mag keeps both stars. Two cases
  // check wrapping at RA 0 and closeness near the pole.
  const std::vector<Case> cases = {
      {"2 arcsec, 0.5 mag", {10, 20, 8}, 2, 0, 0.5f, true},
      {"2.9 arcsec east", {200, -40, 8}, 0, 2.9, 0.2f, true},
      {"3.2 arcsec", {10, 20, 8}, 3.2, 0, 0.1f, false},
      {"1 arcsec, 1.5 mag", {10, 20, 8}, 1, 0, 1.5f, false},
      {"1 arcsec, fainter by 0.9", {10, 20, 8}, 0, 1, -0.9f, true},
      {"across RA 0", {359.9997, 5, 6}, 0, 2.0, 0.1f, true},
      {"near the pole", {45, 89.9995, 6}, 0, 2.5, 0.3f, true},
  };
  for (const auto& c : cases) {
    const CatalogStar other = offset(c.base, c.north, c.east, c.dmag);
    // A star 90 degrees of RA away on the equator must always survive, so the count is 2 when
    // merged and 3 when not.
    const CatalogStar far{std::fmod(c.base.ra_deg + 90, 360.0), 0, 9};
    auto merged = merge_catalogs({far, c.base, other});
    ASSERT_EQ(merged.size(), c.merged ? 2u : 3u) << c.name;
    if (c.merged) {
      // Of the pair, the brighter, with the smaller magnitude, must be the one kept.
      const CatalogStar& brighter = c.dmag >= 0 ? c.base : other;
      EXPECT_TRUE(std::ranges::any_of(merged, [&](const CatalogStar& s) {
        return s.ra_deg == brighter.ra_deg && s.dec_deg == brighter.dec_deg;
      })) << c.name;
    }
  }
}

// Groups and chains of close stars against the rule written out plainly: in
// order of brightness, a star that is still there removes every fainter star
// within 3" and 1 mag; a removed star removes nothing.
TEST(MergeCatalogs, AgreesWithTheGreedyRuleOnChains) {
  // 1500 seeds scattered over a 0.5 by 0.5 degree patch with magnitudes 8 to 14.
  std::mt19937_64 rng(23);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<CatalogStar> stars;
  for (int g = 0; g < 1500; ++g) {
    CatalogStar s{200 + u(rng) * 0.5, 30 + u(rng) * 0.5, static_cast<float>(8 + 6 * u(rng))};
    stars.push_back(s);
    // Chains: each member 1 to 4.5" from the one before, within about a magnitude.
    const int members = static_cast<int>(4 * u(rng));
    for (int m = 0; m < members; ++m) {
      const double r = 1 + 3.5 * u(rng), t = 2 * std::numbers::pi * u(rng);
      // Each step moves 1 to 4.5 arcsec in a random direction and changes the magnitude by up to
      // ±0.8. Chains can link stars more than 3 arcsec apart through a neighbour.
      s = offset(s, r * std::sin(t), r * std::cos(t), static_cast<float>(1.6 * u(rng) - 0.8));
      stars.push_back(s);
    }
  }
  auto sorted = stars;
  // Magnitude, then RA, then Dec fixes the order, and merge_catalogs' output is expected to follow
  // it exactly.
  std::ranges::stable_sort(sorted, [](const CatalogStar& a, const CatalogStar& b) {
    if (a.mag != b.mag) return a.mag < b.mag;
    if (a.ra_deg != b.ra_deg) return a.ra_deg < b.ra_deg;
    return a.dec_deg < b.dec_deg;
  });
  std::vector<uint8_t> gone(sorted.size(), 0);
  // Quadratic reference scan: a surviving star removes each later, fainter star within 3.0 arcsec
  // and 1.0 mag, both bounds inclusive.
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (gone[i]) continue;
    for (size_t j = i + 1; j < sorted.size(); ++j)
      if (separation_arcsec(sorted[i], sorted[j]) <= 3.0 &&
          std::fabs(sorted[i].mag - sorted[j].mag) <= 1.0f)
        gone[j] = 1;
  }
  std::vector<CatalogStar> expected;
  for (size_t i = 0; i < sorted.size(); ++i)
    if (!gone[i]) expected.push_back(sorted[i]);
  // Guards the fixture: at least a tenth of the stars must merge for the comparison to mean
  // anything.
  ASSERT_LT(expected.size(), stars.size() * 9 / 10) << "the fixture has groups to merge";
  const auto merged = merge_catalogs(stars);
  // Same survivors in the same order, compared by position.
  ASSERT_EQ(merged.size(), expected.size());
  for (size_t i = 0; i < merged.size(); ++i) {
    ASSERT_EQ(merged[i].ra_deg, expected[i].ra_deg) << i;
    ASSERT_EQ(merged[i].dec_deg, expected[i].dec_deg) << i;
  }
}

TEST(MergeCatalogs, ResultIsSortedAndIndependentOfInputOrder) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> ra(10, 11), dec(-5, -4);
  std::uniform_real_distribution<float> mag(5, 9);
  std::vector<CatalogStar> stars;
  // 4000 random stars in a one-square-degree patch with magnitudes 5 to 9.
  for (int i = 0; i < 4000; ++i) stars.push_back({ra(rng), dec(rng), mag(rng)});
  // Duplicates of a quarter of them, as a second catalogue would carry them.
  for (int i = 0; i < 1000; ++i)
    stars.push_back(offset(stars[static_cast<size_t>(i)], 0.5, -0.5, 0.2f));
  auto merged = merge_catalogs(stars);
  EXPECT_TRUE(std::ranges::is_sorted(merged, {}, &CatalogStar::mag));
  // No more than the 4000 originals can survive once every copy merges; random stars rarely fall
  // close enough to push the count under 3500.
  EXPECT_LE(merged.size(), 4000u);
  EXPECT_GT(merged.size(), 3500u);
  // The same multiset in another order must give the same survivors in the same order.
  std::ranges::shuffle(stars, rng);
  auto again = merge_catalogs(stars);
  ASSERT_EQ(again.size(), merged.size());
  for (size_t i = 0; i < merged.size(); ++i) {
    ASSERT_EQ(again[i].ra_deg, merged[i].ra_deg);
    ASSERT_EQ(again[i].dec_deg, merged[i].dec_deg);
  }
  // No two survivors within 3" and 1 mag of each other (brute force).
  for (size_t i = 0; i < merged.size(); ++i)
    for (size_t j = i + 1; j < merged.size(); ++j)
      if (std::fabs(merged[i].dec_deg - merged[j].dec_deg) < 0.001 &&
          std::fabs(merged[i].mag - merged[j].mag) <= 1.0f) {
        ASSERT_GT(separation_arcsec(merged[i], merged[j]), 3.0) << i << " " << j;
      }
}

}  // namespace
}  // namespace kestrune::tools
