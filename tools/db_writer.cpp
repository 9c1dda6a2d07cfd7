// db_writer.cpp — laying out, filling and writing a star database.
#include "tools/db_writer.hpp"

#include <healpix_cxx/healpix_base.h>
#include <healpix_cxx/vec3.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <sstream>
#include <thread>

#include "cli/platform.hpp"
#include "core/pattern.hpp"

namespace kestrune::tools {

namespace {

// Concatenates the texts of its arguments.
template <class... Args>
std::string cat(const Args&... args) {
  // Streams each argument into one string in order, so numbers appear as an ostream formats them.
  std::ostringstream os;
  (os << ... << args);
  return os.str();
}

// Returns a std::unexpected that converts to any std::expected<T, WriteError>, so validate,
// encode_database and write_file_atomic can all return it directly.
std::unexpected<WriteError> error(std::string text) {
  return std::unexpected(WriteError{std::move(text)});
}

// Rounds up to the next multiple of 8: 13 becomes 20 & ~7 = 16, and 16 stays 16.
uint64_t align8(uint64_t v) { return (v + 7) & ~uint64_t{7}; }

// A star passes only when all three components are finite and at least one is non-zero; validate
// refuses a description holding any other star.
bool usable_star(const StarRecord& s) {
  return std::isfinite(s.x) && std::isfinite(s.y) && std::isfinite(s.z) &&
         (s.x != 0 || s.y != 0 || s.z != 0);
}

// Below this many patterns the records are worked out on one thread.
constexpr size_t kParallelPatterns = 1 << 16;

// The output of one thread: keys[i] is the base key of records[i], and fill_slots stores that
// index i in the slot table.
struct RecordRun {
  std::vector<PatternRecord> records;
  std::vector<pattern::PatternKey> keys;
  uint32_t degenerate = 0;  // sky pattern absent
  uint32_t too_large = 0;   // longest separation above size_scale_rad
};

// The records and base keys of patterns [first, last), in order.
void make_records(const DbSpec& desc, size_t first, size_t last, RecordRun& run) {
  // Skipped patterns make these vectors shorter than [first, last), so the reservation is an upper
  // bound.
  run.records.reserve(last - first);
  run.keys.reserve(last - first);
  for (size_t i = first; i < last; ++i) {
    const PatternSpec& p = desc.patterns[i];
    const std::array<StarRecord, 4> stars = {desc.stars[p.star_ids[0]], desc.stars[p.star_ids[1]],
                                             desc.stars[p.star_ids[2]], desc.stars[p.star_ids[3]]};
    // An absent sky pattern is counted and dropped, so from here on record indices no longer match
    // desc.patterns indices.
    const std::optional<pattern::Pattern> sky = pattern::sky_pattern(stars);
    if (!sky) {
      ++run.degenerate;
      continue;
    }
    // Scales the longest separation to 16 bits: longest 0.01 rad with size_scale_rad 0.02 gives
    // round(32767.5) = 32768. The negated test also counts a NaN size as too large.
    const double size = std::round(sky->longest / desc.bands[p.band].size_scale_rad * 65535.0);
    if (!(size <= 65535)) {
      ++run.too_large;
      continue;
    }
    PatternRecord rec{};
    std::copy(p.star_ids.begin(), p.star_ids.end(), rec.star_ids);
    // Each ratio becomes a byte: 0.5 * 255 = 127.5, rounded by lround to 128.
    for (size_t k = 0; k < 5; ++k)
      rec.ratios[k] = static_cast<uint8_t>(std::lround(sky->ratios[k] * 255.0));
    rec.band = p.band;
    rec.size = static_cast<uint16_t>(size);
    run.records.push_back(rec);
    // The key comes from the unquantised ratios, not the stored bytes.
    run.keys.push_back(pattern::base_key(sky->ratios));
  }
}

std::string system_error(cli::platform::ErrorCode err) { return cli::platform::error_text(err); }

// Entries of the star_lists and cell_offsets sections.
struct SectionEntries {
  uint64_t lists = 0;
  uint64_t cells = 0;
};

// Checks every bound of a description before anything is allocated, and
// counts the entries of the band sections.
std::expected<SectionEntries, WriteError> validate(const DbSpec& desc) {
  // Every check runs before any allocation, so a refused description costs only this pass.
  const uint64_t star_count = desc.stars.size();
  if (star_count > UINT32_MAX) return error("too many stars");
  if (desc.bands.size() > kDbMaxBands)
    return error(cat(desc.bands.size(), " bands, at most ", kDbMaxBands));
  // Written negated so that a NaN max_load, which fails both comparisons, is refused too.
  if (!(desc.max_load > 0 && desc.max_load <= 1)) return error("max_load must lie in (0, 1]");
  for (size_t i = 0; i < star_count; ++i)
    if (!usable_star(desc.stars[i])) return error(cat("star ", i, " has no direction"));

  SectionEntries entries;
  for (size_t b = 0; b < desc.bands.size(); ++b) {
    const BandSpec& band = desc.bands[b];
    if (band.depth > kDbMaxDepth)
      return error(cat("band ", b, ": depth ", band.depth, " above ", kDbMaxDepth));
    // The same bounds the reader checks on every load: a file it would refuse is not written.
    if (!(band.size_scale_rad > 0 && band.size_scale_rad <= kDbMaxSizeScaleRad) ||
        !(band.fov_deg > 0 && band.fov_deg <= kDbMaxBandFovDeg))
      return error(cat("band ", b, ": bad fov_deg or size_scale_rad"));
    for (uint32_t id : band.star_ids)
      if (id >= star_count) return error(cat("band ", b, ": star id ", id, " out of range"));
    if (band.star_ids.size() > UINT32_MAX) return error(cat("band ", b, ": too many stars"));
    // A band needs cells + 1 four-byte offsets; a band whose offsets alone would pass the file
    // limit is refused here, before the sums below can grow.
    const uint64_t cells = cell_count(band.depth);
    if (cells + 1 > kDbMaxFileBytes / 4)
      return error(cat("band ", b, ": depth ", band.depth, " too deep for a file"));
    entries.lists += band.star_ids.size();
    // The extra entry is the end sentinel that write_bands stores at off[cells].
    entries.cells += cells + 1;
  }
  for (size_t i = 0; i < desc.patterns.size(); ++i) {
    const PatternSpec& p = desc.patterns[i];
    if (p.band >= desc.bands.size())
      return error(cat("pattern ", i, ": band ", unsigned{p.band}, " out of range"));
    for (uint32_t id : p.star_ids)
      if (id >= star_count) return error(cat("pattern ", i, ": star id ", id, " out of range"));
  }
  return entries;
}

// The records and base keys of every pattern, in order. Two halves are
// worked out at the same time and joined.
RecordRun pattern_records(const DbSpec& desc) {
  // Below kParallelPatterns, half is the whole count and no second thread starts; with 100000
  // patterns this thread takes [0, 50000) and the other [50000, 100000).
  const size_t half =
      desc.patterns.size() < kParallelPatterns ? desc.patterns.size() : desc.patterns.size() / 2;
  RecordRun head, tail;
  // Reserving the full count lets the tail be appended below without a reallocation.
  head.records.reserve(desc.patterns.size());  // room for the tail's too
  head.keys.reserve(desc.patterns.size());
  {
    // The jthread joins when this block ends, so tail is complete before the merge; appending tail
    // after head keeps pattern order. Both threads only read desc.
    std::jthread second;
    if (half < desc.patterns.size())
      second = std::jthread([&] { make_records(desc, half, desc.patterns.size(), tail); });
    make_records(desc, 0, half, head);
  }
  head.records.insert(head.records.end(), tail.records.begin(), tail.records.end());
  head.keys.insert(head.keys.end(), tail.keys.begin(), tail.keys.end());
  head.degenerate += tail.degenerate;
  head.too_large += tail.too_large;
  return head;
}

// The header's section references: the header, then the sections in order,
// each at a multiple of 8.
void place_sections(DbHeader& header, uint64_t star_count, const SectionEntries& entries,
                    uint64_t pattern_count, uint64_t slot_count) {
  // Each section starts at the aligned end of the one before: if stars end at 1000 and star_lists
  // is 12 bytes long, star_lists sits at 1000 and cell_offsets at 1016. List entries and cell
  // offsets are 4 bytes each.
  header.stars = {kDbHeaderBytes, star_count * sizeof(StarRecord)};
  header.star_lists = {align8(header.stars.offset + header.stars.length), entries.lists * 4};
  header.cell_offsets = {align8(header.star_lists.offset + header.star_lists.length),
                         entries.cells * 4};
  header.patterns = {align8(header.cell_offsets.offset + header.cell_offsets.length),
                     pattern_count * sizeof(PatternRecord)};
  header.slots = {align8(header.patterns.offset + header.patterns.length),
                  slot_count * sizeof(SlotRecord)};
}

// Each band's star list, grouped by ascending cell, and its cell offsets;
// fills the bands' header entries.
void write_bands(const DbSpec& desc, DbHeader& header, std::byte* base) {
  // The casts rely on the 8-aligned offsets that place_sections gives and on an 8-aligned buffer.
  auto* lists = reinterpret_cast<uint32_t*>(base + header.star_lists.offset);
  auto* offsets = reinterpret_cast<uint32_t*>(base + header.cell_offsets.offset);
  uint64_t list_at = 0;
  uint64_t cells_at = 0;
  std::vector<std::pair<uint64_t, uint32_t>> by_cell;  // (cell, id), reused across bands
  for (size_t b = 0; b < desc.bands.size(); ++b) {
    const BandSpec& band = desc.bands[b];
    const uint64_t cells = cell_count(band.depth);
    const T_Healpix_Base<int64> hp(static_cast<int>(band.depth), NEST);
    by_cell.clear();
    for (uint32_t id : band.star_ids) {
      const StarRecord& s = desc.stars[id];
      // The cell is taken from the stored f32 direction, the same computation as star_cell.
      by_cell.emplace_back(static_cast<uint64_t>(hp.vec2pix(vec3(s.x, s.y, s.z))), id);
    }
    // A stable sort keeps the given order of stars within one cell.
    std::stable_sort(by_cell.begin(), by_cell.end(),
                     [](const auto& a, const auto& c) { return a.first < c.first; });

    BandEntry& e = header.bands[b];
    e.fov_deg = band.fov_deg;
    e.size_scale_rad = band.size_scale_rad;
    e.depth = band.depth;
    e.star_list_len = static_cast<uint32_t>(by_cell.size());
    e.star_list_start = list_at;
    e.cell_offsets_start = cells_at;

    uint32_t* run = lists + list_at;
    uint32_t* off = offsets + cells_at;
    size_t pos = 0;
    // off[c] is the first list position of cell c, and its stars are run[off[c]] to run[off[c+1] -
    // 1]. With 4 cells and stars in cells 1, 1, 3 this gives off = 0, 0, 2, 2, 3.
    for (uint64_t cell = 0; cell < cells; ++cell) {
      off[cell] = static_cast<uint32_t>(pos);
      while (pos < by_cell.size() && by_cell[pos].first == cell) {
        run[pos] = by_cell[pos].second;
        ++pos;
      }
    }
    // The sentinel lets the last cell's end be read like any other.
    off[cells] = static_cast<uint32_t>(pos);
    list_at += by_cell.size();
    cells_at += cells + 1;
  }
}

// The open-addressing table: each record under its key's hash, linear
// probing. Returns the most slots one insertion visited.
uint32_t fill_slots(std::span<SlotRecord> slots, std::span<const pattern::PatternKey> keys) {
  // Every slot starts empty, so the probe loop below stops at the first free slot.
  for (SlotRecord& s : slots) s = SlotRecord{kEmptySlot, 0, 0};
  // The mask works only for a power-of-two size, which encode_database provides through bit_ceil.
  // Since slot_count is at least the record count, every insertion finds a free slot.
  const uint64_t mask = slots.size() - 1;
  uint32_t longest = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    const uint64_t h = pattern::key_hash(keys[i]);
    uint64_t s = h & mask;
    uint32_t probes = 1;
    while (slots[s].pattern_index != kEmptySlot) {
      s = (s + 1) & mask;
      ++probes;
    }
    // The slot keeps the record index and the top 16 bits of the hash as a tag. probes counts the
    // slots visited, the taken one included, so an empty home slot counts as 1.
    slots[s] = SlotRecord{static_cast<uint32_t>(i), static_cast<uint16_t>(h >> 48), 0};
    longest = std::max(longest, probes);
  }
  return longest;
}

}  // namespace

