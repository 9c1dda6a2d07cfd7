// engine_smoke — runs the engine on image files and prints everything it
// decided, exactly, so that two builds of the engine (Linux and Windows under
// Wine) can be compared byte for byte with diff.
//
//   kestrune_engine_smoke <database.krdb> <image>...
//
// The database and each image are read into 8-byte-aligned memory (no file
// mapping: this exercises the engine alone, not the front end's platform
// code). Numbers print as the shortest text that reads back to the same
// double, with the bit pattern beside it. The search runs on a clock that
// never advances, so its outcome cannot depend on the speed of the machine;
// the times go to standard error, apart from what is compared.
#include <bit>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "core/db.hpp"
#include "core/fits.hpp"
#include "core/image_input.hpp"
#include "core/plane.hpp"
#include "core/solve_image.hpp"

namespace {

using namespace kestrune;

// Holds a file's bytes in 64-bit words so that the data starts on an 8-byte boundary, while `size`
// keeps the true byte count. For example, a 13-byte file takes 2 words (16 bytes), and bytes()
// spans only the first 13.
struct AlignedFile {
  std::vector<uint64_t> words;
  size_t size = 0;
  std::span<const std::byte> bytes() const {
    return {reinterpret_cast<const std::byte*>(words.data()), size};
  }
};

// Takes the size from the filesystem first, then requires fread to deliver exactly that many
// bytes. A failed stat, a failed open or a short read all give nullopt, with no partial result.
std::optional<AlignedFile> read_file(const char* path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return std::nullopt;
  AlignedFile file;
  file.size = size;
  // Rounds up to whole words: (13 + 7) / 8 = 2. resize zero-fills, so any bytes past `size` in the
  // last word are zero.
  file.words.resize((size + 7) / 8);
  const bool read = std::fread(file.words.data(), 1, size, f) == size;
  std::fclose(f);
  if (!read) return std::nullopt;
  return file;
}

// Never advances: no search can time out, whatever the machine's speed.
class FrozenClock final : public Clock {
 public:
  double now_ms() override { return 0; }
};

// Fractional milliseconds of wall time, used only for the timing lines on standard error.
double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Builds one output line and writes it to stdout only when end() is called. text() and num()
// return *this, so a line is built as one chain.
class Out {
 public:
  Out& text(std::string_view s) {
    line_ += s;
    return *this;
  }
  // to_chars without a precision gives the shortest text that reads back to the same double. The
  // raw bits follow in lowercase hex without leading zeros, so 1.0 prints " 1/0x3ff0000000000000".
  Out& num(double v) {
    char buf[64];
    auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    line_ += ' ';
    line_.append(buf, end);
    end = std::to_chars(buf, buf + sizeof buf, std::bit_cast<uint64_t>(v), 16).ptr;
    line_ += "/0x";
    line_.append(buf, end);
    return *this;
  }
  // Decimal with a leading space and no bit pattern. Callers wrap integers as uint64_t{...} so
  // this overload is chosen rather than the double one.
  Out& num(uint64_t v) {
    line_ += ' ' + std::to_string(v);
    return *this;
  }
  void end() {
    line_ += '\n';
    std::fwrite(line_.data(), 1, line_.size(), stdout);
    line_.clear();
  }

 private:
  std::string line_;
};

// Cuts at the last '/' or '\\', so "C:\\img\\a.fits" and "img/a.fits" both print as "a.fits" and
// the two builds name images alike.
std::string_view base_name(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// FITS bytes go through FitsImage::parse; every other detected format goes through
// image_input::decode, which also reports bits, orientation and channels. Each error is printed
// here and becomes nullopt, so the caller only counts the failure.
std::optional<SamplePlane> decode(std::span<const std::byte> bytes, Out& out) {
  const auto format = image_input::ImageFormat::detect(bytes);
  if (!format) {
    out.text("  unknown format").end();
    return std::nullopt;
  }
  out.text("  format ").text(format->name()).end();
  if (*format == image_input::ImageFormat::Fits) {
    auto image = fits::FitsImage::parse(bytes);
    if (!image) {
      out.text("  error ").text(image.error().message()).end();
      return std::nullopt;
    }
    return image->to_samples();
  }
  auto decoded = image_input::decode(bytes);
  if (!decoded) {
    out.text("  error ").text(decoded.error().message()).end();
    return std::nullopt;
  }
  out.text("  decoded bits")
      .num(uint64_t{decoded->bits})
      .text(" orientation")
      .num(uint64_t{decoded->orientation})
      .text(" channels")
      .num(uint64_t{decoded->channels})
      .end();
  return SamplePlane{std::move(decoded->plane), decoded->width, decoded->height};
}

void print_wcs(const Wcs& wcs, Out& out) {
  out.text("  crval").num(wcs.crval[0]).num(wcs.crval[1]).end();
  out.text("  crpix").num(wcs.crpix[0]).num(wcs.crpix[1]).end();
  out.text("  cd").num(wcs.cd[0]).num(wcs.cd[1]).num(wcs.cd[2]).num(wcs.cd[3]).end();
  // The SIP order and coefficient lines appear only when the solution carries SIP terms.
  if (!wcs.sip) return;
  out.text("  sip order").num(uint64_t{wcs.sip->order}).end();
  out.text("  sip a");
  for (double v : wcs.sip->a) out.num(v);
  out.end();
  out.text("  sip b");
  for (double v : wcs.sip->b) out.num(v);
  out.end();
}

// Hashes the detected stars as raw bytes instead of listing them. Background, noise and the search
// statistics print for both outcomes before the solved/not-solved branch.
void print_result(const ImageSolve& solved, Out& out) {
  const auto stars = std::as_bytes(std::span(solved.stars));
  out.text("  stars").num(uint64_t{solved.stars.size()}).text(" fnv1a").num(fnv1a64(stars)).end();
  out.text("  background")
      .num(double{solved.background_level})
      .text(" noise")
      .num(double{solved.noise_level})
      .end();
  const SolveStats& stats = stats_of(solved.result);
  out.text("  stars_used")
      .num(uint64_t{stats.stars_used})
      .text(" quads_tried")
      .num(uint64_t{stats.quads_tried})
      .end();
  // A failed solve prints its reason and stops here, so none of the solution lines follow.
  if (const auto* none = std::get_if<NotSolved>(&solved.result)) {
    out.text("  not solved ").text(to_string(none->reason)).end();
    return;
  }
  const auto& s = std::get<Solution>(solved.result);
  out.text("  solved ra").num(s.ra_deg).text(" dec").num(s.dec_deg).end();
  out.text("  scale").num(s.scale_arcsec).text(" rotation").num(s.rotation_deg).end();
  out.text("  fov").num(s.fov_w_deg).num(s.fov_h_deg).text(" rms").num(s.rms).end();
  // Parity is shifted by one before the unsigned cast, so a parity of -1 prints as 0 and 1 as 2
  // rather than wrapping.
  out.text("  false_alarm")
      .num(s.false_alarm)
      .text(" parity")
      .num(static_cast<uint64_t>(s.parity + 1))
      .text(" band")
      .num(uint64_t{s.band})
      .end();
  print_wcs(s.wcs, out);
  // The FITS header text is compared through its FNV-1a hash, not printed in full.
  const std::string header = s.wcs.to_fits_header();
  out.text("  header").num(fnv1a64(std::as_bytes(std::span(header)))).end();
}

}  // namespace

// Exits with 2 on a usage error, with 1 if the database cannot be read or loaded or any image
// fails, and with 0 otherwise.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: kestrune_engine_smoke <database.krdb> <image>...\n", stderr);
    return 2;
  }
#ifdef _WIN32
  // Line feeds only, as on Linux, so that the two outputs compare byte for byte.
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  auto start = std::chrono::steady_clock::now();
  const auto db_file = read_file(argv[1]);
  if (!db_file) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  auto db = Database::load(db_file->bytes(), false, false);
  if (!db) {
    std::fprintf(stderr, "loading %s: %s\n", argv[1], db.error().message().c_str());
    return 1;
  }
  // Database loading time goes to stderr, keeping stdout identical between builds.
  std::fprintf(stderr, "database: %.0f ms\n", ms_since(start));

  Out out;
  int failures = 0;
  // Each image's failure is printed on stdout, counted, and the loop moves on, so one bad image
  // does not hide the results of the rest.
  for (int i = 2; i < argc; ++i) {
    out.text("image ").text(base_name(argv[i])).end();
    const auto file = read_file(argv[i]);
    if (!file) {
      out.text("  unreadable").end();
      ++failures;
      continue;
    }
    // Restarted after the file read, so decode_ms covers decoding only.
    start = std::chrono::steady_clock::now();
    const auto plane = decode(file->bytes(), out);
    if (!plane) {
      ++failures;
      continue;
    }
    const double decode_ms = ms_since(start);
    out.text("  plane")
        .num(uint64_t{plane->width})
        .num(uint64_t{plane->height})
        .text(" fnv1a")
        .num(fnv1a64(std::as_bytes(std::span(plane->samples))))
        .end();
    // A fresh frozen clock for each solve. The real elapsed time is measured beside it with
    // steady_clock and only reported on stderr.
    FrozenClock clock;
    start = std::chrono::steady_clock::now();
    auto solved = solve_image_with_stars(*db, plane->samples, plane->width, plane->height,
                                         kFrontEndExtractParams, kFrontEndSolveParams, clock);
    const double solve_ms = ms_since(start);
    if (!solved) {
      out.text("  error ").text(solved.error().message()).end();
      ++failures;
      continue;
    }
    print_result(*solved, out);
    std::fprintf(stderr, "%s: decode %.1f ms, solve %.1f ms\n", argv[i], decode_ms, solve_ms);
  }
  return failures == 0 ? 0 : 1;
}
