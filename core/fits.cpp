// fits.cpp — the FITS header scan and keyword values, and the primary image
// converted to 16-bit samples.
#include "core/fits.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "core/image_input.hpp"
#include "core/numfmt.hpp"

namespace kestrune::fits {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return trim_end(s);
}

bool equals_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

// Decimal number grammar: sign, digits with an optional point (at least one
// digit), optional exponent; or inf, infinity, nan in any case.
std::optional<double> parse_number(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (equals_ci(body, "inf") || equals_ci(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (equals_ci(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  size_t i = 0, digits = 0;
  auto is_digit = [&](size_t k) { return k < body.size() && body[k] >= '0' && body[k] <= '9'; };
  while (is_digit(i)) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (is_digit(i)) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    if (!is_digit(i)) return std::nullopt;
    while (is_digit(i)) ++i;
  }
  if (i != body.size()) return std::nullopt;

  double v = 0.0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves v alone on overflow and underflow; strtod rounds both.
    std::string copy(body);
    v = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

FitsError unsupported(std::string detail) {
  return FitsError{FitsErrorKind::Unsupported, std::move(detail)};
}

// The unsigned integer as wide as a sample of type T.
template <typename T>
using BitsOf = std::conditional_t<sizeof(T) == 2, uint16_t,
                                  std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>;

// The stored (big-endian) bits of one sample of type T.
template <typename T>
BitsOf<T> load_be_bits(const std::byte* p) {
  BitsOf<T> u;
  std::memcpy(&u, p, sizeof u);
  if constexpr (std::endian::native == std::endian::little) u = std::byteswap(u);
  return u;
}

template <typename T>
T load_be(const std::byte* p) {
  return std::bit_cast<T>(load_be_bits<T>(p));
}

// Round half away from zero and clamp to 0..65535; NaN gives 0. Adding the
// largest double below one half and truncating rounds exactly as
// "fraction >= 0.5 rounds up" does on this range, and it leaves no branch,
// so the conversion loops vectorise.
inline uint16_t to_u16(double w) {
  double c = w + 0.49999999999999994;
  c = c > 0.0 ? c : 0.0;
  c = c < 65535.0 ? c : 65535.0;
  return static_cast<uint16_t>(static_cast<int32_t>(c));
}

// Samples handled between two reports to the caller's release hook; each
// block is first brought into native byte order, in a scratch list made
// once per call.
constexpr size_t kBlock = size_t{1} << 14;

// The stored bits of a sample kind, and an integer with the order of its
// finite values: integers are their own key; IEEE values turn from sign and
// magnitude into two's complement, so that one integer comparison orders
// them and the exponent bits alone tell infinities and NaN apart.
template <typename T>
struct Order {
  using Bits = BitsOf<T>;
  using Key = std::make_signed_t<Bits>;
  static constexpr bool kFloat = std::is_floating_point_v<T>;
  static constexpr int kTop = 8 * sizeof(Bits) - 1;
  static constexpr Bits kExponent = sizeof(T) == 4 ? Bits(0x7F800000u) : Bits(0x7FF0000000000000u);
  static constexpr Key kMagnitude = std::numeric_limits<Key>::max();

  static Bits bits(const std::byte* p) { return load_be_bits<T>(p); }
  // All ones for a finite value, else zero: the magnitude below the
  // exponent of infinity leaves the top bit set after the subtraction.
  static Key finite_mask(Bits u) {
    return static_cast<Key>((u & static_cast<Bits>(kMagnitude)) - kExponent) >> kTop;
  }
  static Key key(Bits u) {
    const auto s = static_cast<Key>(u);
    if constexpr (kFloat) return s ^ ((s >> kTop) & kMagnitude);
    return s;
  }
  static T value(Key k) {
    if constexpr (kFloat)
      return std::bit_cast<T>(static_cast<Bits>(k ^ ((k >> kTop) & kMagnitude)));
    return static_cast<T>(k);
  }
};

template <typename T>
void to_native(const std::byte* p, size_t n, typename Order<T>::Bits* out) {
  for (size_t i = 0; i < n; ++i) out[i] = Order<T>::bits(p + i * sizeof(T));
}

// Smallest and largest finite physical value, the slow way: each sample
// scaled, then tested. Needed only when scaling overflows at the extremes.
template <typename T>
bool physical_range(const FitsImage& img, double& lo, double& hi) {
  const size_t total = size_t{img.width} * img.height * img.planes;
  lo = std::numeric_limits<double>::infinity();
  hi = -std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < total; ++i) {
    double v =
        static_cast<double>(load_be<T>(img.data.data() + i * sizeof(T))) * img.bscale + img.bzero;
    if (std::isfinite(v)) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  return lo <= hi;
}

// Scaling is monotonic (each rounding step is), so the extremes of the
// physical values are the scaled extremes of the stored ones, provided those
// stay finite. The stored extremes come from integer keys.
template <typename T>
bool value_range(const FitsImage& img, const ReleaseBytes& done,
                 std::vector<typename Order<T>::Bits>& scratch, double& lo, double& hi) {
  using O = Order<T>;
  using Key = typename O::Key;
  constexpr Key kMax = std::numeric_limits<Key>::max(), kMin = std::numeric_limits<Key>::min();
  const size_t total = size_t{img.width} * img.height * img.planes;
  Key kmin = kMax, kmax = kMin;
  for (size_t from = 0; from < total; from += kBlock) {
    const size_t n = std::min(kBlock, total - from);
    to_native<T>(img.data.data() + from * sizeof(T), n, scratch.data());
    const auto* u = scratch.data();
    Key bmin = kMax, bmax = kMin;
    for (size_t i = 0; i < n; ++i) {
      const Key k = O::key(u[i]);
      if constexpr (O::kFloat) {
        const Key f = O::finite_mask(u[i]);
        bmin = std::min(bmin, static_cast<Key>((k & f) | (kMax & ~f)));
        bmax = std::max(bmax, static_cast<Key>((k & f) | (kMin & ~f)));
      } else {
        bmin = std::min(bmin, k);
        bmax = std::max(bmax, k);
      }
    }
    kmin = std::min(kmin, bmin);
    kmax = std::max(kmax, bmax);
    if (done) done(img.data.subspan(from * sizeof(T), n * sizeof(T)));
  }
  // The extreme keys of IEEE values are NaN patterns, so for them an empty
  // range stays empty; integer samples are all finite.
  if (O::kFloat && kmin > kmax) return false;
  double a = static_cast<double>(O::value(kmin)) * img.bscale + img.bzero;
  double b = static_cast<double>(O::value(kmax)) * img.bscale + img.bzero;
  if (img.bscale < 0) std::swap(a, b);
  if (std::isfinite(a) && std::isfinite(b)) {
    lo = a;
    hi = b;
    return true;
  }
  return physical_range<T>(img, lo, hi);
}

template <typename T>
void convert_general(const FitsImage& img, uint16_t* out, const ReleaseBytes& done) {
  using Bits = typename Order<T>::Bits;
  const size_t n = size_t{img.width} * img.height;
  const double bscale = img.bscale, bzero = img.bzero;
  std::vector<Bits> scratch(kBlock * img.planes);

  double lo = 0.0, hi = 0.0;
  double scale = 1.0;
  if (value_range<T>(img, done, scratch, lo, hi)) {
    lo = std::min(lo, 0.0);
    double range = hi - lo;
    if (range == 0.0) {
      scale = 1.0;
    } else if (std::is_floating_point_v<T> && range <= 1.000001) {
      scale = 65535.0;  // unit-range data fill the 16 bits
    } else if (range > 65535.0) {
      scale = 65535.0 / range;
    }
  } else {
    lo = 0.0;  // no finite value at all
  }

  const double planes = static_cast<double>(img.planes);
  for (size_t from = 0; from < n; from += kBlock) {
    const size_t count = std::min(kBlock, n - from);
    for (size_t k = 0; k < img.planes; ++k) {
      to_native<T>(img.data.data() + (k * n + from) * sizeof(T), count,
                   scratch.data() + k * kBlock);
    }
    auto physical = [&](size_t k, size_t i) {
      return static_cast<double>(std::bit_cast<T>(scratch[k * kBlock + i])) * bscale + bzero;
    };
    uint16_t* o = out + from;
    if (img.planes == 1) {
      for (size_t i = 0; i < count; ++i) o[i] = to_u16((physical(0, i) - lo) * scale);
    } else if (img.planes == 3) {
      for (size_t i = 0; i < count; ++i) {
        const double sum = 0.0 + physical(0, i) + physical(1, i) + physical(2, i);
        o[i] = to_u16((sum / planes - lo) * scale);
      }
    } else {
      for (size_t i = 0; i < count; ++i) {
        double sum = 0.0;
        for (size_t k = 0; k < img.planes; ++k) sum += physical(k, i);
        o[i] = to_u16((sum / planes - lo) * scale);
      }
    }
    if (done) {
      for (size_t k = 0; k < img.planes; ++k) {
        done(img.data.subspan((k * n + from) * sizeof(T), count * sizeof(T)));
      }
    }
  }
}

}  // namespace

std::string FitsError::message() const {
  switch (kind) {
    case FitsErrorKind::NotFits:
      return "not a FITS file";
    case FitsErrorKind::Unsupported:
      return "unsupported FITS: " + detail;
    case FitsErrorKind::Truncated:
      return "truncated FITS file";
  }
  return {};
}

std::optional<std::string_view> FitsHeader::keyword(std::string_view name) const {
  for (const auto& [key, value] : cards) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

std::string card_str(std::span<const std::byte> card) {
  std::string text(card.size(), ' ');
  for (size_t i = 0; i < card.size(); ++i) {
    auto b = static_cast<unsigned char>(card[i]);
    text[i] = b > 0x7F ? '?' : static_cast<char>(b);
  }
  return text;
}

std::string parse_value(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  if (i < text.size() && text[i] == '\'') {
    std::string out;
    for (++i; i < text.size(); ++i) {
      if (text[i] == '\'') {
        if (i + 1 < text.size() && text[i + 1] == '\'') {
          out.push_back('\'');
          ++i;
          continue;
        }
        break;
      }
      out.push_back(text[i]);
    }
    out.resize(trim_end(out).size());
    return out;
  }
  std::string_view rest = text.substr(i);
  rest = rest.substr(0, rest.find('/'));
  return std::string(trim(rest));
}

std::optional<double> lookup_f64(std::span<const Card> cards, std::string_view name) {
  for (const auto& [key, value] : cards) {
    if (key != name) continue;
    std::string text = value;
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == 'D' || c == 'd'; }, 'E');
    return parse_number(text);
  }
  return std::nullopt;
}

std::expected<int64_t, FitsError> int_keyword(std::span<const Card> cards, std::string_view name) {
  auto v = lookup_f64(cards, name);
  if (!v) return std::unexpected(unsupported("missing " + std::string(name)));
  if (!std::isfinite(*v) || std::trunc(*v) != *v) {
    return std::unexpected(unsupported(std::string(name) + " = " + fmt_shortest(*v)));
  }
  // 2^63 is exactly representable; everything from there up saturates.
  if (*v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (*v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(*v);
}

namespace {

// The cards of the header that starts at `start` (a whole card must lie
// there), up to its END card, and where its data begin.
std::expected<HeaderScan, FitsError> scan_cards(std::span<const std::byte> file, size_t start,
                                                size_t max_blocks) {
  HeaderScan scan;
  for (size_t p = start;; p += kCardBytes) {
    if (p - start == max_blocks * kBlockBytes) {
      return std::unexpected(
          unsupported("no END card in the first " + std::to_string(max_blocks) + " header blocks"));
    }
    std::string card = card_str(file.subspan(p, kCardBytes));
    std::string_view keyword = trim_end(std::string_view(card).substr(0, 8));
    if (keyword == "END") {
      scan.data_offset = (p + kCardBytes + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
      return scan;
    }
    if (!keyword.empty() && card[8] == '=' && card[9] == ' ') {
      scan.header.cards.emplace_back(std::string(keyword),
                                     parse_value(std::string_view(card).substr(10)));
    }
    if (p + 2 * kCardBytes > file.size()) {
      return std::unexpected(FitsError{FitsErrorKind::Truncated, {}});
    }
  }
}

// Bytes of the data that follow an extension header, padding included:
// |BITPIX| / 8 * GCOUNT * (PCOUNT + NAXIS1 * ... * NAXISn). None when the
// header does not say or the size overflows.
std::optional<uint64_t> extension_data_bytes(std::span<const Card> cards) {
  auto bitpix = int_keyword(cards, "BITPIX");
  auto naxis = int_keyword(cards, "NAXIS");
  if (!bitpix || !naxis || *naxis < 0 || *naxis > 999) return std::nullopt;
  if (*bitpix != 8 && *bitpix != 16 && *bitpix != 32 && *bitpix != 64 && *bitpix != -32 &&
      *bitpix != -64)
    return std::nullopt;
  // PCOUNT and GCOUNT default to 0 and 1 when absent.
  auto count = [&](std::string_view name, int64_t absent) -> std::optional<int64_t> {
    if (std::none_of(cards.begin(), cards.end(), [&](const Card& c) { return c.first == name; }))
      return absent;
    auto v = int_keyword(cards, name);
    return v ? std::optional<int64_t>(*v) : std::nullopt;
  };
  const auto pcount = count("PCOUNT", 0), gcount = count("GCOUNT", 1);
  if (!pcount || !gcount) return std::nullopt;
  uint64_t elements = *naxis > 0 ? 1 : 0;
  for (int64_t i = 1; i <= *naxis; ++i) {
    auto n = int_keyword(cards, "NAXIS" + std::to_string(i));
    if (!n || *n < 0 || __builtin_mul_overflow(elements, static_cast<uint64_t>(*n), &elements))
      return std::nullopt;
  }
  const int64_t bytes = (*bitpix < 0 ? -*bitpix : *bitpix) / 8;
  uint64_t size = 0;
  if (*pcount < 0 || *gcount < 0 ||
      __builtin_add_overflow(elements, static_cast<uint64_t>(*pcount), &size) ||
      __builtin_mul_overflow(size, static_cast<uint64_t>(*gcount), &size) ||
      __builtin_mul_overflow(size, static_cast<uint64_t>(bytes), &size) ||
      __builtin_add_overflow(size, kBlockBytes - 1, &size))
    return std::nullopt;
  return size / kBlockBytes * kBlockBytes;
}

// A primary header without an image (NAXIS = 0) usually means that the image
// sits in an extension: as it is (XTENSION = 'IMAGE'), or tile-compressed in
// a table (a BINTABLE with ZIMAGE = T, as fpack writes). Only the primary
// image is read, so the error says which of these the file holds. The walk
// is bounded in extensions and header blocks; damage ends it quietly.
FitsError without_primary_image(std::span<const std::byte> file, size_t offset) {
  constexpr size_t kMaxExtensions = 16;
  const std::string none = "no image in the primary header (NAXIS = 0)";
  size_t ext = 1;
  for (; ext <= kMaxExtensions; ++ext) {
    if (offset >= file.size()) break;  // the file ends: nothing more to look at
    if (file.size() - offset < kCardBytes) return unsupported(none);
    auto scan = scan_cards(file, offset, kMaxHeaderBlocks / kMaxExtensions);
    if (!scan || scan->header.cards.empty() || scan->header.cards.front().first != "XTENSION")
      return unsupported(none);
    const auto& cards = scan->header.cards;
    const std::string_view xtension = scan->header.cards.front().second;
    const std::string n = std::to_string(ext);
    if (xtension == "BINTABLE" && scan->header.keyword("ZIMAGE") == "T") {
      return unsupported("tile-compressed image (the primary header has NAXIS = 0, extension " + n +
                         " is a BINTABLE with ZIMAGE = T); uncompress it first, e.g. with "
                         "funpack");
    }
    auto naxis = int_keyword(cards, "NAXIS");
    if (xtension == "IMAGE" && naxis && *naxis >= 2) {
      return unsupported(none + "; the image is in extension " + n +
                         " (XTENSION = 'IMAGE'), and only a primary image is read");
    }
    auto size = extension_data_bytes(cards);
    if (!size || __builtin_add_overflow(scan->data_offset, *size, &offset))
      return unsupported(none);
  }
  if (ext > kMaxExtensions) return unsupported(none);
  return unsupported(ext == 1 ? none + " and no extension follows"
                              : none + ", nor in its " + std::to_string(ext - 1) +
                                    (ext == 2 ? " extension" : " extensions"));
}

// The image's axes once NAXIS is known to be 2 or 3.
struct ImageAxes {
  int64_t width = 0;   // NAXIS1
  int64_t height = 0;  // NAXIS2
  size_t planes = 1;   // NAXIS3, 1 or 3
};

std::expected<ImageAxes, FitsError> read_axes(std::span<const Card> cards, int64_t naxis) {
  ImageAxes axes;
  if (naxis == 3) {
    auto naxis3 = int_keyword(cards, "NAXIS3");
    if (!naxis3) return std::unexpected(naxis3.error());
    if (*naxis3 != 1 && *naxis3 != 3) {
      return std::unexpected(unsupported("NAXIS3 = " + std::to_string(*naxis3)));
    }
    axes.planes = static_cast<size_t>(*naxis3);
  }

  auto naxis1 = int_keyword(cards, "NAXIS1");
  if (!naxis1) return std::unexpected(naxis1.error());
  auto naxis2 = int_keyword(cards, "NAXIS2");
  if (!naxis2) return std::unexpected(naxis2.error());
  constexpr int64_t kMaxAxis = std::numeric_limits<uint32_t>::max();
  if (*naxis1 < 1 || *naxis1 > kMaxAxis || *naxis2 < 1 || *naxis2 > kMaxAxis) {
    return std::unexpected(unsupported("NAXIS1\u00d7NAXIS2 = " + std::to_string(*naxis1) +
                                       "\u00d7" + std::to_string(*naxis2)));
  }
  axes.width = *naxis1;
  axes.height = *naxis2;
  return axes;
}

// 16-bit samples are taken signed or offset to unsigned, never scaled; the
// other kinds take any finite scaling that keeps the values apart.
std::optional<FitsError> scaling_refusal(Sample sample, double bzero, double bscale) {
  if (sample.kind == Sample::I16) {
    if (bzero != 0.0 && bzero != 32768.0) return unsupported("BZERO = " + fmt_shortest(bzero));
    if (bscale != 1.0) return unsupported("BSCALE = " + fmt_shortest(bscale));
  } else if (!std::isfinite(bzero) || !std::isfinite(bscale) || bscale == 0.0) {
    return unsupported("BSCALE = " + fmt_shortest(bscale) + ", BZERO = " + fmt_shortest(bzero));
  }
  return std::nullopt;
}

// The bytes of the data, within the raster formats' limits, from the header:
// the pixels bound the plane, the bytes bound the two passes over every
// plane of the data. Neither product can overflow: each axis is below 2^32.
std::expected<uint64_t, FitsError> data_bytes(const ImageAxes& axes, Sample sample) {
  const uint64_t pixels = static_cast<uint64_t>(axes.width) * static_cast<uint64_t>(axes.height);
  const std::string size_text =
      std::to_string(axes.width) + " \u00d7 " + std::to_string(axes.height);
  if (pixels > image_input::kMaxPixels) {
    return std::unexpected(unsupported("image too large: " + size_text + " pixels (the limit is " +
                                       std::to_string(image_input::kMaxPixelsMp) + " MP)"));
  }
  const uint64_t size = pixels * axes.planes * sample.bytes();
  if (size > image_input::kMaxBufferBytes) {
    const std::string planes =
        axes.planes > 1 ? ", " + std::to_string(axes.planes) + " planes" : "";
    return std::unexpected(
        unsupported("image too large: " + size_text + " pixels" + planes + " of " +
                    std::to_string(sample.bytes()) + "-byte samples (the limit is " +
                    std::to_string(image_input::kMaxBufferBytes / 1'000'000) + " MB)"));
  }
  return size;
}

}  // namespace

std::expected<HeaderScan, FitsError> scan_header(std::span<const std::byte> file) {
  static constexpr std::string_view kSimple = "SIMPLE  =";
  if (file.size() < kCardBytes) return std::unexpected(FitsError{FitsErrorKind::NotFits, {}});
  std::string first = card_str(file.first(kCardBytes));
  if (!first.starts_with(kSimple) || parse_value(std::string_view(first).substr(10)) != "T") {
    return std::unexpected(FitsError{FitsErrorKind::NotFits, {}});
  }
  return scan_cards(file, 0, kMaxHeaderBlocks);
}

std::optional<Sample> Sample::from_bitpix(int64_t bitpix) {
  switch (bitpix) {
    case 16:
      return Sample{I16};
    case 32:
      return Sample{I32};
    case -32:
      return Sample{F32};
    case -64:
      return Sample{F64};
    default:
      return std::nullopt;
  }
}

size_t Sample::bytes() const {
  switch (kind) {
    case I16:
      return 2;
    case I32:
    case F32:
      return 4;
    case F64:
      return 8;
  }
  return 0;
}

double Sample::read(Kind kind, std::span<const std::byte> bytes) {
  switch (kind) {
    case I16:
      return load_be<int16_t>(bytes.data());
    case I32:
      return load_be<int32_t>(bytes.data());
    case F32:
      return load_be<float>(bytes.data());
    case F64:
      return load_be<double>(bytes.data());
  }
  return 0.0;
}

std::expected<FitsImage, FitsError> FitsImage::parse(std::span<const std::byte> file) {
  auto scan = scan_header(file);
  if (!scan) return std::unexpected(scan.error());
  FitsImage img;
  img.header = std::move(scan->header);
  const auto& cards = img.header.cards;

  auto bitpix = int_keyword(cards, "BITPIX");
  if (!bitpix) return std::unexpected(bitpix.error());
  // Without a primary image (a BITPIX of 8 often comes with it) the primary
  // header's values say nothing useful; where the image is does.
  auto rejected = [&](std::string detail) {
    if (int_keyword(cards, "NAXIS").value_or(-1) == 0)
      return std::unexpected(without_primary_image(file, scan->data_offset));
    return std::unexpected(unsupported(std::move(detail)));
  };
  auto sample = Sample::from_bitpix(*bitpix);
  if (!sample) return rejected("BITPIX = " + std::to_string(*bitpix));
  auto naxis = int_keyword(cards, "NAXIS");
  if (!naxis) return std::unexpected(naxis.error());
  if (*naxis != 2 && *naxis != 3) return rejected("NAXIS = " + std::to_string(*naxis));
  const auto axes = read_axes(cards, *naxis);
  if (!axes) return std::unexpected(axes.error());

  img.bzero = lookup_f64(cards, "BZERO").value_or(0.0);
  img.bscale = lookup_f64(cards, "BSCALE").value_or(1.0);
  if (auto refused = scaling_refusal(*sample, img.bzero, img.bscale)) {
    return std::unexpected(std::move(*refused));
  }
  const auto size = data_bytes(*axes, *sample);
  if (!size) return std::unexpected(size.error());
  uint64_t end = 0;
  if (__builtin_add_overflow(uint64_t{scan->data_offset}, *size, &end) || end > file.size()) {
    return std::unexpected(FitsError{FitsErrorKind::Truncated, {}});
  }

  if (auto bayer = img.header.keyword("BAYERPAT")) img.bayer_pattern = std::string(*bayer);
  img.data = file.subspan(scan->data_offset, static_cast<size_t>(*size));
  img.planes = axes->planes;
  img.width = static_cast<uint32_t>(axes->width);
  img.height = static_cast<uint32_t>(axes->height);
  img.bitpix = static_cast<int32_t>(*bitpix);
  img.sample = *sample;
  return img;
}

SamplePlane FitsImage::to_samples(const ReleaseBytes& done) const {
  SamplePlane plane;
  plane.width = width;
  plane.height = height;
  const size_t n = size_t{width} * height;
  plane.samples.resize(n);
  uint16_t* out = plane.samples.data();
  const std::byte* d = data.data();

  if (sample.kind == Sample::I16 && planes == 1) {
    const bool offset = bzero == 32768.0;
    for (size_t from = 0; from < n; from += kBlock) {
      const size_t count = std::min(kBlock, n - from);
      if (offset) {
        // raw + 32768 is the raw pattern with its sign bit flipped.
        for (size_t i = from; i < from + count; ++i) {
          out[i] = static_cast<uint16_t>(Order<int16_t>::bits(d + 2 * i) ^ 0x8000u);
        }
      } else {
        for (size_t i = from; i < from + count; ++i) {
          auto v = static_cast<int16_t>(Order<int16_t>::bits(d + 2 * i));
          out[i] = static_cast<uint16_t>(v > 0 ? v : 0);
        }
      }
      if (done) done(data.subspan(2 * from, 2 * count));
    }
    return plane;
  }

  switch (sample.kind) {
    case Sample::I16:
      convert_general<int16_t>(*this, out, done);
      break;
    case Sample::I32:
      convert_general<int32_t>(*this, out, done);
      break;
    case Sample::F32:
      convert_general<float>(*this, out, done);
      break;
    case Sample::F64:
      convert_general<double>(*this, out, done);
      break;
  }
  return plane;
}

}  // namespace kestrune::fits