StarRecord star_record(double ra, double dec, int16_t mag) {
  return star_record(unit_vector(ra, dec), mag);
}

StarRecord star_record(const std::array<double, 3>& v, int16_t mag) {
  // A zero vector gives 0/0 components, which are not finite, so validate later refuses that star.
  const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  return {static_cast<float>(v[0] / len), static_cast<float>(v[1] / len),
          static_cast<float>(v[2] / len), mag, 0};
}

uint64_t star_cell(const StarRecord& star, uint32_t depth) {
  const T_Healpix_Base<int64> base(static_cast<int>(depth), NEST);
  return static_cast<uint64_t>(base.vec2pix(vec3(star.x, star.y, star.z)));
}

// The checksum covers only the bytes after the header, so storing it inside the header leaves the
// sum unchanged; an image shorter than the header is left as it is.
void reseal(std::vector<std::byte>& bytes) {
  if (bytes.size() < kDbHeaderBytes) return;
  const uint64_t sum = fnv1a64(std::span(bytes).subspan(kDbHeaderBytes));
  std::memcpy(bytes.data() + offsetof(DbHeader, checksum), &sum, sizeof sum);
}

std::expected<EncodedDb, WriteError> encode_database(const DbSpec& desc) {
  const auto entries = validate(desc);
  if (!entries) return std::unexpected(entries.error());
  const uint64_t star_count = desc.stars.size();

  // Pattern records first: the slot table is sized by the ones that survive.
  RecordRun run = pattern_records(desc);
  const std::vector<PatternRecord>& records = run.records;
  WriteStats stats;
  stats.skipped_degenerate = run.degenerate;
  stats.skipped_too_large = run.too_large;
  // Record indices must stay below kEmptySlot, the value that marks a free slot.
  if (records.size() >= kEmptySlot) return error("too many patterns");
  stats.patterns_written = static_cast<uint32_t>(records.size());

  // With 1000 records and max_load 0.5, wanted is 2000; with min_slots 1, bit_ceil then gives 2048
  // slots.
  const double wanted = std::ceil(static_cast<double>(records.size()) / desc.max_load);
  // The cap comes before the casts so that bit_ceil never gets a value that would overflow.
  if (wanted > double{uint64_t{1} << 31}) return error("slot table too large");
  const uint64_t slot_count = std::bit_ceil(
      std::max<uint64_t>({uint64_t{1}, desc.min_slots, static_cast<uint64_t>(wanted)}));
  if (slot_count > UINT32_MAX) return error("slot table too large");
  stats.slot_count = static_cast<uint32_t>(slot_count);

  // The header is filled locally and copied into the image only after longest_probe is known.
  DbHeader header{};
  place_sections(header, star_count, *entries, records.size(), slot_count);
  const uint64_t file_bytes = header.slots.offset + header.slots.length;
  if (file_bytes > kDbMaxFileBytes)
    return error(cat("database of ", file_bytes, " bytes exceeds 2^31"));
  stats.file_bytes = file_bytes;

  EncodedDb out;
  // resize zero-fills, so the padding between sections is zero and the checksum depends only on
  // the contents.
  out.bytes.resize(file_bytes);
  std::byte* base = out.bytes.data();
  header.magic = kDbMagic;
  header.version = kDbVersion;
  header.band_count = static_cast<uint32_t>(desc.bands.size());
  header.star_count = static_cast<uint32_t>(star_count);
  header.pattern_count = static_cast<uint32_t>(records.size());
  header.slot_count = static_cast<uint32_t>(slot_count);

  // The copies are guarded because an empty vector's data() may be null.
  if (star_count) std::memcpy(base + header.stars.offset, desc.stars.data(), header.stars.length);
  write_bands(desc, header, base);
  if (!records.empty())
    std::memcpy(base + header.patterns.offset, records.data(), header.patterns.length);
  const std::span<SlotRecord> slots(reinterpret_cast<SlotRecord*>(base + header.slots.offset),
                                    slot_count);
  stats.longest_probe = fill_slots(slots, run.keys);
  // Lets readers tell a damaged table from a long probe.
  header.longest_probe = longest_probe(slots);

  std::memcpy(base, &header, sizeof header);
  // This comes last, after every section and the header are in place.
  reseal(out.bytes);
  out.stats = stats;
  return out;
}

