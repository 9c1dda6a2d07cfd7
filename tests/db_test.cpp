// Loading, validation, accessors and the cone query of the star database,
// on files made by the writer library.
#include "core/db.hpp"

#include <gtest/gtest.h>
#include <healpix_cxx/healpix_base.h>
#include <healpix_cxx/vec3.h>
#include <sys/mman.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <numbers>
#include <random>

#include "cli/image_access.hpp"
#include "core/pattern.hpp"
#include "tests/support/tiny_db.hpp"
#include "tools/db_writer.hpp"

namespace kestrune {
namespace {

using testing::make_db;
using Bytes = std::vector<std::byte>;

constexpr double kPi = std::numbers::pi;

// A small valid database: 400 stars in a 5 degree cap, two bands, quads of
// consecutive stars as patterns.
tools::DbSpec small_spec() {
  // Builds the spec the loader and writer tests start from. Band 0 holds all 400 stars at depth 1
  // and band 1 the first 200 at depth 3. ViewsAndGuardedAccessors expects 49 and 769 cell offsets,
  // which is 12·4 + 1 and 12·64 + 1: one more offset than there are cells at that depth.
  tools::DbSpec desc;
  desc.stars = testing::random_stars_in_cap(400, 1.0, 0.3, 5 / kRadToDeg, 7);
  desc.bands.push_back({10.0, 0.2, 1, testing::all_ids(400)});
  desc.bands.push_back({5.0, 0.2, 3, testing::all_ids(200)});
  // Steps by 4 while i + 3 < 200, so i runs 0, 4, …, 196 and gives 50 quads of consecutive ids,
  // all inside band 1's 200 stars.
  for (uint32_t i = 0; i + 3 < 200; i += 4)
    desc.patterns.push_back({{i, i + 1, i + 2, i + 3}, static_cast<uint8_t>(i % 2)});
  return desc;
}

Bytes small_db() {
  // On a failed encode the expectation records the failure and an empty vector is returned, so the
  // caller fails on its own checks instead of dereferencing an empty expected.
  auto encoded = tools::encode_database(small_spec());
  EXPECT_TRUE(encoded.has_value());
  return encoded ? encoded->bytes : Bytes{};
}

// memcpy reads the header out of byte storage without alignment or aliasing concerns. The
// precondition is that b holds at least sizeof(DbHeader) bytes, which these tests treat as the
// 448-byte prefix before the sections.
DbHeader header_of(const Bytes& b) {
  DbHeader h;
  std::memcpy(&h, b.data(), sizeof h);
  return h;
}

void put_header(Bytes& b, const DbHeader& h) { std::memcpy(b.data(), &h, sizeof h); }

// Writes a value at a byte offset in native byte order. get below is its mirror, so the tests can
// patch records at arbitrary offsets without casting into the vector.
template <class T>
void put(Bytes& b, uint64_t offset, T value) {
  std::memcpy(b.data() + offset, &value, sizeof value);
}

template <class T>
T get(const Bytes& b, uint64_t offset) {
  T v;
  std::memcpy(&v, b.data() + offset, sizeof v);
  return v;
}

// Reduces a load to one comparable string, "ok" or the error's display text, so every case can be
// a single string equality. checksum and contents are passed straight through as the loader's two
// verification flags.
std::string load_text(std::span<const std::byte> b, bool checksum, bool contents) {
  auto db = Database::load(b, checksum, contents);
  return db ? "ok" : db.error().message();
}

// Error texts are the kind's name. BadVersion adds the number in parentheses, across the full
// uint32 range, and BadSection adds the section name in escaped quotes.
TEST(LoadError, DisplayTexts) {
  struct Case {
    LoadError error;
    const char* text;
  } cases[] = {
      {{LoadErrorKind::TooShort, 0, {}}, "TooShort"},
      {{LoadErrorKind::BadMagic, 0, {}}, "BadMagic"},
      {{LoadErrorKind::BadVersion, 2, {}}, "BadVersion(2)"},
      {{LoadErrorKind::BadVersion, 4294967295u, {}}, "BadVersion(4294967295)"},
      {{LoadErrorKind::Misaligned, 0, {}}, "Misaligned"},
      {{LoadErrorKind::BadSection, 0, "slot count"}, "BadSection(\"slot count\")"},
      {{LoadErrorKind::Checksum, 0, {}}, "Checksum"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(Checksum, Fnv1a64) {
  // FNV-1a of no bytes is the 64-bit offset basis itself; the other two are the published vectors
  // for "a" and "foobar".
  EXPECT_EQ(fnv1a64({}), 0xcbf29ce484222325u);
  const std::string a = "a";
  EXPECT_EQ(fnv1a64(std::as_bytes(std::span(a))), 0xaf63dc4c8601ec8cu);
  const std::string foobar = "foobar";
  EXPECT_EQ(fnv1a64(std::as_bytes(std::span(foobar))), 0x85944171f73967e8u);
}

// Each damaged variant of a valid file, loaded with the given flags. The
// checksum is recomputed after the damage so that only the intended check fails.
TEST(Load, RejectsEachDamagedVariantWithItsText) {
  const Bytes good = small_db();
  // The untouched file must pass with both checks on. Otherwise a case could pass because of
  // damage it did not cause.
  ASSERT_EQ(load_text(good, true, true), "ok");
  const DbHeader h0 = header_of(good);

  using Patch = std::function<void(Bytes&, DbHeader&)>;
  // Each patch edits a copy of the bytes, for size or contents damage, and a copy of the header,
  // for field damage. The header is written back afterwards, so field edits need no offsets.
  struct Case {
    const char* what;
    Patch patch;
    bool checksum, contents;
    std::string text;
  };
  std::vector<Case> cases = {
      {"447 bytes", [](Bytes& b, DbHeader&) { b.resize(447); }, false, false, "TooShort"},
      {"magic", [](Bytes&, DbHeader& h) { h.magic = 0x42445258; }, false, false, "BadMagic"},
      {"version", [](Bytes&, DbHeader& h) { h.version = 2; }, false, false, "BadVersion(2)"},
      {"band count 9", [](Bytes&, DbHeader& h) { h.band_count = 9; }, true, true,
       "BadSection(\"band count\")"},
      {"star count", [](Bytes&, DbHeader& h) { h.star_count -= 1; }, false, false,
       "BadSection(\"star count\")"},
      {"pattern count", [](Bytes&, DbHeader& h) { h.pattern_count += 1; }, false, false,
       "BadSection(\"pattern count\")"},
      {"slot count differs", [](Bytes&, DbHeader& h) { h.slot_count /= 2; }, false, false,
       "BadSection(\"slot count\")"},
      {"slot count not a power of two",
       [](Bytes&, DbHeader& h) {
         // Three slots of 8 bytes each make the section length 24 consistent with the count. Only
         // the power-of-two rule can then reject it.
         h.slot_count = 3;
         h.slots.length = 24;
       },
       false, false, "BadSection(\"slot count\")"},
      {"band depth 30", [](Bytes&, DbHeader& h) { h.bands[1].depth = 30; }, false, false,
       "BadSection(\"band depth\")"},
      {"band depth 30, contents", [](Bytes&, DbHeader& h) { h.bands[1].depth = 30; }, true, true,
       "BadSection(\"band depth\")"},
      {"star list past the end",
       [](Bytes&, DbHeader& h) { h.bands[1].star_list_start = h.star_lists.length / 4 - 199; },
       false, false, "BadSection(\"star list range\")"},
      {"star list start overflows", [](Bytes&, DbHeader& h) { h.bands[0].star_list_start = ~0ull; },
       false, false, "BadSection(\"star list range\")"},
      {"cell table past the end", [](Bytes&, DbHeader& h) { h.bands[1].depth = 4; }, false, false,
       "BadSection(\"cell offsets range\")"},
      {"cell table start overflows",
       [](Bytes&, DbHeader& h) { h.bands[0].cell_offsets_start = ~0ull - 10; }, false, false,
       "BadSection(\"cell offsets range\")"},
      {"star id in a band's run",
       [](Bytes& b, DbHeader& h) { put<uint32_t>(b, h.star_lists.offset + 8, h.star_count); }, true,
       true, "BadSection(\"star id in star list\")"},
      {"first cell offset not 0",
       [](Bytes& b, DbHeader& h) { put<uint32_t>(b, h.cell_offsets.offset, 1); }, true, true,
       "BadSection(\"cell offsets contents\")"},
      {"last cell offset not the run length",
       [](Bytes& b, DbHeader& h) { put<uint32_t>(b, h.cell_offsets.offset + 48 * 4, 399); }, true,
       true, "BadSection(\"cell offsets contents\")"},
      {"cell offsets decreasing",
       [](Bytes& b, DbHeader& h) {
         // Band 1 (depth 3): find a rising step and push the offset before it above it.
         const uint64_t at = h.cell_offsets.offset + h.bands[1].cell_offsets_start * 4;
         // Scans band 1's 768 depth-3 cells for the first rise at i ≥ 2 and lifts offset i−1 above
         // offset i. For example, offsets …5, 5, 9… become …5, 10, 9…. Requiring i ≥ 2 keeps
         // offset 0 untouched, so the "first cell offset not 0" rule cannot be what fires.
         for (uint64_t i = 1; i < 768; ++i) {
           const auto prev = get<uint32_t>(b, at + 4 * (i - 1)), cur = get<uint32_t>(b, at + 4 * i);
           if (cur > prev && i >= 2) {
             put<uint32_t>(b, at + 4 * (i - 1), cur + 1);
             return;
           }
         }
       },
       true, true, "BadSection(\"cell offsets contents\")"},
      {"pattern star id",
       [](Bytes& b, DbHeader& h) { put<uint32_t>(b, h.patterns.offset + 24 + 12, h.star_count); },
       true, true, "BadSection(\"pattern record\")"},
      {"pattern band",
       [](Bytes& b, DbHeader& h) { put<uint8_t>(b, h.patterns.offset + 24 * 3 + 21, 2); }, true,
       true, "BadSection(\"pattern record\")"},
      {"slot at pattern_count",
       [](Bytes& b, DbHeader& h) { put<uint32_t>(b, h.slots.offset + 8 * 5, h.pattern_count); },
       true, true, "BadSection(\"slot pattern index\")"},
      // The same damage loads when the flags are off.
      {"slot at pattern_count, no flags",
       [](Bytes& b, DbHeader& h) { put<uint32_t>(b, h.slots.offset + 8 * 5, h.pattern_count); },
       false, false, "ok"},
      {"star id in a run, no flags",
       [](Bytes& b, DbHeader& h) { put<uint32_t>(b, h.star_lists.offset, ~0u); }, false, false,
       "ok"},
      {"band count 0", [](Bytes&, DbHeader& h) { h.band_count = 0; }, true, false, "ok"},
      {"band count 0 leaves patterns without a band", [](Bytes&, DbHeader& h) { h.band_count = 0; },
       true, true, "BadSection(\"pattern record\")"},
      {"band entries past band_count are ignored",
       [](Bytes&, DbHeader& h) {
         // Only bands below band_count are validated, so a depth of 99 in entry 1 is never looked
         // at.
         h.band_count = 1;
         h.bands[1].depth = 99;
       },
       true, true, "ok"},
      // Header fields the pattern gates divide by or compare with, on every load.
      {"band fov 0", [](Bytes&, DbHeader& h) { h.bands[1].fov_deg = 0; }, false, false,
       "BadSection(\"band fov\")"},
      {"band fov NaN", [](Bytes&, DbHeader& h) { h.bands[0].fov_deg = NAN; }, true, true,
       "BadSection(\"band fov\")"},
      {"band fov negative", [](Bytes&, DbHeader& h) { h.bands[0].fov_deg = -3; }, false, false,
       "BadSection(\"band fov\")"},
      {"band fov infinite", [](Bytes&, DbHeader& h) { h.bands[0].fov_deg = INFINITY; }, false,
       false, "BadSection(\"band fov\")"},
      {"band fov past 180", [](Bytes&, DbHeader& h) { h.bands[0].fov_deg = 181; }, false, false,
       "BadSection(\"band fov\")"},
      {"band fov 180", [](Bytes&, DbHeader& h) { h.bands[0].fov_deg = 180; }, true, true, "ok"},
      {"band size scale 0", [](Bytes&, DbHeader& h) { h.bands[1].size_scale_rad = 0; }, false,
       false, "BadSection(\"band size scale\")"},
      {"band size scale NaN", [](Bytes&, DbHeader& h) { h.bands[0].size_scale_rad = NAN; }, true,
       true, "BadSection(\"band size scale\")"},
      {"band size scale past 3 pi", [](Bytes&, DbHeader& h) { h.bands[0].size_scale_rad = 9.5; },
       false, false, "BadSection(\"band size scale\")"},
      {"unused band entries are not read",
       [](Bytes&, DbHeader& h) {
         // As above for the fov rule. The contents flag is off, so nothing else reads entry 1
         // either.
         h.band_count = 1;
         h.bands[1].fov_deg = NAN;
       },
       true, false, "ok"},
      {"depth checked before fov",
       [](Bytes&, DbHeader& h) {
         // Both fields are invalid, and the reported section shows that depth is checked before
         // fov within a band.
         h.bands[0].depth = 30;
         h.bands[0].fov_deg = 0;
       },
       false, false, "BadSection(\"band depth\")"},
      // The recorded longest probe: above the slot count on every load; below
      // the table's real bound only under full verification.
      {"longest probe above the slot count",
       [](Bytes&, DbHeader& h) { h.longest_probe = h.slot_count + 1; }, false, false,
       "BadSection(\"longest probe\")"},
      {"longest probe equal to the slot count",
       [](Bytes&, DbHeader& h) { h.longest_probe = h.slot_count; }, true, true, "ok"},
      {"longest probe not recorded", [](Bytes&, DbHeader& h) { h.longest_probe = 0; }, true, true,
       "ok"},
      {"longest probe below the table's", [](Bytes&, DbHeader& h) { h.longest_probe -= 1; }, true,
       true, "BadSection(\"longest probe\")"},
      {"longest probe below the table's, no flags",
       [](Bytes&, DbHeader& h) { h.longest_probe -= 1; }, false, false, "ok"},
      {"zeroed slot table, verified",
       [](Bytes& b, DbHeader& h) { std::memset(b.data() + h.slots.offset, 0, h.slots.length); },
       true, true, "BadSection(\"longest probe\")"},
      {"version and checksum both wrong, version first",
       [](Bytes& b, DbHeader& h) {
         // The case name contains "checksum", so the loop below skips reseal and the flipped last
         // byte really breaks the checksum. The version error is still the one reported.
         h.version = 7;
         b.back() ^= std::byte{1};
       },
       true, true, "BadVersion(7)"},
  };

  // Every bound of every section, checked in section order.
  const char* names[] = {"stars", "star_lists", "cell_offsets", "patterns", "slots"};
  // Record sizes in bytes, in the same order as names: stars 16, star list entries and cell
  // offsets 4, patterns 24, slots 8. The pattern cases above patch at 24-byte strides for the same
  // reason.
  const uint64_t record[] = {16, 4, 4, 24, 8};
  for (int s = 0; s < 5; ++s) {
    // Picks section s out of a header by index. s is captured by value, so the stored patches
    // still work after this loop ends and the cases run.
    auto ref = [s](DbHeader& h) -> SectionRef& {
      SectionRef* refs[] = {&h.stars, &h.star_lists, &h.cell_offsets, &h.patterns, &h.slots};
      return *refs[s];
    };
    const std::string text = std::string("BadSection(\"") + names[s] + "\")";
    const uint64_t rec = record[s];
    // names[s] and text are copied into the Case when it is pushed. Only ref and rec are needed
    // later, and those lambdas capture them by value.
    auto add = [&](Patch p) { cases.push_back({names[s], std::move(p), false, false, text}); };
    // Offset 444 lies inside the 448-byte header, so the section would overlap it.
    add([ref](Bytes&, DbHeader& h) { ref(h).offset = 444; });
    // An offset a few bytes below 2^64, so offset + length overflows and must not wrap past the
    // bounds check.
    add([ref](Bytes&, DbHeader& h) { ref(h).offset = ~0ull - 3; });
    // The length makes the section end exactly one record past the end of the file.
    add([ref, rec](Bytes& b, DbHeader& h) { ref(h).length = b.size() - ref(h).offset + rec; });
    // Two extra bytes leave a length that is no whole number of records.
    add([ref](Bytes&, DbHeader& h) { ref(h).length += 2; });
    // An offset two bytes off its 8-aligned place, with zero length, so even an empty section is
    // held to the bounds rules.
    add([ref](Bytes&, DbHeader& h) {
      ref(h).offset += 2;
      ref(h).length = 0;
    });
  }

  for (const Case& c : cases) {
    Bytes b = good;
    DbHeader h = h0;
    c.patch(b, h);
    // The TooShort case shrinks the file to 447 bytes. Writing the 448-byte header back would then
    // run past the end.
    if (b.size() >= sizeof h) put_header(b, h);
    // reseal recomputes the checksum over the damaged bytes, so the checksum check cannot mask the
    // rule under test. Cases whose name mentions "checksum" keep the stale sum on purpose.
    if (std::string(c.what).find("checksum") == std::string::npos) tools::reseal(b);
    EXPECT_EQ(load_text(b, c.checksum, c.contents), c.text) << c.what;
  }
}

TEST(Load, ChecksumOnlyWithItsFlagAndOnlyAfterTheHeader) {
  Bytes b = small_db();
  // A byte just past the header is covered by the checksum. It is caught with the checksum flag on
  // and goes unnoticed with it off, even though the contents flag is off in both loads.
  b[sizeof(DbHeader) + 5] ^= std::byte{0x40};
  EXPECT_EQ(load_text(b, true, false), "Checksum");
  EXPECT_EQ(load_text(b, false, false), "ok");

  Bytes h = small_db();
  // The checksum starts at byte 448, as Writer.LayoutAndCellGrouping checks. A header byte that no
  // rule reads therefore passes even full verification.
  h[17] ^= std::byte{1};  // an unread header byte
  EXPECT_EQ(load_text(h, true, true), "ok");
}

// The most slots one lookup can read: the longest run of occupied slots,
// wrapping round the end, plus the empty slot that stops it.
TEST(LongestProbe, LongestRunWrappingPlusOne) {
  // Trace of "xxx.....xxx": the three slots at the end wrap into the three at the start, a run of
  // 6, plus the empty slot that stops it, giving 7. A full table ("xxxx") is capped at the slot
  // count, and an all-empty table still reads 1 slot.
  const std::pair<const char*, uint32_t> cases[] = {
      {".", 1},    {"x", 1},    {"....", 1}, {"x...", 2},     {".xx.", 3},
      {"xx.x", 4}, {"x.xx", 4}, {"xxxx", 4}, {"x.x.x.x.", 2}, {"xxx.....xxx", 7},
  };
  for (const auto& [table, expected] : cases) {
    std::vector<SlotRecord> slots;
    // 'x' makes an occupied slot pointing at pattern 0; '.' makes the empty marker.
    for (const char* c = table; *c; ++c) slots.push_back({*c == 'x' ? 0u : kEmptySlot, 0, 0});
    EXPECT_EQ(longest_probe(slots), expected) << table;
  }
}

TEST(Load, EmptyFileOfJustAHeader) {
  // A file that is exactly a header: every section is empty at offset 448. The checksum is the FNV
  // basis, the hash of the empty tail. Zero slots fail under the slot count rule.
  Bytes b(448);
  DbHeader h{};
  h.magic = kDbMagic;
  h.version = 1;
  h.checksum = 0xcbf29ce484222325;
  for (SectionRef* s : {&h.stars, &h.star_lists, &h.cell_offsets, &h.patterns, &h.slots})
    *s = {448, 0};
  put_header(b, h);
  EXPECT_EQ(load_text(b, true, true), "BadSection(\"slot count\")");
}

TEST(Load, MisalignedStart) {
  const Bytes good = small_db();
  // The vector's storage has at least the default new alignment, so a view that starts 4 bytes in
  // cannot meet the loader's alignment. The extra 8 bytes leave room for the shift.
  Bytes shifted(good.size() + 8);
  std::memcpy(shifted.data() + 4, good.data(), good.size());
  EXPECT_EQ(load_text(std::span(shifted).subspan(4, good.size()), false, false), "Misaligned");
}

// A file length of exactly 2^31 passes and one more 8 bytes fails; an
// unbacked anonymous mapping stands in for the file, and without flags only
// its header is read.
TEST(Load, SizeLimitAndConstantTimeWithoutFlags) {
  const Bytes good = small_db();
  const size_t limit = size_t{1} << 31;
  // MAP_NORESERVE with an anonymous private mapping gives 2^31 + 8 bytes of zero pages without
  // committing memory. Only the pages the copy and the header read touch get backed.
  void* m = mmap(nullptr, limit + 8, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  std::memcpy(m, good.data(), good.size());
  const auto* p = static_cast<const std::byte*>(m);
  // Without flags only the header is read, so a 2 GiB view loads without touching the zero pages.
  // The sections it describes lie in the copied prefix.
  EXPECT_EQ(load_text({p, limit}, false, false), "ok");
  // Eight bytes over the limit are rejected on size alone, before any flag matters.
  EXPECT_EQ(load_text({p, limit + 8}, false, false), "BadSection(\"file too large\")");
  munmap(m, limit + 8);
}

TEST(Load, ViewsAndGuardedAccessors) {
  const tools::DbSpec desc = small_spec();
  auto t = make_db(desc);
  ASSERT_TRUE(t.has_value()) << t.error();
  const Database& db = t->db;
  ASSERT_EQ(db.stars().size(), 400u);
  ASSERT_EQ(db.bands().size(), 2u);
  EXPECT_EQ(db.band_star_list(0).size(), 400u);
  // Offsets per band are one more than the cells: 12·4^1 + 1 = 49 at depth 1 and 12·4^3 + 1 = 769
  // at depth 3.
  EXPECT_EQ(db.band_cells(0).size(), 49u);
  EXPECT_EQ(db.band_cells(1).size(), 769u);
  // A band index at or past band_count yields an empty view, not an error.
  EXPECT_TRUE(db.band_cells(2).empty());
  EXPECT_EQ(db.star_at(17).x, desc.stars[17].x);
  EXPECT_EQ(db.star_at(17).mag, 17);

  const uint32_t n = db.header().pattern_count;
  ASSERT_GT(n, 40u);
  // Ids at and past star_count, up to the uint32 maximum, return an all-zero record instead of
  // reading out of range.
  for (uint32_t id : {400u, 401u, 0xFFFFFFFFu}) {
    const StarRecord s = db.star_at(id);
    EXPECT_TRUE(s.x == 0 && s.y == 0 && s.z == 0 && s.mag == 0) << id;
  }
  // The same guard for patterns: indices from pattern_count upward give an all-zero record.
  for (uint32_t index : {n, n + 1, 0xFFFFFFFFu}) {
    const PatternRecord p = db.pattern_at(index);
    EXPECT_TRUE(p.star_ids[0] == 0 && p.star_ids[3] == 0 && p.band == 0 && p.size == 0 &&
                p.ratios[0] == 0 && p.ratios[4] == 0)
        << index;
  }
  // The first stored pattern is expected to be the quad 0..3, so its last star id is 3.
  EXPECT_EQ(db.pattern_at(0).star_ids[3], 3u);
}

TEST(StarRadec, Quadrants) {
  struct Case {
    float x, y, z;
    double ra, dec;
  } cases[] = {
      {1, 0, 0, 0, 0},       {0, 1, 0, kPi / 2, 0},
      {-1, 0, 0, kPi, 0},    {0, -1, 0, 3 * kPi / 2, 0},
      {0, 0, 1, 0, kPi / 2}, {0, 0, -2, 0, -kPi / 2},
      {1, -1e-30f, 0, 0, 0},  // just below RA 0 wraps to 0, not 2 pi
  };
  for (const Case& c : cases) {
    // The (0, 0, −2) case shows Dec comes out right from a vector that is not unit length. The
    // last case shows an RA a hair below zero is reported as 0 and never reaches 2π.
    const Vec2 rd = star_radec({c.x, c.y, c.z, 0, 0});
    EXPECT_NEAR(rd[0], c.ra, 1e-15) << c.x << " " << c.y << " " << c.z;
    EXPECT_LT(rd[0], 2 * kPi);
    EXPECT_NEAR(rd[1], c.dec, 1e-15);
  }
}

// ---- cone query ----

double angle(const std::array<double, 3>& c, const StarRecord& s) {
  // atan2(|c × s|, c · s) stays accurate near 0 and near π, where acos of a dot product loses
  // precision. Because both terms scale with |c|, a centre that is not normalised gives the same
  // angle.
  const double x = s.x, y = s.y, z = s.z;
  const double cx = c[1] * z - c[2] * y, cy = c[2] * x - c[0] * z, cz = c[0] * y - c[1] * x;
  return std::atan2(std::sqrt(cx * cx + cy * cy + cz * cz), c[0] * x + c[1] * y + c[2] * z);
}

// The reference: every star of the band's run in stored order (the writer
// stores runs by ascending cell, which the cone query must reproduce).
std::vector<uint32_t> brute_force(const Database& db, size_t band, const std::array<double, 3>& c,
                                  double radius) {
  // The reference walks the band's run in stored order with an inclusive ≤ radius test. Both the
  // id set and the order of stars_in_cone must match it.
  std::vector<uint32_t> out;
  for (uint32_t id : db.band_star_list(band))
    if (angle(c, db.star_at(id)) <= radius) out.push_back(id);
  return out;
}

// Stars over the whole sky, with extra ones crowded at both poles and
// across RA 0, at depths 0, 4 and 8.
struct ConeFixture : ::testing::Test {
  // Built once per suite in SetUpTestSuite and shared by both tests, because encoding 20001 stars
  // at depth 8 is costly.
  static inline std::optional<testing::TinyDb> t;
  static void SetUpTestSuite() {
    tools::DbSpec desc;
    desc.stars = testing::random_stars(12000, 11);
    // Four crowds of 2000 stars within 0.01 rad of the north pole, the south pole, RA 0 / Dec 0
    // and RA 0 / Dec 0.7. Each gets a different seed through the growing star count.
    for (auto [ra, dec] : {std::pair{0.0, kPi / 2}, {0.0, -kPi / 2}, {0.0, 0.0}, {0.0, 0.7}}) {
      auto crowd = testing::random_stars_in_cap(2000, ra, dec, 0.01, 5 + desc.stars.size());
      desc.stars.insert(desc.stars.end(), crowd.begin(), crowd.end());
    }
    // Appended last, so the pole star's id is stars().size() − 1. BoundaryAndRejectedInputs relies
    // on that.
    desc.stars.push_back(tools::star_record({0, 0, 1}, 0));  // exactly at the pole
    // Three bands over every star, at depths 0, 4 and 8: 12, 3072 and 786432 cells.
    for (uint32_t depth : {0u, 4u, 8u})
      desc.bands.push_back({1, 1, depth, testing::all_ids(desc.stars.size())});
    auto made = make_db(desc);
    ASSERT_TRUE(made.has_value()) << made.error();
    t.emplace(std::move(*made));
  }
  static void TearDownTestSuite() { t.reset(); }
};

TEST_F(ConeFixture, MatchesBruteForceInIdsAndOrder) {
  const Database& db = t->db;
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> uni(0, 1);
  struct Cone {
    std::array<double, 3> c;
    double r;
  };
  std::vector<Cone> cones = {
      {{0, 0, 1}, 0.001},
      {{0, 0, 1}, 0.02},
      {{0, 0, -1}, 0.005},
      {{0, 0, -1}, 0.3},
      {{1, 0, 0}, 0.004},
      {{1, -1e-9, 0}, 0.01},
      {unit_vector(2 * kPi - 1e-7, 0), 0.003},
      {unit_vector(0, 0.7), 0.0},
      {{0, 0, 1}, 0.0},
      {{0, 0, 1}, kPi / 4},
      {{0.3, 0.2, -0.1}, 1.0},
      {{0, 0, 1}, kPi},
      {{1, 1, 1}, std::nextafter(kPi / 4, 0.0)},
      {{1e3, -2e3, 5e2}, 0.05},  // not normalised
  };
  for (int i = 0; i < 200; ++i) {
    const double ra = uni(rng) * 2 * kPi, dec = std::asin(2 * uni(rng) - 1);
    // Radii log-uniform between 1e-6 and 0.9 rad, so tiny cones inside one cell are as common as
    // wide ones.
    const double r = std::exp(std::log(1e-6) + uni(rng) * (std::log(0.9) - std::log(1e-6)));
    cones.push_back({unit_vector(ra, dec), r});
  }
  size_t nonempty = 0;
  for (size_t band = 0; band < 3; ++band)
    for (const Cone& cone : cones) {
      std::vector<uint32_t> got;
      // stars_in_cone appends to its output. Each call starts from an empty got.
      db.stars_in_cone(band, cone.c, cone.r, got);
      const std::vector<uint32_t> want = brute_force(db, band, cone.c, cone.r);
      ASSERT_EQ(got, want) << "band " << band << " centre " << cone.c[0] << "," << cone.c[1] << ","
                           << cone.c[2] << " radius " << cone.r;
      nonempty += !got.empty();
    }
  // There are three bands per cone, so more non-empty results than cones means most queries found
  // something.
  EXPECT_GT(nonempty, cones.size());  // the comparison is not vacuous
}

TEST_F(ConeFixture, BoundaryAndRejectedInputs) {
  const Database& db = t->db;
  const StarRecord s = db.star_at(123);
  const std::array<double, 3> c = unit_vector(1.1, 0.4);
  // The radius is the exact angle of star 123, so the star lies on the boundary. The inclusive
  // test must still return it.
  const double r = angle(c, s);
  const uint32_t sentinel = 0xABCDEF;

  // The sentinel checks that the query appends and never clears what the caller already holds.
  std::vector<uint32_t> out{sentinel};
  db.stars_in_cone(2, c, r, out);
  EXPECT_EQ(out.front(), sentinel);
  EXPECT_NE(std::find(out.begin(), out.end(), 123u), out.end()) << "a star at exactly radius";

  std::vector<uint32_t> pole;
  // A zero radius at the pole returns only the star exactly there. The crowd within 0.01 rad is
  // excluded.
  db.stars_in_cone(1, {0, 0, 1}, 0.0, pole);
  EXPECT_EQ(pole, std::vector<uint32_t>{static_cast<uint32_t>(db.stars().size() - 1)});

  const double nan = std::nan(""), inf = INFINITY;
  struct Bad {
    size_t band;
    std::array<double, 3> c;
    double r;
  } bad[] = {{3, c, 0.1},           {99, c, 0.1},          {0, c, -1e-12},        {0, c, nan},
             {0, {nan, 0, 1}, 0.1}, {0, {0, inf, 1}, 0.1}, {0, {0, 0, -inf}, 1.0}};
  for (const Bad& b : bad) {
    std::vector<uint32_t> o{sentinel};
    db.stars_in_cone(b.band, b.c, b.r, o);
    EXPECT_EQ(o, std::vector<uint32_t>{sentinel}) << b.band << " " << b.r;
  }

  std::vector<uint32_t> all;
  // Radius π covers the whole sphere, so band 0, which holds every star, returns all of them.
  db.stars_in_cone(0, c, kPi, all);
  EXPECT_EQ(all.size(), db.stars().size());
}

// A direction at angle about atan(rho) from c (a unit vector), towards phi.
std::array<double, 3> offset_from(const std::array<double, 3>& c, double rho, double phi) {
  // The helper axis is z unless c is within about 25° of a pole, where x is used so the cross
  // product does not vanish.
  const std::array<double, 3> a =
      std::abs(c[2]) < 0.9 ? std::array{0.0, 0.0, 1.0} : std::array{1.0, 0.0, 0.0};
  // u = a × c, normalised, and v = c × u form an orthonormal pair perpendicular to unit c.
  std::array<double, 3> u = {a[1] * c[2] - a[2] * c[1], a[2] * c[0] - a[0] * c[2],
                             a[0] * c[1] - a[1] * c[0]};
  const double nu = std::hypot(u[0], u[1], u[2]);
  for (double& x : u) x /= nu;
  const std::array<double, 3> v = {c[1] * u[2] - c[2] * u[1], c[2] * u[0] - c[0] * u[2],
                                   c[0] * u[1] - c[1] * u[0]};
  std::array<double, 3> p{};
  // p is left unnormalised, at length √(1 + ρ²), so its angle from c is atan ρ, slightly less than
  // ρ.
  for (int j = 0; j < 3; ++j) p[j] = c[j] + rho * (std::cos(phi) * u[j] + std::sin(phi) * v[j]);
  return p;
}

// At depth 29 no file can hold the cell table, so the coverage itself is
// checked: it holds the depth-29 cell of every direction inside tiny cones.
TEST(ConeCells, CoverTinyConesAtDepth29) {
  // HEALPix's own order-29 NEST base gives each direction's cell independently of cone_cells.
  const T_Healpix_Base<int64> hp(29, NEST);
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> uni(0, 1);
  struct Centre {
    double ra, dec;
  } centres[] = {{0, kPi / 2}, {1, -kPi / 2 + 1e-9}, {0, 0}, {2 * kPi - 1e-12, 0.3},
                 {3, 0.72},    {0.785398, 0.7297}};
  for (const Centre& ce : centres)
    for (double radius : {0.0, 1e-10, 1e-8, 1e-6}) {
      const auto c = unit_vector(ce.ra, ce.dec);
      // Ranges are half-open [first, last): covered tests r[0] ≤ cell < r[1].
      const auto ranges = cone_cells(29, c, radius);
      ASSERT_FALSE(ranges.empty());
      for (size_t i = 0; i < ranges.size(); ++i) {
        EXPECT_LT(ranges[i][0], ranges[i][1]);
        if (i) {
          // A strict < between one range's end and the next one's start means adjacent ranges must
          // have been merged.
          EXPECT_LT(ranges[i - 1][1], ranges[i][0]) << "ascending, disjoint";
        }
      }
      auto covered = [&](const std::array<double, 3>& p) {
        const auto cell = static_cast<uint64_t>(hp.vec2pix(vec3(p[0], p[1], p[2])));
        for (const auto& r : ranges)
          if (r[0] <= cell && cell < r[1]) return true;
        return false;
      };
      EXPECT_TRUE(covered(c)) << ce.ra << " " << ce.dec << " " << radius;
      int tested = 0;
      for (int k = 0; k < 300; ++k) {
        // ρ = radius·√u spreads points uniformly over the disc's area. atan ρ ≤ ρ keeps them
        // inside the cone, and the check below skips any that rounding puts outside.
        const auto p = offset_from(c, radius * std::sqrt(uni(rng)), uni(rng) * 2 * kPi);
        if (angle_between(c, p) > radius) continue;
        ++tested;
        EXPECT_TRUE(covered(p)) << ce.ra << " " << ce.dec << " " << radius;
      }
      if (radius > 0) {
        // At least 200 of the 300 samples must be checked, so the coverage test is not empty.
        EXPECT_GT(tested, 200);
      }
    }
}

// Without verify_contents a damaged cell table loads; the query must stay
// inside the band's run (AddressSanitizer watches the exact-size copy) and
// skip exactly the cells whose range is broken.
TEST(Cone, DamagedCellTableSkipsBrokenCells) {
  tools::DbSpec desc;
  desc.stars = testing::random_stars(3000, 21);
  // Depth 2 gives 12·16 = 192 cells. Band 0's run holds 1000 stars, and band 1's run follows it in
  // the same section.
  desc.bands.push_back({1, 1, 2, testing::all_ids(1000)});  // band 0: ids 0..999
  desc.bands.push_back({1, 1, 2, testing::all_ids(3000)});
  auto encoded = tools::encode_database(desc);
  ASSERT_TRUE(encoded.has_value());
  const DbHeader h = header_of(encoded->bytes);
  // Entry i of band 0's offset table is at table + 4·i, and entry 192 is the run's end.
  const uint64_t table = h.cell_offsets.offset + h.bands[0].cell_offsets_start * 4;
  const uint32_t cells = 12 * 16;

  struct Damage {
    const char* what;
    uint32_t cell;
    uint32_t value;
  } damage[] = {
      {"offset past the run, into the next band's", 100, 1500},
      {"offset far past the section", 50, 0xFFFFFF00},
      {"offset below the previous one", 120, 3},
      {"last offset past the run", cells, 2000},
  };
  for (const Damage& d : damage) {
    Bytes b = encoded->bytes;
    put<uint32_t>(b, table + 4ull * d.cell, d.value);
    // Loads with no checks, then confirms that the contents check alone would have rejected the
    // same bytes.
    auto db = Database::load(b, false, false);
    ASSERT_TRUE(db.has_value()) << d.what;
    EXPECT_EQ(load_text(b, false, true), "BadSection(\"cell offsets contents\")") << d.what;

    const auto run = db->band_star_list(0);
    const auto off = db->band_cells(0);
    std::vector<uint32_t> want;
    // The expected result is every cell whose range is ordered and inside the run, concatenated in
    // cell order. The broken cells contribute nothing.
    for (uint32_t cell = 0; cell < cells; ++cell)
      if (off[cell] <= off[cell + 1] && off[cell + 1] <= run.size())
        want.insert(want.end(), run.begin() + off[cell], run.begin() + off[cell + 1]);

    std::vector<uint32_t> all;
    db->stars_in_cone(0, {0, 0, 1}, kPi, all);
    EXPECT_EQ(all, want) << d.what;
    // Smaller cones around 100 of band 0's stars must also return only ids from the expected set.
    for (uint32_t i = 0; i < 100; ++i) {
      const StarRecord s = db->star_at(i * 7);
      std::vector<uint32_t> near;
      db->stars_in_cone(0, {s.x, s.y, s.z}, 0.3, near);
      for (uint32_t id : near) EXPECT_NE(std::find(want.begin(), want.end(), id), want.end());
    }
  }
}

TEST(Cone, NoBandsNoStars) {
  Bytes b = small_db();
  DbHeader h = header_of(b);
  h.band_count = 0;
  put_header(b, h);
  // Loads with the checksum but without contents verification. With it, the patterns would have no
  // band, per the earlier case.
  auto db = Database::load(b, true, false);
  ASSERT_TRUE(db.has_value());
  std::vector<uint32_t> out;
  db->stars_in_cone(0, {1, 0, 0}, kPi, out);
  EXPECT_TRUE(out.empty());
}

// ---- the writer ----

TEST(Writer, RefusesSpecsItCannotWrite) {
  using Edit = std::function<void(tools::DbSpec&)>;
  struct Case {
    const char* what;
    Edit edit;
  } cases[] = {
      {"nine bands", [](tools::DbSpec& s) { s.bands.resize(9, s.bands[0]); }},
      {"depth 30", [](tools::DbSpec& s) { s.bands[1].depth = 30; }},
      {"depth 13 cannot fit in 2^31 bytes", [](tools::DbSpec& s) { s.bands[1].depth = 13; }},
      {"zero size scale", [](tools::DbSpec& s) { s.bands[0].size_scale_rad = 0; }},
      {"size scale past 3 pi", [](tools::DbSpec& s) { s.bands[0].size_scale_rad = 9.5; }},
      {"zero fov", [](tools::DbSpec& s) { s.bands[1].fov_deg = 0; }},
      {"negative fov", [](tools::DbSpec& s) { s.bands[0].fov_deg = -1; }},
      {"fov past 180", [](tools::DbSpec& s) { s.bands[0].fov_deg = 181; }},
      {"NaN fov", [](tools::DbSpec& s) { s.bands[0].fov_deg = NAN; }},
      {"band star id out of range", [](tools::DbSpec& s) { s.bands[0].star_ids.push_back(400); }},
      {"pattern star id out of range", [](tools::DbSpec& s) { s.patterns[2].star_ids[1] = 400; }},
      {"pattern band out of range", [](tools::DbSpec& s) { s.patterns[2].band = 2; }},
      {"zero star vector", [](tools::DbSpec& s) { s.stars[3] = StarRecord{}; }},
      {"NaN star vector", [](tools::DbSpec& s) { s.stars[3].y = NAN; }},
      {"max_load 0", [](tools::DbSpec& s) { s.max_load = 0; }},
      {"max_load above 1", [](tools::DbSpec& s) { s.max_load = 1.5; }},
  };
  for (const Case& c : cases) {
    tools::DbSpec desc = small_spec();
    c.edit(desc);
    auto e = tools::encode_database(desc);
    EXPECT_FALSE(e.has_value()) << c.what;
    if (!e) {
      // Each refusal must carry a non-empty message.
      EXPECT_FALSE(e.error().message().empty());
    }
  }
}

TEST(Writer, LayoutAndCellGrouping) {
  tools::DbSpec desc = small_spec();
  // Reversing band 0's ids lets the in-cell order check below tell kept order from re-sorted
  // order.
  std::reverse(desc.bands[0].star_ids.begin(), desc.bands[0].star_ids.end());
  auto e = tools::encode_database(desc);
  ASSERT_TRUE(e.has_value());
  const DbHeader h = header_of(e->bytes);
  for (const SectionRef& s : {h.stars, h.star_lists, h.cell_offsets, h.patterns, h.slots})
    EXPECT_EQ(s.offset % 8, 0u);
  // The checksum covers everything after the 448-byte header and nothing in it.
  EXPECT_EQ(h.checksum, fnv1a64(std::span(e->bytes).subspan(448)));
  EXPECT_EQ(e->stats.file_bytes, e->bytes.size());

  auto db = Database::load(e->bytes, true, true);
  ASSERT_TRUE(db.has_value());
  for (size_t b = 0; b < 2; ++b) {
    const auto run = db->band_star_list(b);
    const auto off = db->band_cells(b);
    EXPECT_EQ(run.size(), desc.bands[b].star_ids.size());
    // Each position in cell k's range holds a star whose cell at the band's depth is k, so runs
    // are grouped by ascending cell.
    for (uint64_t cell = 0; cell + 1 < off.size(); ++cell)
      for (uint32_t pos = off[cell]; pos < off[cell + 1]; ++pos)
        ASSERT_EQ(tools::star_cell(db->star_at(run[pos]), desc.bands[b].depth), cell);
    // Within a cell the given order is kept (band 0 was given in descending id order).
    for (uint64_t cell = 0; b == 0 && cell + 1 < off.size(); ++cell)
      for (uint32_t pos = off[cell] + 1; pos < off[cell + 1]; ++pos)
        EXPECT_GT(run[pos - 1], run[pos]);
  }
  // Each stored slot carries the tag of its record's base key.
  for (const SlotRecord& slot : db->slots()) {
    if (slot.pattern_index == kEmptySlot) continue;
    const PatternRecord p = db->pattern_at(slot.pattern_index);
    const auto sky = pattern::sky_pattern({db->star_at(p.star_ids[0]), db->star_at(p.star_ids[1]),
                                           db->star_at(p.star_ids[2]), db->star_at(p.star_ids[3])});
    ASSERT_TRUE(sky.has_value());
    // The stored tag is the key hash shifted right by 48, recomputed here from the pattern's own
    // stars.
    EXPECT_EQ(slot.tag, pattern::key_hash(pattern::base_key(sky->ratios)) >> 48);
  }
}

TEST(Writer, SkipsPatternsLargerThanTheScale) {
  tools::DbSpec desc = small_spec();
  // Quads of consecutive stars in the 5° cap span more than the 0.5° scale, so the writer must
  // skip some.
  desc.bands[0].size_scale_rad = 0.5 / kRadToDeg;  // quads of consecutive stars span degrees
  auto e = tools::encode_database(desc);
  ASSERT_TRUE(e.has_value());
  EXPECT_GT(e->stats.skipped_too_large, 0u);
  auto db = Database::load(e->bytes, true, true);
  ASSERT_TRUE(db.has_value());
  // The stored count must equal the given patterns minus those skipped as too large or degenerate.
  EXPECT_EQ(db->header().pattern_count,
            desc.patterns.size() - e->stats.skipped_too_large - e->stats.skipped_degenerate);
  for (const PatternRecord& p : db->patterns()) {
    const auto sky = pattern::sky_pattern({db->star_at(p.star_ids[0]), db->star_at(p.star_ids[1]),
                                           db->star_at(p.star_ids[2]), db->star_at(p.star_ids[3])});
    ASSERT_TRUE(sky.has_value());
    EXPECT_LE(sky->longest, db->bands()[p.band].size_scale_rad * (1 + 0.5 / 65535));
  }
}

TEST(Writer, WritesThroughATemporaryFile) {
  const std::string dir = ::testing::TempDir() + "kestrune_db_writer";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/kestrune.krdb";

  auto stats = tools::write_database(small_spec(), path);
  ASSERT_TRUE(stats.has_value()) << stats.error().message();
  // Mapping the written file checks that its size matches the stats and that it passes full
  // verification.
  auto mapped = cli::map_file(path);
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(mapped->bytes().size(), stats->file_bytes);
  EXPECT_TRUE(Database::load(mapped->bytes(), true, true).has_value());

  // A failing write (the target is a directory) leaves no file behind.
  const std::string blocked = dir + "/blocked";
  // A non-empty directory at the target cannot be replaced, so the final step of the write fails.
  std::filesystem::create_directories(blocked + "/inner");
  auto failed = tools::write_database(small_spec(), blocked);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("os error"), std::string::npos)
      << failed.error().message();
  // Only regular files are counted, so the blocked directory is ignored. A count of 1 means no
  // temporary file from the failed write is left.
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    files += entry.is_regular_file();
  EXPECT_EQ(files, 1u) << "only the first database remains";

  // A target whose parent directory does not exist must fail, not create it.
  EXPECT_FALSE(tools::write_database(small_spec(), dir + "/missing/kestrune.krdb").has_value());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrune
