// Tests of the FITS reader: header cards and their values, the image description and
// its limits, sample conversion against cfitsio, and the data it reports as used.
#include "core/fits.hpp"

#include <fitsio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/image_fixtures.hpp"
#include "tests/support/process.hpp"

namespace kestrune::fits {
namespace {

using testing::FitsKey;
using testing::FitsSpec;
using testing::TempDir;

// Used as stored sample values in the conversion cases and as expected lookup results; a NaN
// result is checked with std::isnan, since NaN never compares equal.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A header typed card by card: each text padded to 80 columns.
std::string cards(std::initializer_list<std::string> texts) {
  // Each text is padded to the next multiple of kCardBytes, the 80-byte card: "END" (3 bytes)
  // becomes (3 + 79) / 80 * 80 = 80 bytes. A text longer than one card would spill into the next
  // card and be padded to 160.
  std::string out;
  for (const auto& t : texts) {
    out += t;
    out.resize((out.size() + kCardBytes - 1) / kCardBytes * kCardBytes, ' ');
  }
  return out;
}

using testing::bytes_of;
using testing::read_bytes;

// The fixed format puts the logical value in column 30; kEnd is padded to a full card by cards().
const std::string kSimple = "SIMPLE  =                    T";
const std::string kEnd = "END";

// Each case gives either the error kind expected or the data offset, which is the header length
// rounded up to a whole 2880-byte block.
TEST(FitsHeader, FirstCardAndTruncation) {
  struct Case {
    const char* name;
    std::string file;
    std::optional<FitsErrorKind> error;
    size_t data_offset = 0;
  };
  std::string filler;
  // SIMPLE plus these 34 cards is 35 cards, or 2800 bytes, so the next card sits in the last slot
  // of the first block. One more card pushes END to offset 2880, which starts a second block and
  // moves the data to 5760.
  for (int i = 0; i < 34; ++i) filler += cards({"COMMENT filler"});
  const Case cases[] = {
      {"79 bytes", cards({kSimple}).substr(0, 79), FitsErrorKind::NotFits},
      {"one space before =", cards({"SIMPLE =                     T", kEnd}),
       FitsErrorKind::NotFits},
      {"SIMPLE = F", cards({"SIMPLE  =                    F", kEnd}), FitsErrorKind::NotFits},
      {"not FITS at all", std::string(200, 'x'), FitsErrorKind::NotFits},
      {"only the SIMPLE card", cards({kSimple}), FitsErrorKind::Truncated},
      {"END card cut short", cards({kSimple}) + "END", FitsErrorKind::Truncated},
      {"T with comment", cards({"SIMPLE  =                    T / conforms", kEnd}), {}, 2880},
      {"ends right after END", cards({kSimple, kEnd}), {}, 2880},
      // 35 cards before END: END at 2800, data at 2880.
      {"END at 2800", cards({kSimple}) + filler + cards({kEnd}), {}, 2880},
      {"END at 2880", cards({kSimple}) + filler + cards({"COMMENT x", kEnd}), {}, 5760},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scan = scan_header(bytes_of(c.file));
    if (c.error) {
      ASSERT_FALSE(scan.has_value());
      EXPECT_EQ(scan.error().kind, *c.error);
    } else {
      ASSERT_TRUE(scan.has_value()) << scan.error().message();
      EXPECT_EQ(scan->data_offset, c.data_offset);
      ASSERT_FALSE(scan->header.cards.empty());
      // The first card must come back as SIMPLE = T even when it carries a comment.
      EXPECT_EQ(scan->header.cards[0], (Card{"SIMPLE", "T"}));
    }
  }
}

TEST(FitsHeader, WhichCardsAreKept) {
  // Cards whose keyword is not followed by "= " in the fixed columns ("NAXIS2  =20", "NAXIS3 = 5",
  // "HISTORY   x") and the card with a blank keyword are dropped. Duplicates, lower case, leading
  // spaces and a COMMENT that has "= " are kept as written. Cards after END are not read.
  std::string file =
      cards({kSimple, "BSCALE  =                    2", "BSCALE  =                    3",
             "naxis1  =                   10", "NAXIS2  =20", "NAXIS3 = 5", "COMMENT = not a value",
             "HISTORY   x", "  LEAD  = 'kept'", "        = 'no keyword'", kEnd,
             "AFTER   =                    1"});
  auto scan = scan_header(bytes_of(file));
  ASSERT_TRUE(scan.has_value());
  const std::vector<Card> expected = {{"SIMPLE", "T"},
                                      {"BSCALE", "2"},
                                      {"BSCALE", "3"},
                                      {"naxis1", "10"},
                                      {"COMMENT", "not a value"},
                                      {"  LEAD", "kept"}};
  EXPECT_EQ(scan->header.cards, expected);
  EXPECT_EQ(lookup_f64(scan->header.cards, "BSCALE"), 2.0);  // the first one counts
  // The lookup compares keywords exactly, so the lower-case "naxis1" card does not answer NAXIS1.
  EXPECT_EQ(lookup_f64(scan->header.cards, "NAXIS1"), std::nullopt);
  EXPECT_EQ(scan->header.keyword("  LEAD"), "kept");
  EXPECT_EQ(scan->header.keyword("AFTER"), std::nullopt);
}

// The two bytes above 0x7F each become one '?', so the card text keeps its 80 bytes and stays one
// byte per column.
TEST(FitsHeader, CardTextReplacesHighBytes) {
  std::string card = cards({"OBJECT  = 'caf\xc3\xa9'"});
  std::string text = card_str(bytes_of(card));
  EXPECT_EQ(text.size(), 80u);
  EXPECT_EQ(text.substr(0, 17),
            "OBJECT  = 'caf?"
            "?'");
}

TEST(FitsHeader, ValueSyntax) {
  struct Case {
    std::string field;
    std::string value;
  };
  // Quoted values turn a doubled quote into one, trim trailing spaces but keep leading ones, run
  // to the end of the field when unclosed, and ignore text after the closing quote ('x'y' gives
  // x). Unquoted values are trimmed of spaces and tabs and end at '/'.
  const Case cases[] = {
      {" 'M 31''s core  ' / name", "M 31's core"},
      {"                120.5 / seconds", "120.5"},
      {"'  lead kept'", "  lead kept"},
      {"'no closing quote   ", "no closing quote"},
      {"''", ""},
      {"'a''' / x", "a'"},
      {"'x'y'", "x"},
      {"                    ", ""},
      {"  T", "T"},
      {"\t1.2D+2\t/ tab", "1.2D+2"},
      {"/ only a comment", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_value(c.field), c.value) << c.field;
}

TEST(FitsHeader, NumericLookup) {
  struct Case {
    std::string text;
    std::optional<double> value;
  };
  // Accepted: either case of the D exponent, signs, a dot with digits on one side only, INF and
  // Infinity, and overflow to infinity (1e400). Refused: empty text, any surrounding space, a lone
  // dot, an exponent without digits, words, hex, the logical T and a second dot.
  const Case cases[] = {
      {"120.5", 120.5},      {"1.2D+2", 120.0},
      {"1.2d+2", 120.0},     {"-3", -3.0},
      {"+4.", 4.0},          {".5", 0.5},
      {"1e3", 1000.0},       {"1E-2", 0.01},
      {"INF", kInf},         {"-Infinity", -kInf},
      {"1e400", kInf},       {"", std::nullopt},
      {" 1", std::nullopt},  {"1 ", std::nullopt},
      {".", std::nullopt},   {"1e", std::nullopt},
      {"abc", std::nullopt}, {"0x10", std::nullopt},
      {"T", std::nullopt},   {"1.5.2", std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<Card> cs = {{"X", c.text}};
    EXPECT_EQ(lookup_f64(cs, "X"), c.value) << "'" << c.text << "'";
  }
  // NaN is looked at on its own, because EXPECT_EQ on two optionals holding NaN would fail.
  std::vector<Card> nan = {{"X", "nan"}};
  ASSERT_TRUE(lookup_f64(nan, "X").has_value());
  EXPECT_TRUE(std::isnan(*lookup_f64(nan, "X")));
  // A keyword absent from the list gives nullopt, not an error.
  EXPECT_EQ(lookup_f64(nan, "Y"), std::nullopt);
}

TEST(FitsHeader, IntegerKeywords) {
  struct Case {
    std::string text;
    std::expected<int64_t, std::string> result;  // value or FitsError text
  };
  // Integral values written as floats ("16.0") are accepted. Fractions and non-finite values are
  // refused, and the error spells them as shown ("NaN", "-inf"). Text that is no number reads as a
  // missing keyword. Values beyond int64 saturate to its limits.
  const Case cases[] = {
      {"16", 16},
      {"16.0", 16},
      {"-64", -64},
      {"100.5", std::unexpected("unsupported FITS: NAXIS1 = 100.5")},
      {"0.00000015", std::unexpected("unsupported FITS: NAXIS1 = 0.00000015")},
      {"nan", std::unexpected("unsupported FITS: NAXIS1 = NaN")},
      {"-inf", std::unexpected("unsupported FITS: NAXIS1 = -inf")},
      {"abc", std::unexpected("unsupported FITS: missing NAXIS1")},
      {"1e30", std::numeric_limits<int64_t>::max()},
      {"-1e30", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    std::vector<Card> cs = {{"NAXIS1", c.text}};
    auto r = int_keyword(cs, "NAXIS1");
    if (c.result) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, *c.result);
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().message(), c.result.error());
    }
  }
  // An empty card list reports the keyword as missing.
  auto missing = int_keyword({}, "NAXIS2");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "unsupported FITS: missing NAXIS2");
}

TEST(FitsError, Texts) {
  // Only the Unsupported kind appends its detail text to the message.
  EXPECT_EQ((FitsError{FitsErrorKind::NotFits, {}}).message(), "not a FITS file");
  EXPECT_EQ((FitsError{FitsErrorKind::Truncated, {}}).message(), "truncated FITS file");
  EXPECT_EQ((FitsError{FitsErrorKind::Unsupported, "BITPIX = 8"}).message(),
            "unsupported FITS: BITPIX = 8");
}

// Description checks in their order, on headers that cfitsio wrote.
TEST(FitsImage, RejectsUnsupportedDescriptions) {
  TempDir dir;
  struct Case {
    const char* name;
    FitsSpec desc;
    std::string message;
  };
  // For 16-bit data, BZERO 1000 and BSCALE 2 are refused, and BZERO is reported when both are
  // wrong. For the other kinds, a zero BSCALE or a non-finite BZERO is refused with both values
  // named.
  const Case cases[] = {
      {"BITPIX 8", {8, {4, 3}, std::vector<double>(12, 1.0), {}}, "unsupported FITS: BITPIX = 8"},
      {"BITPIX 64", {64, {4, 3}, {}, {}}, "unsupported FITS: BITPIX = 64"},
      {"NAXIS 1", {16, {4}, {}, {}}, "unsupported FITS: NAXIS = 1"},
      {"NAXIS 4", {16, {2, 2, 1, 1}, {}, {}}, "unsupported FITS: NAXIS = 4"},
      {"NAXIS3 2", {16, {2, 2, 2}, {}, {}}, "unsupported FITS: NAXIS3 = 2"},
      {"NAXIS1 0", {16, {0, 5}, {}, {}}, "unsupported FITS: NAXIS1\u00d7NAXIS2 = 0\u00d75"},
      {"I16 BZERO 1000", {16, {2, 2}, {}, {{"BZERO", 1000.0}}}, "unsupported FITS: BZERO = 1000"},
      {"I16 BSCALE 2", {16, {2, 2}, {}, {{"BSCALE", 2.0}}}, "unsupported FITS: BSCALE = 2"},
      {"I16 BZERO checked first",
       {16, {2, 2}, {}, {{"BSCALE", 2.0}, {"BZERO", 0.5}}},
       "unsupported FITS: BZERO = 0.5"},
      {"F32 BSCALE 0",
       {-32, {2, 2}, {}, {{"BSCALE", 0.0}}},
       "unsupported FITS: BSCALE = 0, BZERO = 0"},
      {"I32 BZERO inf",
       {32, {2, 2}, {}, {{"BZERO", std::string("inf")}}},
       "unsupported FITS: BSCALE = 1, BZERO = inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case overwrites the same file in the temporary directory.
    auto path = dir / "x.fits";
    testing::write_fits(path, c.desc);
    auto bytes = read_bytes(path);
    auto img = FitsImage::parse(bytes);
    ASSERT_FALSE(img.has_value());
    EXPECT_EQ(img.error().message(), c.message);
  }
}

// Integer-valued cards in forms no FITS writer produces.
TEST(FitsImage, ReadsIntegerCardsAsNumbers) {
  struct Case {
    std::vector<std::string> cards;
    std::string message;  // empty: accepted
  };
  // One block of zero data, enough for the accepted 2 x 2 16-bit image (8 bytes) but far short of
  // the large descriptions below.
  const std::string data(2880, '\0');
  // NAXIS2 = 2.5 is reported even though NAXIS1 is negative, so both axes are read as integers
  // before their range is checked. 4294967296 does not fit 32 bits and is refused at the dimension
  // check, while 4294967295 passes it and is then stopped by the size limit. 200000000 x 1 is
  // within every limit, so it reaches the data check and finds the file truncated.
  const Case cases[] = {
      {{"BITPIX  =                 16.0", "NAXIS   = 2", "NAXIS1  = 2", "NAXIS2  = 2"}, ""},
      {{"BITPIX  =                 16.5"}, "unsupported FITS: BITPIX = 16.5"},
      {{"BITPIX  = 16", "NAXIS   = 2", "NAXIS1  = 'abc'", "NAXIS2  = 2"},
       "unsupported FITS: missing NAXIS1"},
      {{"BITPIX  = 16", "NAXIS   = 2", "NAXIS1  = 2"}, "unsupported FITS: missing NAXIS2"},
      {{"BITPIX  = 16", "NAXIS   = 2", "NAXIS1  = -3", "NAXIS2  = 2.5"},
       "unsupported FITS: NAXIS2 = 2.5"},
      {{"BITPIX  = 16", "NAXIS   = 2", "NAXIS1  = -3", "NAXIS2  = 2"},
       "unsupported FITS: NAXIS1\u00d7NAXIS2 = -3\u00d72"},
      {{"BITPIX  = 16", "NAXIS   = 2", "NAXIS1  = 4294967296", "NAXIS2  = 1"},
       "unsupported FITS: NAXIS1\u00d7NAXIS2 = 4294967296\u00d71"},
      {{"BITPIX  = -64", "NAXIS   = 3", "NAXIS3  = 3", "NAXIS1  = 4294967295",
        "NAXIS2  = 4294967295"},
       "unsupported FITS: image too large: 4294967295 \u00d7 4294967295 pixels (the limit is 200 "
       "MP)"},
      {{"BITPIX  = 16", "NAXIS   = 2", "NAXIS1  = 200000000", "NAXIS2  = 1"},
       "truncated FITS file"},
  };
  for (const auto& c : cases) {
    std::string header = cards({kSimple});
    for (const auto& card : c.cards) header += cards({card});
    header += cards({kEnd});
    // These headers hold at most seven cards, so each fills one block and the data start at 2880.
    header.resize(2880, ' ');
    std::string file = header + data;
    auto img = FitsImage::parse(bytes_of(file));
    if (c.message.empty()) {
      ASSERT_TRUE(img.has_value()) << img.error().message();
      EXPECT_EQ(img->bitpix, 16);
    } else {
      ASSERT_FALSE(img.has_value()) << c.cards.front();
      EXPECT_EQ(img.error().message(), c.message);
    }
  }
}

// The raster formats' limits, from the header alone (no data follow it):
// 200 MP for the plane, 1.2 GB for the samples of every plane together.
// Scaling problems are reported first; a description inside the limits
// reaches the data check.
TEST(FitsImage, SizeLimits) {
  struct Case {
    const char* name;
    int bitpix;
    const char* naxis1;
    const char* naxis2;
    int planes;
    std::string message;
    std::vector<std::string> more = {};
  };
  // Descriptions inside the limits fail only because a single zero block follows the header.
  const std::string truncated = "truncated FITS file";
  // 20000 x 10000 is exactly 200,000,000 pixels and is accepted; one more row is over by 20000.
  // Three 16-bit planes of that size are 1.2e9 bytes, exactly the limit, as are 15000 x 10000
  // 8-byte samples. 10000 x 10001 x 3 x 4 = 1,200,120,000 bytes is over. 30000 x 30000 breaks the
  // pixel limit, but the BZERO problem is reported first.
  const Case cases[] = {
      {"200 MP", 16, "20000", "10000", 1, truncated},
      {"one row more", 16, "20000", "10001", 1,
       "unsupported FITS: image too large: 20000 \u00d7 10001 pixels (the limit is 200 MP)"},
      {"the sparse file of the report", 16, "200000", "100000", 1,
       "unsupported FITS: image too large: 200000 \u00d7 100000 pixels (the limit is 200 MP)"},
      {"tall and narrow", -32, "1", "200000001", 1,
       "unsupported FITS: image too large: 1 \u00d7 200000001 pixels (the limit is 200 MP)"},
      {"three 16-bit planes of 200 MP: 1.2 GB", 16, "20000", "10000", 3, truncated},
      {"one 8-byte plane of 150 MP: 1.2 GB", -64, "15000", "10000", 1, truncated},
      {"one 8-byte plane above 1.2 GB", -64, "15000", "10001", 1,
       "unsupported FITS: image too large: 15000 \u00d7 10001 pixels of 8-byte samples (the "
       "limit is 1200 MB)"},
      {"three 4-byte planes above 1.2 GB", 32, "10000", "10001", 3,
       "unsupported FITS: image too large: 10000 \u00d7 10001 pixels, 3 planes of 4-byte "
       "samples (the limit is 1200 MB)"},
      {"scaling is checked first",
       16,
       "30000",
       "30000",
       1,
       "unsupported FITS: BZERO = 7",
       {"BZERO   = 7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string header =
        cards({kSimple, "BITPIX  = " + std::to_string(c.bitpix),
               "NAXIS   = " + std::string(c.planes > 1 ? "3" : "2"),
               std::string("NAXIS1  = ") + c.naxis1, std::string("NAXIS2  = ") + c.naxis2});
    // NAXIS3 is written only for several planes, so single-plane cases have two axes.
    if (c.planes > 1) header += cards({"NAXIS3  = " + std::to_string(c.planes)});
    for (const auto& card : c.more) header += cards({card});
    header += cards({kEnd});
    header.resize(2880, ' ');
    auto img = FitsImage::parse(bytes_of(header + std::string(2880, '\0')));
    ASSERT_FALSE(img.has_value());
    EXPECT_EQ(img.error().message(), c.message);
  }
}

// A header is read for at most kMaxHeaderBlocks blocks: an END card in the
// last card of the last block still counts; past it, the header is refused
// whatever follows, without reading on.
TEST(FitsHeader, HeaderLengthIsBounded) {
  const size_t limit = kMaxHeaderBlocks * kBlockBytes;
  std::string valued = cards({"HISTORY = 'step'"});
  std::string file = cards({kSimple});
  while (file.size() < limit - kCardBytes) file += valued;
  // A zero block follows END so the header is not the end of the file.
  const std::string with_end = file + cards({kEnd}) + std::string(kBlockBytes, '\0');
  auto scan = scan_header(bytes_of(with_end));
  ASSERT_TRUE(scan.has_value()) << scan.error().message();
  EXPECT_EQ(scan->data_offset, limit);
  // Every card but END is kept; these HISTORY cards have "= " and so count as valued.
  EXPECT_EQ(scan->header.cards.size(), limit / kCardBytes - 1);

  // One more card pushes END past the bound, and the header is refused even though END and data
  // follow.
  const std::string without_end = file + valued + cards({kEnd}) + std::string(kBlockBytes, '\0');
  scan = scan_header(bytes_of(without_end));
  ASSERT_FALSE(scan.has_value());
  EXPECT_EQ(scan.error().message(),
            "unsupported FITS: no END card in the first 10000 header blocks");
  // Cut within the bound it is still a truncated file.
  scan = scan_header(bytes_of(file));
  ASSERT_FALSE(scan.has_value());
  EXPECT_EQ(scan.error().kind, FitsErrorKind::Truncated);
}

TEST(FitsImage, DataMustBeComplete) {
  TempDir dir;
  auto path = dir / "d.fits";
  testing::write_fits(path, {-32, {10, 7}, std::vector<double>(70, 1.0), {}});
  // The end of the image data: the data offset plus 70 samples of 4 bytes.
  const size_t end = testing::fits_data_offset(path) + 70 * 4;
  struct Case {
    size_t size;
    bool ok;
  };
  // resize_file cuts the file or extends it with zero bytes. One byte short is truncated; an exact
  // end or extra bytes are accepted, and the data view still covers only the image's 280 bytes.
  for (Case c : {Case{end - 1, false}, Case{end, true}, Case{end + 100, true}}) {
    std::filesystem::resize_file(path, c.size);
    auto bytes = read_bytes(path);
    auto img = FitsImage::parse(bytes);
    EXPECT_EQ(img.has_value(), c.ok) << c.size;
    if (!c.ok) {
      EXPECT_EQ(img.error().kind, FitsErrorKind::Truncated);
    } else {
      EXPECT_EQ(img->data.size(), 70u * 4);
    }
  }
}

TEST(FitsImage, ViewsDescriptionAndData) {
  TempDir dir;
  auto path = dir / "rgb.fits";
  testing::write_fits(path,
                      {32,
                       {3, 2, 3},
                       std::vector<double>(18, 5.0),
                       {{"BZERO", 10.0}, {"BSCALE", 0.5}, {"BAYERPAT", std::string("RGGB")}}});
  auto bytes = read_bytes(path);
  auto img = FitsImage::parse(bytes);
  ASSERT_TRUE(img.has_value()) << img.error().message();
  EXPECT_EQ(img->width, 3u);
  EXPECT_EQ(img->height, 2u);
  EXPECT_EQ(img->planes, 3u);
  EXPECT_EQ(img->bitpix, 32);
  EXPECT_EQ(img->sample.kind, Sample::I32);
  EXPECT_EQ(img->bzero, 10.0);
  EXPECT_EQ(img->bscale, 0.5);
  EXPECT_EQ(img->bayer_pattern, "RGGB");
  // The data view points into `bytes` at the data offset, so the buffer must outlive the parsed
  // image.
  EXPECT_EQ(img->data.data(), bytes.data() + testing::fits_data_offset(path));
  EXPECT_EQ(img->data.size(), 18u * 4);
}

TEST(FitsImage, SampleRead) {
  // Samples are big-endian as FITS stores them; the expected values show two's complement for the
  // integers and IEEE layouts for the floats.
  const unsigned char i16[] = {0xFF, 0xFE};
  const unsigned char i32[] = {0x80, 0, 0, 0};
  const unsigned char f32[] = {0x3F, 0xC0, 0, 0};
  const unsigned char f64[] = {0xC0, 0x04, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Sample::read(Sample::I16, std::as_bytes(std::span(i16))), -2.0);
  EXPECT_EQ(Sample::read(Sample::I32, std::as_bytes(std::span(i32))), -2147483648.0);
  EXPECT_EQ(Sample::read(Sample::F32, std::as_bytes(std::span(f32))), 1.5);
  EXPECT_EQ(Sample::read(Sample::F64, std::as_bytes(std::span(f64))), -2.5);
}

// Files from cfitsio, every sample kind and scaling, with the expected plane.
TEST(FitsImage, ToSamples) {
  TempDir dir;
  struct Case {
    const char* name;
    FitsSpec desc;
    std::vector<uint16_t> plane;
  };
  // Worked cases: the I32 range of -100 to 99900 spans 100000, so 19900 maps to 20000 / 100000 x
  // 65535 = 13107. A float 0.5 in the unit range gives 32767.5, rounded to 32768. Negatives shift
  // by the minimum: -10 to 0, 5.5 to 15.5, rounded to 16. Three planes average per pixel: (1 + 2 +
  // 2) / 3 rounds to 2. A NaN in any plane makes that pixel 0.
  const Case cases[] = {
      {"I16 unsigned (BZERO 32768)",
       {16, {4, 1}, {-32768, -1, 0, 32767}, {{"BZERO", 32768.0}}},
       {0, 32767, 32768, 65535}},
      {"I16 signed: negatives cut, not shifted",
       {16, {4, 1}, {-5, 0, 7, 32767}, {}},
       {0, 0, 7, 32767}},
      {"NAXIS3 1 reads as two axes",
       {16, {2, 2, 1}, {-32768, 0, 1, 2}, {{"BZERO", 32768.0}}},
       {0, 32768, 32769, 32770}},
      {"F32 unit range stretched", {-32, {3, 1}, {0.0, 0.5, 1.0}, {}}, {0, 32768, 65535}},
      {"F32 up to 1000 rounded, not scaled",
       {-32, {4, 1}, {0.0, 2.4, 10.5, 1000.0}, {}},
       {0, 2, 11, 1000}},
      {"F32 negatives shifted up", {-32, {3, 1}, {-10.0, 0.0, 5.5}, {}}, {0, 10, 16}},
      {"I32 compressed into 16 bits", {32, {3, 1}, {-100, 19900, 99900}, {}}, {0, 13107, 65535}},
      {"I32 BSCALE and BZERO applied",
       {32, {2, 1}, {0, 5}, {{"BSCALE", 2.0}, {"BZERO", 10.0}}},
       {10, 20}},
      {"I16 three planes averaged", {16, {2, 1, 3}, {1, 0, 2, 0, 2, 3}, {}}, {2, 1}},
      {"I16 three planes, unsigned",
       {16, {1, 1, 3}, {-32768, -32768, -32767}, {{"BZERO", 32768.0}}},
       {0}},
      {"F64 NaN only", {-64, {3, 1}, {kNaN, kNaN, kNaN}, {}}, {0, 0, 0}},
      {"F64 non-finite values left out of the range",
       {-64, {5, 1}, {1.0, kInf, -kInf, kNaN, 3.0}, {}},
       {1, 65535, 0, 0, 3}},
      {"F64 all equal and negative", {-64, {2, 1}, {-4.0, -4.0}, {}}, {0, 0}},
      // The range comes from the stored extremes: a negative BSCALE swaps
      // them, and one that overflows there falls back to scaling each value.
      {"I32 negative BSCALE", {32, {3, 1}, {0, 5, 10}, {{"BSCALE", -2.0}}}, {20, 10, 0}},
      {"F64 scaling overflows at the top",
       {-64, {3, 1}, {1.0, 2.0, 1e308}, {{"BSCALE", 10.0}}},
       {10, 20, 65535}},
      {"F32 signed zeros and subnormals", {-32, {3, 1}, {-0.0, 1e-40, 2.0}, {}}, {0, 0, 2}},
      {"F32 three planes, NaN in one", {-32, {2, 1, 3}, {1, 2, kNaN, 4, 3, 6}, {}}, {0, 4}},
      {"F32 negative infinity the only extreme", {-32, {3, 1}, {-kInf, 7.0, 9.0}, {}}, {0, 7, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir / "s.fits";
    testing::write_fits(path, c.desc);
    auto bytes = read_bytes(path);
    auto img = FitsImage::parse(bytes);
    ASSERT_TRUE(img.has_value()) << img.error().message();
    SamplePlane plane = img->to_samples();
    // Width and height follow the first two axes even when a third holds the planes.
    EXPECT_EQ(plane.width, static_cast<uint32_t>(c.desc.axes[0]));
    EXPECT_EQ(plane.height, static_cast<uint32_t>(c.desc.axes[1]));
    EXPECT_EQ(plane.samples, c.plane);
  }
}

// cfitsio's own reading of unsigned 16-bit data is the reference.
TEST(FitsImage, UnsignedPlaneMatchesCfitsio) {
  TempDir dir;
  auto path = dir / "u16.fits";
  const long w = 67, h = 41;
  std::vector<double> raw(w * h);
  uint32_t state = 12345;
  for (auto& v : raw) {
    // A fixed-seed linear congruential generator; its top 16 bits, cast to int16, give repeatable
    // signed samples over the full range.
    state = state * 1664525u + 1013904223u;
    v = static_cast<int16_t>(state >> 16);
  }
  // BZERO 32768 makes the stored signed values unsigned.
  testing::write_fits(path, {16, {w, h}, raw, {{"BZERO", 32768.0}}});

  fitsfile* f = nullptr;
  int status = 0, anynul = 0;
  std::vector<unsigned short> expected(w * h);
  fits_open_file(&f, path.c_str(), READONLY, &status);
  // cfitsio applies BZERO itself when asked for TUSHORT. Its status is passed through every call,
  // so the single check after close covers open, read and close.
  fits_read_img(f, TUSHORT, 1, w * h, nullptr, expected.data(), &anynul, &status);
  fits_close_file(f, &status);
  ASSERT_EQ(status, 0);

  auto bytes = read_bytes(path);
  auto img = FitsImage::parse(bytes);
  ASSERT_TRUE(img.has_value());
  auto plane = img->to_samples();
  EXPECT_EQ(plane.samples, std::vector<uint16_t>(expected.begin(), expected.end()));
}

// to_samples reports every block of the data it has read, and reporting
// changes nothing in the plane.
TEST(FitsImage, ReportsTheDataItIsDoneWith) {
  TempDir dir;
  // 301 x 257 = 77357 samples, so even the 16-bit case spans many 2880-byte blocks and ends in a
  // partial one.
  const long w = 301, h = 257;  // several blocks, the last one partial
  std::vector<double> raw(w * h * 3);
  // Deterministic values from -500 to 3500, with negatives so the conversion must shift them.
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<double>((i * 7919) % 4001) - 500;
  struct Case {
    const char* name;
    FitsSpec desc;
  };
  const Case cases[] = {
      {"I16 one plane",
       {16, {w, h}, std::vector<double>(raw.begin(), raw.begin() + w * h), {{"BZERO", 32768.0}}}},
      {"F32 three planes", {-32, {w, h, 3}, raw, {}}},
      {"F64 three planes", {-64, {w, h, 3}, raw, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir / "r.fits";
    testing::write_fits(path, c.desc);
    auto bytes = read_bytes(path);
    auto img = FitsImage::parse(bytes);
    ASSERT_TRUE(img.has_value());
    // One flag per data byte, set when a reported span covers it.
    std::vector<bool> reported(img->data.size());
    bool inside = true;
    // Every reported span must lie inside the data view; once one does not, marking stops so the
    // index arithmetic cannot run outside `reported`.
    auto done = [&](std::span<const std::byte> part) {
      inside = inside && part.data() >= img->data.data() &&
               part.data() + part.size() <= img->data.data() + img->data.size();
      if (!inside) return;
      std::fill_n(reported.begin() + (part.data() - img->data.data()), part.size(), true);
    };
    // The plane must be the same with and without the callback, and afterwards no data byte may be
    // left unreported.
    EXPECT_EQ(img->to_samples(done).samples, img->to_samples().samples);
    EXPECT_TRUE(inside);
    EXPECT_EQ(std::count(reported.begin(), reported.end(), false), 0);
  }
}

// Files whose image is not in the primary header, as cfitsio and fpack write
// them: an empty primary header (NAXIS 0) followed by the listed extensions.
enum class Ext { Image, Table };

void write_with_extensions(const std::filesystem::path& path, const std::vector<Ext>& extensions) {
  fitsfile* f = nullptr;
  int status = 0;
  // The leading "!" makes cfitsio overwrite an existing file.
  fits_create_file(&f, ("!" + path.string()).c_str(), &status);
  // A primary image of zero axes: an empty primary header with NAXIS = 0.
  fits_create_img(f, BYTE_IMG, 0, nullptr, &status);
  for (Ext ext : extensions) {
    if (ext == Ext::Image) {
      long axes[2] = {40, 30};
      std::vector<short> data(40 * 30);
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<short>(i % 1000);
      fits_create_img(f, SHORT_IMG, 2, axes, &status);
      fits_write_img(f, TSHORT, 1, static_cast<LONGLONG>(data.size()), data.data(), &status);
    } else {
      char name[] = "MAG", form[] = "1E", unit[] = "mag";
      char* ttype[] = {name};
      char* tform[] = {form};
      char* tunit[] = {unit};
      float mags[3] = {5.5f, 7.25f, 9.0f};
      // A one-column binary table of three float rows, named STARS.
      fits_create_tbl(f, BINARY_TBL, 3, 1, ttype, tform, tunit, "STARS", &status);
      fits_write_col(f, TFLOAT, 1, 1, 1, 3, mags, &status);
    }
  }
  fits_close_file(f, &status);
  // cfitsio routines do nothing once status is nonzero, so checking status after close reports the
  // first failure of any call.
  ASSERT_EQ(status, 0) << "cfitsio status " << status;
}

// Without a primary image the message says where the image is, or that
// there is none, instead of the primary header's BITPIX = 8.
TEST(FitsImage, SaysWhereTheImageIsWhenThePrimaryHasNone) {
  TempDir dir;
  using testing::quoted;
  using testing::run_tool;
  // Pieces of the expected messages, joined per case with the extension number counted from 1
  // after the primary header.
  const std::string no_image = "unsupported FITS: no image in the primary header (NAXIS = 0)";
  const std::string in_ext = "; the image is in extension ";
  const std::string read_only = " (XTENSION = 'IMAGE'), and only a primary image is read";
  const std::string packed =
      "unsupported FITS: tile-compressed image (the primary header has NAXIS = 0, extension ";
  const std::string funpack =
      " is a BINTABLE with ZIMAGE = T); uncompress it first, e.g. with funpack";

  write_with_extensions(dir / "image_ext.fits", {Ext::Image});
  write_with_extensions(dir / "table_image.fits", {Ext::Table, Ext::Image});
  write_with_extensions(dir / "table.fits", {Ext::Table});
  write_with_extensions(dir / "empty.fits", {});
  testing::write_fits(dir / "plain.fits", {16, {40, 30}, std::vector<double>(1200, 7.0), {}});
  // fpack puts a plain primary image into extension 1 and leaves tables as they are.
  run_tool("fpack -O " + quoted(dir / "plain.fz") + " " + quoted(dir / "plain.fits"));
  run_tool("fpack -O " + quoted(dir / "table_image.fz") + " " + quoted(dir / "table_image.fits"));
  // Cut inside the extension's header: nothing to say about extensions.
  auto cut = read_bytes(dir / "image_ext.fits");
  // The first block is the empty primary header; 400 more bytes are five cards of the extension
  // header with no END, so no extension can be described.
  cut.resize(2880 + 400);

  const struct {
    const char* name;
    std::vector<std::byte> file;
    std::string message;
  } cases[] = {
      {"image extension", read_bytes(dir / "image_ext.fits"), no_image + in_ext + "1" + read_only},
      {"table, then image", read_bytes(dir / "table_image.fits"),
       no_image + in_ext + "2" + read_only},
      {"fpack of a primary image", read_bytes(dir / "plain.fz"), packed + "1" + funpack},
      {"fpack of table and image", read_bytes(dir / "table_image.fz"), packed + "2" + funpack},
      {"a table only", read_bytes(dir / "table.fits"), no_image + ", nor in its 1 extension"},
      {"nothing after the primary header", read_bytes(dir / "empty.fits"),
       no_image + " and no extension follows"},
      {"extension header cut short", cut, no_image},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = FitsImage::parse(c.file);
    ASSERT_FALSE(img.has_value());
    EXPECT_EQ(img.error().kind, FitsErrorKind::Unsupported);
    EXPECT_EQ(img.error().message(), c.message);
  }

  // The advice works: funpack gives back a file that reads as the original.
  run_tool("funpack -O " + quoted(dir / "unpacked.fits") + " " + quoted(dir / "plain.fz"));
  auto original = read_bytes(dir / "plain.fits");
  auto unpacked = read_bytes(dir / "unpacked.fits");
  auto a = FitsImage::parse(original), b = FitsImage::parse(unpacked);
  ASSERT_TRUE(a.has_value() && b.has_value());
  // The unpacked file must give the same plane as the file before packing.
  EXPECT_EQ(b->to_samples().samples, a->to_samples().samples);
}

}  // namespace
}  // namespace kestrune::fits