std::expected<void, WriteError> write_file_atomic(const std::string& path,
                                                  const std::vector<std::byte>& bytes) {
  namespace platform = cli::platform;
  const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // A device or a pipe at the path (-o /dev/null) is written to: a rename
  // would put a regular file in place of the system's node.
  if (!platform::replaceable(path)) {
    auto file = platform::OutputFile::create(path);
    if (!file) return error(cat("opening ", path, ": ", system_error(file.error())));
    if (auto w = file->write(data); !w)
      return error(cat("writing ", path, ": ", system_error(w.error())));
    if (auto c = file->close(); !c)
      return error(cat("closing ", path, ": ", system_error(c.error())));
    return {};
  }
  // The temporary sits beside the target, so the rename stays in one directory; the pid keeps two
  // processes writing the same path apart.
  const std::string temp = cat(path, ".tmp", getpid());
  auto file = platform::OutputFile::create(temp);
  if (!file) return error(cat("creating ", temp, ": ", system_error(file.error())));

  // Closes the file, ignoring that result, and removes the temporary, so a failed write leaves no
  // stray file.
  auto abandon = [&](const char* what, platform::ErrorCode err) {
    (void)file->close();
    platform::remove_file(temp);
    return error(cat(what, " ", temp, ": ", system_error(err)));
  };
  if (auto w = file->write(data); !w) return abandon("writing", w.error());
  // Syncing before the rename means the name never points at data that has not reached the disk.
  if (auto s = file->sync(); !s) return abandon("syncing", s.error());
  // The file is not closed again here; only the temporary is removed.
  if (auto c = file->close(); !c) {
    platform::remove_file(temp);
    return error(cat("closing ", temp, ": ", system_error(c.error())));
  }
  // On failure the temporary is removed.
  if (auto r = platform::rename_replacing(temp, path); !r) {
    platform::remove_file(temp);
    return error(cat("renaming ", temp, " to ", path, ": ", system_error(r.error())));
  }
  return {};
}

// If encoding fails, nothing is written to the disk.
std::expected<WriteStats, WriteError> write_database(const DbSpec& desc, const std::string& path) {
  auto encoded = encode_database(desc);
  if (!encoded) return std::unexpected(encoded.error());
  if (auto written = write_file_atomic(path, encoded->bytes); !written)
    return std::unexpected(written.error());
  return encoded->stats;
}

}  // namespace kestrune::tools
