// image_input.cpp — format detection and the JPEG, PNG and TIFF decoders, each
// reduced to one luminance plane in the file's stored orientation, then turned upright.
#include "core/image_input.hpp"

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
#include <libexif/exif-data.h>
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>

namespace kestrune::image_input {
namespace {

constexpr size_t kTiffMaxSingleAlloc = 256u << 20;  // libtiff's intermediate buffers

// A decoder's output: the luminance plane as the file stores it, before the
// orientation is applied.
struct Stored {
  std::vector<uint16_t> plane;  // width * height
  size_t channels = 1;          // samples per pixel as decoded
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t bits = 8;
  uint8_t orientation = 1;
};

using Decoded = std::expected<Stored, ImageInputError>;

// Luminance of n pixels whose channel c of pixel i is src(c, i), stored at
// out[i * step]: the mean of R, G and B for colour, else channel 0; wide
// samples are 16-bit values, narrow ones 8-bit values scaled by 257.
template <bool Wide, bool Colour, typename Src>
void mix_pixels(Src src, size_t n, uint16_t* out, size_t step) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t v;
    if constexpr (Colour) {
      const uint32_t sum = src(0, i) + src(1, i) + src(2, i);
      v = Wide ? (sum + 1) / 3 : (sum * 257 + 1) / 3;
    } else {
      v = Wide ? src(0, i) : src(0, i) * 257;
    }
    out[i * step] = static_cast<uint16_t>(v);
  }
}

template <typename Src>
void mix_pixels(bool wide, bool colour, Src src, size_t n, uint16_t* out, size_t step = 1) {
  if (wide && colour) {
    mix_pixels<true, true>(src, n, out, step);
  } else if (wide) {
    mix_pixels<true, false>(src, n, out, step);
  } else if (colour) {
    mix_pixels<false, true>(src, n, out, step);
  } else {
    mix_pixels<false, false>(src, n, out, step);
  }
}

// Hands the input on to `done` in order, from the last report up to `end`.
struct Consumed {
  std::span<const std::byte> bytes;
  const ReleaseBytes& done;
  size_t reported = 0;

  void reach(size_t end) {
    end = std::min(end, bytes.size());
    if (!done || end <= reported) return;
    done(bytes.subspan(reported, end - reported));
    reported = end;
  }
};

ImageInputError unsupported(ImageFormat f, std::string text) {
  return {ImageInputError::Unsupported{f, std::move(text)}};
}
ImageInputError corrupt(ImageFormat f, std::string text) {
  return {ImageInputError::Corrupt{f, std::move(text)}};
}

bool contains_ci(std::string_view text, std::string_view word) {
  auto it = std::search(text.begin(), text.end(), word.begin(), word.end(),
                        [](char a, char b) { return std::tolower(a) == std::tolower(b); });
  return it != text.end();
}

// libpng and libtiff report through texts only; these words mark a missing
// feature or an exhausted allowance rather than bad data.
bool names_limit(std::string_view text) {
  return contains_ci(text, "memory") || contains_ci(text, "limit") ||
         contains_ci(text, "too large") || contains_ci(text, "exceeds");
}
bool names_unsupported(std::string_view text) {
  return contains_ci(text, "not supported") || contains_ci(text, "unsupported") ||
         contains_ci(text, "not implemented") || contains_ci(text, "not configured") ||
         contains_ci(text, "sorry");
}

ImageInputError img_err(ImageFormat f, std::string text, bool unsupported_or_limit) {
  return unsupported_or_limit ? unsupported(f, std::move(text)) : corrupt(f, std::move(text));
}

ImageInputError tiff_err(std::string text) {
  if (names_limit(text)) return unsupported(ImageFormat::Tiff, "image exceeds the decoding limits");
  if (names_unsupported(text)) return unsupported(ImageFormat::Tiff, std::move(text));
  return corrupt(ImageFormat::Tiff, std::move(text));
}

// A library's error text, kept without allocating: it is written inside the
// library's callbacks, where an exception must not start.
struct ErrorText {
  char text[512] = "";
  bool empty() const { return text[0] == '\0'; }
  void clear() { text[0] = '\0'; }
  operator std::string() const { return text; }
};

// Orientation from an EXIF block that starts with "Exif\0\0"; 1 when absent.
uint8_t exif_orientation(const unsigned char* data, size_t size) {
  if (size < 6 || size > 0xFFFFFFFFu) return 1;
  std::unique_ptr<ExifData, decltype(&exif_data_unref)> ed(exif_data_new(), exif_data_unref);
  if (!ed) return 1;
  // Read what is there; never add the defaults a writer would.
  exif_data_unset_option(ed.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_load_data(ed.get(), data, static_cast<unsigned>(size));
  ExifEntry* e = exif_data_get_entry(ed.get(), EXIF_TAG_ORIENTATION);
  if (e == nullptr || e->data == nullptr || e->format != EXIF_FORMAT_SHORT || e->components < 1 ||
      e->size < 2) {
    return 1;
  }
  unsigned v = exif_get_short(e->data, exif_data_get_byte_order(ed.get()));
  return v >= 1 && v <= 8 ? static_cast<uint8_t>(v) : 1;
}

// ---------------------------------------------------------------- JPEG

struct JpegErrorMgr {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
  bool unsupported_or_limit;
};

bool jpeg_code_unsupported(int code) {
  switch (code) {
    case JERR_ARITH_NOTIMPL:
    case JERR_BAD_PRECISION:
    case JERR_CCIR601_NOTIMPL:
    case JERR_CONVERSION_NOTIMPL:
    case JERR_FRACT_SAMPLE_NOTIMPL:
    case JERR_NOTIMPL:
    case JERR_NOT_COMPILED:
    case JERR_SOF_UNSUPPORTED:
    case JERR_OUT_OF_MEMORY:
    case JERR_IMAGE_TOO_BIG:
    case JERR_WIDTH_OVERFLOW:
      return true;
    default:
      return false;
  }
}

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegErrorMgr*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->text);
  err->unsupported_or_limit = jpeg_code_unsupported(cinfo->err->msg_code);
  std::longjmp(err->jump, 1);
}

// Warnings stay silent, except that data ending early is an error, whether
// the file ends (JWRN_JPEG_EOF) or a marker cuts a scan short, as the
// end-of-image marker of a file cut and closed again does (JWRN_HIT_MARKER):
// the decoder would otherwise fill the rest of the image with gray. So is a
// progressive scan that sends coefficient bits again: no encoder writes one,
// and each repeat costs a pass over every block of the image.
void jpeg_message(j_common_ptr cinfo, int level) {
  const int code = cinfo->err->msg_code;
  if (level == -1 &&
      (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER || code == JWRN_BOGUS_PROGRESSION))
    jpeg_fail(cinfo);
}

// Even a valid progression can be split into hundreds of scans, each a pass
// over the image; ordinary encoders write about ten (libjpeg's standard
// progressions six for gray, ten for colour). So the scans are bounded by
// count and, for large images, by pixels times scans: a full-size image may
// still have twice the scans of the standard progressions.
constexpr int kMaxJpegScans = 100;
constexpr uint64_t kMaxJpegScanPixels = 20 * kMaxPixels;

struct JpegProgress {
  jpeg_progress_mgr pub;
  int max_scans = kMaxJpegScans;
  uint32_t width = 0;
  uint32_t height = 0;
  unsigned dc_components = 0;  // bit c: component c has been in a scan that carries its DC
};

// The refusal's text, written without allocating: it is made inside a
// libjpeg callback.
void jpeg_scans_text(const JpegProgress& pr, char (&text)[JMSG_LENGTH_MAX]) {
  if (pr.max_scans == kMaxJpegScans) {
    std::snprintf(text, sizeof text, "more than %d scans", kMaxJpegScans);
  } else {
    std::snprintf(text, sizeof text, "more than %d scans for %u \u00d7 %u pixels", pr.max_scans,
                  pr.width, pr.height);
  }
}

// Called before each step of the input, so at the start of every scan
// before any of its data is decoded.
void jpeg_progress(j_common_ptr cinfo) {
  const auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  auto* pr = reinterpret_cast<JpegProgress*>(cinfo->progress);
  if (d->input_scan_number > pr->max_scans) {
    auto* err = reinterpret_cast<JpegErrorMgr*>(cinfo->err);
    jpeg_scans_text(*pr, err->text);
    err->unsupported_or_limit = true;
    std::longjmp(err->jump, 1);
  }
  // libjpeg reads a sequential scan whole whatever its spectral fields say.
  if (d->Ss == 0 || !d->progressive_mode) {
    for (int i = 0; i < d->comps_in_scan; ++i) {
      pr->dc_components |= 1u << d->cur_comp_info[i]->component_index;
    }
  }
}

// Whether the scans of a file of several scans add up to a whole image:
// every component has a scan with its DC values (each sequential scan has
// them) and, when progressive, has them to the last bit, and no coefficient
// whose upper bits came lacks its lower ones. Encoders may leave bands out
// altogether, but none stops refining halfway; a file cut at a scan
// boundary and closed again does.
bool jpeg_scans_complete(const jpeg_decompress_struct& cinfo, unsigned dc_components) {
  if (dc_components != (1u << cinfo.num_components) - 1) return false;
  if (!cinfo.progressive_mode) return true;
  for (int c = 0; c < cinfo.num_components; ++c) {
    const int* bits = cinfo.coef_bits[c];
    if (bits[0] != 0) return false;
    for (int k = 1; k < DCTSIZE2; ++k) {
      if (bits[k] > 0) return false;
    }
  }
  return true;
}

// The scans of the first image, counted by walking its markers and skipping
// entropy-coded data the way a decoder finds the next marker. Stops at the
// end-of-image marker, at a segment that runs past the end, or at `enough`.
int count_jpeg_scans(std::span<const std::byte> bytes, int enough) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  int scans = 0;
  size_t i = 2;  // after SOI
  while (scans < enough) {
    const void* ff = i < n ? std::memchr(p + i, 0xFF, n - i) : nullptr;
    if (ff == nullptr) break;
    i = static_cast<size_t>(static_cast<const unsigned char*>(ff) - p);
    if (i + 1 >= n) break;
    const unsigned char m = p[i + 1];
    if (m == 0xFF) {  // fill byte
      ++i;
    } else if (m == 0x00 || (m >= 0xD0 && m <= 0xD8) || m == 0x01) {
      i += 2;  // stuffed zero, restart marker, stray SOI or TEM: no length
    } else if (m == 0xD9) {
      break;
    } else {
      if (i + 3 >= n) break;
      if (m == 0xDA) ++scans;
      i += 2 + (size_t{p[i + 2]} << 8 | p[i + 3]);
    }
  }
  return scans;
}

void jpeg_silent(j_common_ptr) {}

uint8_t jpeg_orientation(const jpeg_decompress_struct& cinfo) {
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) {
    if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 &&
        std::memcmp(m->data, "Exif\0\0", 6) == 0) {
      return exif_orientation(m->data, m->data_length);
    }
  }
  return 1;
}

constexpr JDIMENSION kJpegStripRows = 16;

void jpeg_row_luminance(const uint8_t* p, uint16_t* out, size_t width, J_COLOR_SPACE space,
                        bool adobe) {
  if (space == JCS_GRAYSCALE) {
    mix_pixels(
        false, false, [p](int, size_t i) -> uint32_t { return p[i]; }, width, out);
  } else if (space == JCS_RGB) {
    mix_pixels(
        false, true, [p](int c, size_t i) -> uint32_t { return p[3 * i + c]; }, width, out);
  } else {
    // CMYK: Adobe writes it inverted; either way R = (1-C)(1-K) in the unit range.
    auto ink = [p, adobe](size_t i, int k) -> uint32_t {
      return adobe ? p[4 * i + k] : 255u - p[4 * i + k];
    };
    mix_pixels(
        false, true, [&ink](int c, size_t i) { return (ink(i, c) * ink(i, 3) + 127) / 255; }, width,
        out);
  }
}

// Errors jump back to decode_jpeg; warnings stay silent unless they mean
// that data ended early.
void jpeg_install_errors(jpeg_decompress_struct& cinfo, JpegErrorMgr& err) {
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = jpeg_fail;
  err.pub.emit_message = jpeg_message;
  err.pub.output_message = jpeg_silent;
  err.unsupported_or_limit = false;
  err.text[0] = '\0';
}

// The header is in: size, orientation, and the colour space to decode into.
void jpeg_choose_output(jpeg_decompress_struct& cinfo, Stored& out) {
  out.width = cinfo.image_width;
  out.height = cinfo.image_height;
  out.orientation = jpeg_orientation(cinfo);
  if (cinfo.jpeg_color_space == JCS_GRAYSCALE) {
    cinfo.out_color_space = JCS_GRAYSCALE;
    out.channels = 1;
  } else if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK) {
    cinfo.out_color_space = JCS_CMYK;  // turned into RGB below
    out.channels = 3;
  } else {
    cinfo.out_color_space = JCS_RGB;
    out.channels = 3;
  }
}

// Why the image is refused before any scan is decoded, if it is: the size
// limits first, then the scans. Also sets the scan bound that `progress`
// enforces while decoding.
std::optional<ImageInputError> jpeg_refusal(std::span<const std::byte> bytes, const Stored& out,
                                            JpegProgress& progress, char (&text)[JMSG_LENGTH_MAX]) {
  std::optional<ImageInputError> refused =
      check_limits(ImageFormat::Jpeg, out.width, out.height, 1, out.channels);
  // A large image with too many scans is refused before the first is read.
  progress.width = out.width;
  progress.height = out.height;
  progress.max_scans = static_cast<int>(std::min<uint64_t>(
      kMaxJpegScans, kMaxJpegScanPixels / std::max<uint64_t>(1, uint64_t{out.width} * out.height)));
  if (!refused && progress.max_scans < kMaxJpegScans &&
      count_jpeg_scans(bytes, progress.max_scans + 1) > progress.max_scans) {
    jpeg_scans_text(progress, text);
    refused = unsupported(ImageFormat::Jpeg, text);
  }
  return refused;
}

// Luminance is taken row by row as the decoder delivers it, so the full
// 8-bit colour image never exists in memory. May jump back to decode_jpeg,
// so nothing here has a destructor.
void jpeg_read_rows(jpeg_decompress_struct& cinfo, std::span<const std::byte> bytes,
                    std::vector<uint8_t>& strip, Stored& out, Consumed& consumed) {
  const size_t stride = size_t{cinfo.output_width} * cinfo.output_components;
  try {
    strip.resize(stride * kJpegStripRows);
    out.plane.resize(size_t{out.width} * out.height);
  } catch (...) {
    jpeg_destroy_decompress(&cinfo);
    throw;
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW rows[kJpegStripRows];
    const JDIMENSION first = cinfo.output_scanline;
    const JDIMENSION n = std::min<JDIMENSION>(kJpegStripRows, cinfo.output_height - first);
    for (JDIMENSION k = 0; k < n; ++k) rows[k] = strip.data() + k * stride;
    JDIMENSION got = 0;
    while (got < n) got += jpeg_read_scanlines(&cinfo, rows + got, n - got);
    for (JDIMENSION k = 0; k < n; ++k) {
      jpeg_row_luminance(rows[k], out.plane.data() + size_t{first + k} * out.width, out.width,
                         cinfo.out_color_space, cinfo.saw_Adobe_marker);
    }
    consumed.reach(static_cast<size_t>(cinfo.src->next_input_byte -
                                       reinterpret_cast<const JOCTET*>(bytes.data())));
  }
}

// No C++ object may come to life between setjmp and a libjpeg call that can
// jump back: everything that outlives a jump is declared before setjmp, and
// the helpers called after it hold nothing with a destructor across such a call.
Decoded decode_jpeg(std::span<const std::byte> bytes, const ReleaseBytes& done) {
  jpeg_decompress_struct cinfo;
  JpegErrorMgr err;
  Stored out;
  Consumed consumed{bytes, done};
  std::vector<uint8_t> strip;
  std::optional<ImageInputError> refused;
  JpegProgress progress{};
  progress.pub.progress_monitor = jpeg_progress;
  jpeg_install_errors(cinfo, err);

  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return std::unexpected(img_err(ImageFormat::Jpeg, err.text, err.unsupported_or_limit));
  }
  jpeg_create_decompress(&cinfo);
  cinfo.progress = &progress.pub;
  cinfo.mem->max_memory_to_use = static_cast<long>(kMaxBufferBytes);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);

  jpeg_choose_output(cinfo, out);
  refused = jpeg_refusal(bytes, out, progress, err.text);
  if (refused) {
    jpeg_destroy_decompress(&cinfo);
    return std::unexpected(std::move(*refused));
  }

  jpeg_start_decompress(&cinfo);
  // A file of several scans has been read to its end by now: one that
  // stops before its image is complete was cut short, and the rest would
  // come out flat gray or blurred.
  if (jpeg_has_multiple_scans(&cinfo) && !jpeg_scans_complete(cinfo, progress.dc_components)) {
    jpeg_destroy_decompress(&cinfo);
    return std::unexpected(
        corrupt(ImageFormat::Jpeg, "the scans end before the image is complete"));
  }
  jpeg_read_rows(cinfo, bytes, strip, out, consumed);
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  out.bits = 8;
  return out;
}

// ---------------------------------------------------------------- PNG

// The PNG is read through libpng's progressive interface: once the last row
// is in, it stops inflating, whereas the sequential reader inflates whatever
// image data follows to its end (a megabyte of IDAT can hold a gigabyte of
// surplus zeros, seconds of work for nothing).
struct PngState {
  ErrorText text;
  bool out_of_memory = false;  // an allocation in a callback failed
  Stored out;
  std::optional<ImageInputError> refused;
  bool wide = false;
  bool colour = false;
  bool interlaced = false;
  int last_pass = 0;         // the last pass that carries pixels
  png_uint_32 last_row = 0;  // its last row, counted within the pass
  bool image_done = false;
  bool exif_seen = false;
  uint8_t exif_orientation = 1;
  // Where the walk for a trailing eXIf chunk may start: every chunk before it
  // went through the reader. 0 when the chunks were not followed that far.
  size_t resume = 0;
};

// Adam7: pass p holds the pixels at rows kRow0[p] + k * kRowStep[p] and
// columns kCol0[p] + k * kColStep[p].
constexpr png_uint_32 kRow0[] = {0, 0, 4, 0, 2, 0, 1}, kCol0[] = {0, 4, 0, 2, 0, 1, 0};
constexpr png_uint_32 kRowStep[] = {8, 8, 8, 4, 4, 2, 2}, kColStep[] = {8, 8, 4, 4, 2, 2, 1};

void png_fail(png_structp png, png_const_charp msg) {
  auto* st = static_cast<PngState*>(png_get_error_ptr(png));
  std::snprintf(st->text.text, sizeof st->text.text, "%s", msg != nullptr ? msg : "error");
  png_longjmp(png, 1);
}

void png_warn(png_structp, png_const_charp) {}

struct PngRead {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngRead() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
};

uint8_t png_exif_orientation(const unsigned char* exif, size_t size) {
  if (exif == nullptr || size == 0) return 1;
  // libexif wants the block as a JPEG carries it, after "Exif\0\0".
  std::vector<unsigned char> block(6 + size);
  std::memcpy(block.data(), "Exif\0\0", 6);
  std::memcpy(block.data() + 6, exif, size);
  return exif_orientation(block.data(), block.size());
}

uint8_t png_orientation(png_structp png, png_infop info) {
  png_uint_32 size = 0;
  png_bytep exif = nullptr;
  if (png_get_eXIf_1(png, info, &size, &exif) == 0) return 1;
  return png_exif_orientation(exif, size);
}

uint32_t be32(std::span<const std::byte> bytes, size_t at) {
  return (uint32_t(bytes[at]) << 24) | (uint32_t(bytes[at + 1]) << 16) |
         (uint32_t(bytes[at + 2]) << 8) | uint32_t(bytes[at + 3]);
}

// The eXIf chunk may follow the image data, where the reader never gets to
// once the last row is in; so the chunk list is walked for it directly, from
// the chunk at `from` (0: from the first chunk) on.
uint8_t png_trailing_exif_orientation(std::span<const std::byte> bytes, size_t from) {
  size_t at = std::max<size_t>(from, 8);  // after the signature
  while (at + 12 <= bytes.size()) {
    const uint64_t length = be32(bytes, at);
    const auto* type = reinterpret_cast<const char*>(bytes.data() + at + 4);
    if (length > bytes.size() - at - 12) return 1;
    if (std::memcmp(type, "eXIf", 4) == 0)
      return png_exif_orientation(reinterpret_cast<const unsigned char*>(bytes.data() + at + 8),
                                  static_cast<size_t>(length));
    if (std::memcmp(type, "IEND", 4) == 0) return 1;
    at += 12 + static_cast<size_t>(length);
  }
  return 1;
}

// Runs the body of a callback that allocates. An exception must not unwind
// through libpng's frames, so a failed allocation becomes a libpng error,
// which png_after_error turns back into std::bad_alloc once libpng is left.
template <typename Body>
void png_allocating(png_structp png, PngState* st, Body&& body) {
  bool no_memory = false;
  try {
    body();
  } catch (const std::bad_alloc&) {
    no_memory = true;
  } catch (const std::length_error&) {
    no_memory = true;
  }
  if (no_memory) {
    st->out_of_memory = true;
    png_error(png, "out of memory");
  }
}

// libpng's progressive reader passes eXIf on as an unknown chunk.
int png_on_chunk(png_structp png, png_unknown_chunkp chunk) {
  auto* st = static_cast<PngState*>(png_get_user_chunk_ptr(png));
  if (std::memcmp(chunk->name, "eXIf", 4) == 0 && !st->exif_seen) {
    st->exif_seen = true;
    png_allocating(png, st,
                   [&] { st->exif_orientation = png_exif_orientation(chunk->data, chunk->size); });
  }
  return 1;
}

// Chunks whose content is never used; dropping them skips their inflation.
constexpr png_byte kPngIgnored[] = "iCCP\0iTXt\0tEXt\0zTXt\0sPLT\0";

// The header is in: transformations, limits, the plane.
void png_on_info(png_structp png, png_infop info) {
  auto* st = static_cast<PngState*>(png_get_progressive_ptr(png));
  png_uint_32 w = 0, h = 0;
  int depth = 0, colour_type = 0, interlace = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &colour_type, &interlace, nullptr, nullptr);
  // The pixel the transformations below make: palette to RGB, tRNS to an
  // alpha channel, gray under 8 bits to 8. libpng allocates its row buffers
  // for that pixel in png_read_update_info, so the limits are checked first.
  const bool alpha = (colour_type & PNG_COLOR_MASK_ALPHA) != 0;
  const bool trns_alpha = !alpha && png_get_valid(png, info, PNG_INFO_tRNS);
  const unsigned channels = ((colour_type & PNG_COLOR_MASK_COLOR) ? 3 : 1) + alpha + trns_alpha;
  png_allocating(png, st, [&] {
    st->refused = check_limits(ImageFormat::Png, w, h, depth == 16 ? 2 : 1, channels);
  });
  if (st->refused) png_error(png, "refused");

  // 16-bit samples stay big-endian: the luminance reads them as they are.
  // Interlaced rows arrive pass by pass, each pixel once, and go straight to
  // their place in the plane.
  if (colour_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour_type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  png_read_update_info(png, info);

  Stored& out = st->out;
  out.width = w;
  out.height = h;
  out.channels = png_get_channels(png, info);
  out.bits = static_cast<uint8_t>(png_get_bit_depth(png, info));
  st->wide = out.bits == 16;
  st->colour = out.channels >= 3;
  png_allocating(png, st, [&] { out.orientation = png_orientation(png, info); });

  st->interlaced = interlace == PNG_INTERLACE_ADAM7;
  if (st->interlaced) {
    for (int p = 6; p >= 0; --p) {
      if (w > kCol0[p] && h > kRow0[p]) {
        st->last_pass = p;
        st->last_row = (h - 1 - kRow0[p]) / kRowStep[p];
        break;
      }
    }
  } else {
    st->last_row = h - 1;
  }
  png_allocating(png, st, [&] { out.plane.resize(size_t{w} * h); });
}

void png_on_row(png_structp png, png_bytep row, png_uint_32 row_num, int pass) {
  auto* st = static_cast<PngState*>(png_get_progressive_ptr(png));
  if (row == nullptr) return;
  const size_t w = st->out.width, c = st->out.channels;
  size_t y = row_num, x0 = 0, step = 1;
  if (st->interlaced) {
    if (pass < 0 || pass > 6 || w <= kCol0[pass]) return;
    y = kRow0[pass] + size_t{row_num} * kRowStep[pass];
    x0 = kCol0[pass];
    step = kColStep[pass];
  }
  if (y >= st->out.height) return;
  const size_t n = (w - x0 + step - 1) / step;
  uint16_t* out = st->out.plane.data() + y * w + x0;
  if (st->wide) {
    auto src = [row, c](size_t ch, size_t i) -> uint32_t {
      const png_byte* p = row + 2 * (i * c + ch);
      return uint32_t{p[0]} << 8 | p[1];
    };
    mix_pixels(true, st->colour, src, n, out, step);
  } else {
    auto src = [row, c](size_t ch, size_t i) -> uint32_t { return row[i * c + ch]; };
    mix_pixels(false, st->colour, src, n, out, step);
  }
  if ((!st->interlaced || pass == st->last_pass) && row_num == st->last_row) {
    st->image_done = true;
  }
}

// Input goes to the reader a chunk at a time (long chunks in slices), so
// that the bytes behind it can be let go and the reading stops at the chunk
// in which the image ends.
constexpr size_t kPngSlice = 256 << 10;

// The orientation comes from the first eXIf block found: before the image
// data (already in out), read by libpng later, seen by our chunk callback,
// or found by walking the chunks after the image data.
Decoded png_oriented(PngState& st, const PngRead& rd, std::span<const std::byte> bytes) {
  if (st.out.orientation == 1) st.out.orientation = png_orientation(rd.png, rd.info);
  if (st.out.orientation == 1) st.out.orientation = st.exif_orientation;
  if (st.out.orientation == 1 && !st.exif_seen)
    st.out.orientation = png_trailing_exif_orientation(bytes, st.resume);
  return std::move(st.out);
}

// What an error raised inside libpng comes to, once libpng is left.
Decoded png_after_error(PngState& st, const PngRead& rd, std::span<const std::byte> bytes) {
  if (st.out_of_memory) throw std::bad_alloc();
  if (st.refused) return std::unexpected(std::move(*st.refused));
  // Chunks after the image data only matter for the eXIf block.
  if (st.image_done) return png_oriented(st, rd, bytes);
  const std::string text = st.text;
  return std::unexpected(
      img_err(ImageFormat::Png, text, names_limit(text) || names_unsupported(text)));
}

// Progressive reading through the callbacks above, within the limits, and
// without the chunks that are never used.
void png_configure(const PngRead& rd, PngState& st) {
  png_set_progressive_read_fn(rd.png, &st, png_on_info, png_on_row, nullptr);
  png_set_read_user_chunk_fn(rd.png, &st, png_on_chunk);
  png_set_user_limits(rd.png, 0x7FFFFFFF, 0x7FFFFFFF);
  png_set_chunk_malloc_max(rd.png, kMaxBufferBytes);
  png_set_keep_unknown_chunks(rd.png, PNG_HANDLE_CHUNK_NEVER, kPngIgnored, 5);
}

// Feeds the file to the reader chunk by chunk until the image is complete or
// the bytes run out, and notes in st.resume where the walk for a trailing
// eXIf chunk may start. May jump back to decode_png, so nothing here has a
// destructor.
void png_feed(const PngRead& rd, PngState& st, std::span<const std::byte> bytes,
              Consumed& consumed) {
  // libpng only reads from the buffer it is given.
  auto* base = reinterpret_cast<png_bytep>(const_cast<std::byte*>(bytes.data()));
  auto feed = [&](size_t from, size_t to) {
    while (from < to && !st.image_done) {
      const size_t n = std::min(kPngSlice, to - from);
      png_process_data(rd.png, rd.info, base + from, n);
      from += n;
      consumed.reach(from);
    }
  };
  size_t at = std::min<size_t>(8, bytes.size());
  feed(0, at);
  bool following = true;  // `at` is the start of a chunk
  while (at < bytes.size() && !st.image_done) {
    size_t end = bytes.size();
    if (following && bytes.size() - at >= 12 && be32(bytes, at) <= bytes.size() - at - 12) {
      // A skipped eXIf chunk (bad CRC, say) is for the walk to find.
      if (std::memcmp(bytes.data() + at + 4, "eXIf", 4) == 0) following = false;
      end = at + 12 + be32(bytes, at);
    } else {
      following = false;
    }
    st.resume = following ? at : 0;
    feed(at, end);
    at = end;
  }
  st.resume = following ? at : 0;
}

// As for JPEG: nothing with a destructor starts living after setjmp.
Decoded decode_png(std::span<const std::byte> bytes, const ReleaseBytes& done) {
  PngState st;
  PngRead rd;
  Consumed consumed{bytes, done};

  rd.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st, png_fail, png_warn);
  if (rd.png == nullptr) return std::unexpected(unsupported(ImageFormat::Png, "out of memory"));
  rd.info = png_create_info_struct(rd.png);
  if (rd.info == nullptr) return std::unexpected(unsupported(ImageFormat::Png, "out of memory"));

  if (setjmp(png_jmpbuf(rd.png))) return png_after_error(st, rd, bytes);
  png_configure(rd, st);
  png_feed(rd, st, bytes, consumed);
  if (!st.image_done) {
    return std::unexpected(corrupt(ImageFormat::Png, "unexpected end of file"));
  }
  return png_oriented(st, rd, bytes);
}

// ---------------------------------------------------------------- TIFF

struct TiffSource {
  std::span<const std::byte> bytes;
  uint64_t pos = 0;
  ErrorText error;  // first error since the last clear
};

tmsize_t tiff_read(thandle_t h, void* dst, tmsize_t n) {
  auto* src = static_cast<TiffSource*>(h);
  if (n <= 0 || src->pos >= src->bytes.size()) return 0;
  size_t k = std::min<uint64_t>(static_cast<uint64_t>(n), src->bytes.size() - src->pos);
  std::memcpy(dst, src->bytes.data() + src->pos, k);
  src->pos += k;
  return static_cast<tmsize_t>(k);
}
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return 0; }
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* src = static_cast<TiffSource*>(h);
  uint64_t base = whence == SEEK_CUR ? src->pos : whence == SEEK_END ? src->bytes.size() : 0;
  src->pos = base + off;
  return src->pos;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffSource*>(h)->bytes.size(); }
int tiff_map(thandle_t h, void** base, toff_t* size) {
  auto* src = static_cast<TiffSource*>(h);
  // Opened read-only: libtiff never writes through the mapping.
  *base = const_cast<std::byte*>(src->bytes.data());
  *size = src->bytes.size();
  return 1;
}
void tiff_unmap(thandle_t, void*, toff_t) {}

int tiff_on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* src = static_cast<TiffSource*>(user);
  if (src->error.empty()) {
    char* text = src->error.text;
    size_t at = 0;
    if (module != nullptr && *module != '\0') {
      const int n = std::snprintf(text, sizeof src->error.text, "%s: ", module);
      at = std::min<size_t>(n > 0 ? n : 0, sizeof src->error.text - 1);
    }
    std::vsnprintf(text + at, sizeof src->error.text - at, fmt, ap);
  }
  return 1;  // handled: the process-wide handler never prints it
}
int tiff_on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
struct TiffOptionsFree {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

enum class TiffKind { U8, U16, U32, F32 };

// Luminance of n pixels of one decoded strip, tile or row: `src` holds the
// chunk of each plane (one chunk with spp interleaved samples when chunky).
// Each sample is first brought to 8 or 16 bits as the decoder's kind asks,
// white-is-zero gray inverted.
template <typename T, typename Conv>
void tiff_mix(const std::byte* const* src, bool planar, size_t spp, bool wide, bool colour,
              Conv conv, size_t n, uint16_t* out) {
  if (planar) {
    const T* p[3] = {reinterpret_cast<const T*>(src[0]), nullptr, nullptr};
    if (colour) {
      p[1] = reinterpret_cast<const T*>(src[1]);
      p[2] = reinterpret_cast<const T*>(src[2]);
    }
    mix_pixels(
        wide, colour, [&](size_t c, size_t i) -> uint32_t { return conv(p[c][i]); }, n, out);
  } else {
    const T* p = reinterpret_cast<const T*>(src[0]);
    mix_pixels(
        wide, colour, [&](size_t c, size_t i) -> uint32_t { return conv(p[i * spp + c]); }, n, out);
  }
}

void tiff_luminance(TiffKind kind, bool invert, const std::byte* const* src, bool planar,
                    size_t spp, bool colour, size_t n, uint16_t* out) {
  switch (kind) {
    case TiffKind::U8:
      tiff_mix<uint8_t>(
          src, planar, spp, false, colour,
          [invert](uint8_t v) -> uint32_t { return invert ? 255u - v : v; }, n, out);
      break;
    case TiffKind::U16:
      tiff_mix<uint16_t>(
          src, planar, spp, true, colour,
          [invert](uint16_t v) -> uint32_t { return invert ? 65535u - v : v; }, n, out);
      break;
    case TiffKind::U32:
      tiff_mix<uint32_t>(
          src, planar, spp, true, colour,
          [invert](uint32_t v) -> uint32_t { return (invert ? ~v : v) >> 16; }, n, out);
      break;
    case TiffKind::F32:
      tiff_mix<float>(
          src, planar, spp, true, colour,
          [invert](float v) -> uint32_t { return f32_to_u16(invert ? 1.0f - v : v); }, n, out);
      break;
  }
}

std::string bits_text(const char* name, unsigned bits) {
  return "colour type " + std::string(name) + "(" + std::to_string(bits) + ")";
}

// A decoded strip larger than this is read row by row instead, so that one
// strip holding the whole image never needs a buffer of that size.
constexpr uint64_t kTiffStripScratch = 1u << 20;

// The sample layout a TIFF declares, once it is known to be one this reader takes.
struct TiffLayout {
  uint32_t w = 0, h = 0;
  uint16_t spp = 1;
  uint16_t compression = COMPRESSION_NONE;
  TiffKind kind = TiffKind::U8;
  bool colour = false;  // R, G, B in channels 0..2; otherwise channel 0 is the gray
  bool planar = false;  // one chunk per plane
  bool invert = false;  // white is zero
  size_t sample_bytes = 1;
};

// The fields of a TIFF header that fix its sample layout, with TIFF's
// defaults where absent.
struct TiffFields {
  uint16_t spp = 1, bits = 1, format = SAMPLEFORMAT_UINT, planar_config = PLANARCONFIG_CONTIG;
  uint16_t compression = COMPRESSION_NONE;
  uint16_t photometric = 0;
};

TiffFields read_tiff_fields(TIFF* t) {
  TiffFields f;
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &f.spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &f.bits);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &f.format);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &f.planar_config);
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &f.compression);
  if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &f.photometric)) {
    f.photometric = f.spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  }
  return f;
}

// Whether channels 0..2 are R, G and B; the photometric layouts this reader
// does not take are refused.
std::expected<bool, ImageInputError> tiff_colour(const TiffFields& f) {
  const ImageFormat F = ImageFormat::Tiff;
  switch (f.photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
      return false;
    case PHOTOMETRIC_RGB:
      return f.spp == 3 || f.spp == 4;
    case PHOTOMETRIC_PALETTE:
      return std::unexpected(unsupported(F, bits_text("Palette", f.bits)));
    case PHOTOMETRIC_SEPARATED:
      return std::unexpected(unsupported(F, bits_text(f.spp > 4 ? "CMYKA" : "CMYK", f.bits)));
    case PHOTOMETRIC_YCBCR:
      return std::unexpected(unsupported(F, bits_text("YCbCr", f.bits)));
    case PHOTOMETRIC_CIELAB:
    case PHOTOMETRIC_ICCLAB:
    case PHOTOMETRIC_ITULAB:
      return std::unexpected(unsupported(F, bits_text("Lab", f.bits)));
    default:
      return false;  // any other layout is read as multiband gray: channel 0
  }
}

// How the samples are brought to 8 or 16 bits; other sample counts, depths
// and formats are refused.
std::expected<TiffKind, ImageInputError> tiff_kind(const TiffFields& f) {
  const ImageFormat F = ImageFormat::Tiff;
  if (f.spp == 0) {
    return std::unexpected(unsupported(
        F, "colour type Multiband { bit_depth: " + std::to_string(f.bits) + ", num_samples: 0 }"));
  }
  if (f.bits != 8 && f.bits != 16 && f.bits != 32) {
    return std::unexpected(unsupported(F, std::to_string(f.bits) + "-bit samples"));
  }
  if (f.format == SAMPLEFORMAT_UINT || f.format == SAMPLEFORMAT_VOID) {
    return f.bits == 8 ? TiffKind::U8 : f.bits == 16 ? TiffKind::U16 : TiffKind::U32;
  }
  if (f.format == SAMPLEFORMAT_IEEEFP && f.bits == 32) return TiffKind::F32;
  return std::unexpected(unsupported(F, "signed or 16-bit float samples"));
}

// Reads and checks the header's fields; fills the size, channels, bits and
// orientation of `out`.
std::expected<TiffLayout, ImageInputError> read_tiff_layout(TIFF* t, Stored& out) {
  const ImageFormat F = ImageFormat::Tiff;
  TiffLayout l;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &l.w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &l.h);
  if (auto refused = check_limits(F, l.w, l.h, 1, 1)) return std::unexpected(std::move(*refused));

  const TiffFields f = read_tiff_fields(t);
  l.compression = f.compression;
  out.width = l.w;
  out.height = l.h;
  out.channels = f.spp;
  const auto colour = tiff_colour(f);
  if (!colour) return std::unexpected(colour.error());
  l.colour = *colour;
  const auto kind = tiff_kind(f);
  if (!kind) return std::unexpected(kind.error());
  l.kind = *kind;
  if (auto refused = check_limits(F, l.w, l.h, f.bits / 8, f.spp)) {
    return std::unexpected(std::move(*refused));
  }

  out.bits = static_cast<uint8_t>(f.bits);
  l.spp = f.spp;
  l.planar = f.planar_config == PLANARCONFIG_SEPARATE && f.spp > 1;
  uint16_t orientation = 1;
  if (TIFFGetField(t, TIFFTAG_ORIENTATION, &orientation) && orientation >= 1 && orientation <= 8) {
    out.orientation = static_cast<uint8_t>(orientation);
  }
  l.invert = f.photometric == PHOTOMETRIC_MINISWHITE;
  l.sample_bytes = f.bits / 8;
  return l;
}

// Reads the image data of one TIFF, tiles, strips or scanlines, into the
// luminance plane of `out`, counting the samples that arrived.
class TiffPixelReader {
 public:
  TiffPixelReader(TIFF* t, TiffSource& src, const ReleaseBytes& done, const TiffLayout& l,
                  Stored& out)
      : t_(t), src_(src), done_(done), l_(l), out_(out) {
    out_.plane.resize(size_t{l.w} * l.h);
  }

  std::expected<void, ImageInputError> read() {
    return TIFFIsTiled(t_) ? read_tiles() : read_strips();
  }
  size_t decoded() const { return decoded_; }
  size_t total() const { return total_; }

 private:
  static constexpr ImageFormat F = ImageFormat::Tiff;

  // Hands the bytes of a strip or tile, once decoded, back to the caller.
  void release(uint32_t strile) const {
    if (!done_) return;
    const std::span<const std::byte> bytes = src_.bytes;
    const uint64_t at = TIFFGetStrileOffset(t_, strile), n = TIFFGetStrileByteCount(t_, strile);
    if (at < bytes.size() && n <= bytes.size() - at) done_(bytes.subspan(at, n));
  }
  size_t slot(size_t p) const { return std::min(p, kept_planes_); }

  void luminance_rows(uint32_t first, size_t rows, size_t stride, uint32_t x0, uint32_t cols) {
    for (size_t r = 0; r < rows; ++r) {
      const std::byte* at[3];
      for (size_t p = 0; p < kept_planes_; ++p) at[p] = chunks_[p] + r * stride;
      tiff_luminance(l_.kind, l_.invert, at, l_.planar, spp_chunk_, l_.colour, cols,
                     out_.plane.data() + (size_t{first} + r) * l_.w + x0);
    }
  }

  std::expected<void, ImageInputError> read_tiles();
  std::expected<void, ImageInputError> read_strips();
  std::expected<void, ImageInputError> read_scanlines(uint32_t rps, size_t row_samples,
                                                      size_t row_bytes);

  TIFF* t_;
  TiffSource& src_;
  const ReleaseBytes& done_;
  const TiffLayout& l_;
  Stored& out_;
  const size_t total_ = size_t{l_.w} * l_.h * l_.spp;
  const size_t chunk_planes_ = l_.planar ? l_.spp : 1;
  const size_t spp_chunk_ = l_.planar ? 1 : l_.spp;  // samples per pixel inside a strip or tile
  // Every plane of a planar file is decoded, the unused ones too, so that a
  // damaged one is still reported; but only the planes the luminance reads
  // are kept, and the others share one buffer: at most four chunks of
  // scratch, however many planes the header declares.
  const size_t kept_planes_ = l_.planar && l_.colour ? 3 : 1;
  const size_t slots_ = std::min(chunk_planes_, kept_planes_ + 1);
  std::vector<std::byte> scratch_;
  const std::byte* chunks_[3] = {};
  size_t decoded_ = 0;
};

std::expected<void, ImageInputError> TiffPixelReader::read_tiles() {
  const uint32_t w = l_.w, h = l_.h;
  const size_t sample_bytes = l_.sample_bytes;
  uint32_t tw = 0, th = 0;
  TIFFGetField(t_, TIFFTAG_TILEWIDTH, &tw);
  TIFFGetField(t_, TIFFTAG_TILELENGTH, &th);
  uint64_t tile_bytes = TIFFTileSize64(t_);
  if (tw == 0 || th == 0 || tile_bytes == 0) return std::unexpected(tiff_err(src_.error));
  if (tile_bytes > kTiffMaxSingleAlloc) {
    return std::unexpected(unsupported(F, "image exceeds the decoding limits"));
  }
  // Tiles hold whole rows of the tile's width, so a tile wider than the
  // image still costs its full width; only rows inside the image are
  // decoded. Tiles far wider than the image, times many planes, would be
  // work out of all proportion to the image: its own bytes twice over plus
  // one intermediate buffer's worth of padding is the most that is read.
  const size_t tile_row_bytes = size_t{tw} * spp_chunk_ * sample_bytes;
  const uint64_t tiles_across = (uint64_t{w} + tw - 1) / tw;
  const unsigned __int128 work =
      static_cast<unsigned __int128>(chunk_planes_) * h * tiles_across * tile_row_bytes;
  if (work > static_cast<unsigned __int128>(2) * total_ * sample_bytes + kTiffMaxSingleAlloc) {
    return std::unexpected(unsupported(F, "image exceeds the decoding limits"));
  }
  const size_t chunk_bytes = std::min(th, h) * tile_row_bytes;
  scratch_.resize(chunk_bytes * slots_);
  for (uint32_t ty = 0; ty < h; ty += th) {
    for (uint32_t tx = 0; tx < w; tx += tw) {
      const uint32_t rows = std::min(th, h - ty), cols = std::min(tw, w - tx);
      const size_t row_samples = size_t{cols} * spp_chunk_;
      uint32_t complete = rows;  // rows present in every plane's tile
      for (size_t p = 0; p < chunk_planes_; ++p) {
        std::byte* buf = scratch_.data() + slot(p) * chunk_bytes;
        const uint32_t tile = TIFFComputeTile(t_, tx, ty, 0, static_cast<uint16_t>(p));
        src_.error.clear();
        tmsize_t n =
            TIFFReadEncodedTile(t_, tile, buf, static_cast<tmsize_t>(rows * tile_row_bytes));
        if (n < 0) return std::unexpected(tiff_err(src_.error));
        release(tile);
        if (p < kept_planes_) chunks_[p] = buf;
        uint32_t present = 0;
        while (present < rows &&
               present * tile_row_bytes + row_samples * sample_bytes <= static_cast<size_t>(n)) {
          ++present;
        }
        decoded_ += present * row_samples;
        complete = std::min(complete, present);
      }
      luminance_rows(ty, complete, tile_row_bytes, tx, cols);
    }
  }
  return {};
}

std::expected<void, ImageInputError> TiffPixelReader::read_strips() {
  const uint32_t w = l_.w, h = l_.h;
  const size_t sample_bytes = l_.sample_bytes;
  uint32_t rps = h;
  TIFFGetFieldDefaulted(t_, TIFFTAG_ROWSPERSTRIP, &rps);
  rps = std::clamp<uint32_t>(rps, 1, h);
  const size_t row_samples = size_t{w} * spp_chunk_;
  const size_t row_bytes = row_samples * sample_bytes;
  const uint64_t strip_bytes = uint64_t{rps} * row_bytes;
  if ((l_.kind == TiffKind::U32 || l_.kind == TiffKind::F32) && strip_bytes > kTiffMaxSingleAlloc) {
    return std::unexpected(unsupported(F, "image exceeds the decoding limits"));
  }
  if (!l_.planar && strip_bytes > kTiffStripScratch) {
    return read_scanlines(rps, row_samples, row_bytes);
  }
  scratch_.resize(strip_bytes * slots_);
  for (uint32_t row = 0; row < h; row += rps) {
    const uint32_t rows = std::min(rps, h - row);
    const size_t want = rows * row_samples;
    size_t complete = rows;  // rows present in every plane's strip
    for (size_t p = 0; p < chunk_planes_; ++p) {
      std::byte* buf = scratch_.data() + slot(p) * strip_bytes;
      const uint32_t strip = TIFFComputeStrip(t_, row, static_cast<uint16_t>(p));
      src_.error.clear();
      tmsize_t n = TIFFReadEncodedStrip(t_, strip, buf, static_cast<tmsize_t>(want * sample_bytes));
      if (n < 0) return std::unexpected(tiff_err(src_.error));
      release(strip);
      if (p < kept_planes_) chunks_[p] = buf;
      const size_t got = static_cast<size_t>(n) / sample_bytes;
      decoded_ += got;
      complete = std::min(complete, got / row_samples);
    }
    luminance_rows(row, complete, row_bytes, 0, w);
  }
  return {};
}

// Row by row, for chunky strips too large to decode whole: libtiff decodes
// each strip in sequence.
std::expected<void, ImageInputError> TiffPixelReader::read_scanlines(uint32_t rps,
                                                                     size_t row_samples,
                                                                     size_t row_bytes) {
  const uint32_t w = l_.w, h = l_.h;
  const std::span<const std::byte> bytes = src_.bytes;
  scratch_.resize(row_bytes);
  const std::byte* at[1] = {scratch_.data()};
  for (uint32_t row = 0; row < h; ++row) {
    src_.error.clear();
    if (TIFFReadScanline(t_, scratch_.data(), row, 0) < 0) {
      return std::unexpected(tiff_err(src_.error));
    }
    decoded_ += row_samples;
    tiff_luminance(l_.kind, l_.invert, at, false, l_.spp, l_.colour, w,
                   out_.plane.data() + size_t{row} * w);
    const uint32_t strip = row / rps;
    if (l_.compression == COMPRESSION_NONE && done_) {
      // Stored rows: what lies before the next one is finished with.
      const uint64_t first = TIFFGetStrileOffset(t_, strip) + uint64_t{row % rps} * row_bytes;
      if (first < bytes.size()) {
        done_(bytes.subspan(first, std::min<uint64_t>(row_bytes, bytes.size() - first)));
      }
    } else if (row + 1 == h || (row + 1) % rps == 0) {
      release(strip);
    }
  }
  return {};
}

Decoded decode_tiff(std::span<const std::byte> bytes, const ReleaseBytes& done) {
  static std::once_flag quiet;
  // Paths of libtiff that still report through the process-wide handlers
  // must not print either.
  std::call_once(quiet, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
  const ImageFormat F = ImageFormat::Tiff;

  TiffSource src{bytes, 0, {}};
  std::unique_ptr<TIFFOpenOptions, TiffOptionsFree> opts(TIFFOpenOptionsAlloc());
  if (!opts) return std::unexpected(unsupported(F, "image exceeds the decoding limits"));
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts.get(), static_cast<tmsize_t>(kTiffMaxSingleAlloc));
  TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), tiff_on_error, &src);
  TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), tiff_on_warning, &src);
  std::unique_ptr<TIFF, TiffCloser> tif(TIFFClientOpenExt("image", "r", &src, tiff_read, tiff_write,
                                                          tiff_seek, tiff_close, tiff_size,
                                                          tiff_map, tiff_unmap, opts.get()));
  if (!tif) return std::unexpected(tiff_err(src.error.empty() ? "cannot open" : src.error.text));
  src.error.clear();

  Stored out;
  const auto layout = read_tiff_layout(tif.get(), out);
  if (!layout) return std::unexpected(layout.error());
  TiffPixelReader reader(tif.get(), src, done, *layout, out);
  if (auto read = reader.read(); !read) return std::unexpected(std::move(read.error()));
  if (reader.decoded() < reader.total()) {
    return std::unexpected(corrupt(F, "decoded " + std::to_string(reader.decoded()) +
                                          " samples, expected " + std::to_string(reader.total())));
  }
  return out;
}

// ---------------------------------------------------------------- orientation

// Source index of output pixel (x, y) is start(y) + x * step for every code.
struct Walk {
  int64_t start;
  int64_t step;
};

Walk walk_row(uint8_t code, int64_t W, int64_t H, int64_t y) {
  switch (code) {
    case 2:
      return {y * W + W - 1, -1};
    case 3:
      return {(H - 1 - y) * W + W - 1, -1};
    case 4:
      return {(H - 1 - y) * W, 1};
    case 5:
      return {y, W};
    case 6:
      return {(H - 1) * W + y, -W};
    case 7:
      return {(H - 1) * W + (W - 1 - y), -W};
    case 8:
      return {W - 1 - y, W};
    default:
      return {y * W, 1};
  }
}

DecodedImage finish(Stored&& s, ImageFormat format) {
  DecodedImage img;
  img.format = format;
  img.bits = s.bits;
  img.orientation = s.orientation;
  img.channels = s.channels;
  const bool swap = s.orientation >= 5;
  img.width = swap ? s.height : s.width;
  img.height = swap ? s.width : s.height;
  if (s.orientation == 1) {
    img.plane = std::move(s.plane);
    return img;
  }
  img.plane.resize(s.plane.size());
  const int64_t W = s.width, H = s.height, Wo = img.width, Ho = img.height;
  const uint16_t* d = s.plane.data();
  for (int64_t y = 0; y < Ho; ++y) {
    const Walk wk = walk_row(s.orientation, W, H, y);
    uint16_t* row = img.plane.data() + y * Wo;
    for (int64_t x = 0; x < Wo; ++x) row[x] = d[wk.start + x * wk.step];
  }
  return img;
}

}  // namespace

std::optional<ImageFormat> ImageFormat::detect(std::span<const std::byte> bytes) {
  auto starts = [&](std::initializer_list<unsigned char> sig) {
    if (bytes.size() < sig.size()) return false;
    size_t i = 0;
    for (unsigned char b : sig) {
      if (static_cast<unsigned char>(bytes[i++]) != b) return false;
    }
    return true;
  };
  if (starts({'S', 'I', 'M', 'P', 'L', 'E', ' ', ' ', '='})) return Fits;
  if (starts({0xFF, 0xD8, 0xFF})) return Jpeg;
  if (starts({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return Png;
  if (starts({'I', 'I', 0x2A, 0x00}) || starts({'M', 'M', 0x00, 0x2A}) ||
      starts({'I', 'I', 0x2B, 0x00}) || starts({'M', 'M', 0x00, 0x2B})) {
    return Tiff;
  }
  return std::nullopt;
}

std::string_view ImageFormat::name() const {
  switch (kind) {
    case Fits:
      return "FITS";
    case Jpeg:
      return "JPEG";
    case Tiff:
      return "TIFF";
    case Png:
      return "PNG";
  }
  return "?";
}

std::string ImageInputError::message() const {
  struct Visitor {
    std::string operator()(const UnknownFormat&) const {
      return "unknown file format (expected FITS, JPEG, TIFF or PNG)";
    }
    std::string operator()(const FitsInput&) const {
      return "FITS input must be read with the FITS reader";
    }
    std::string operator()(const Unsupported& e) const {
      return "unsupported " + std::string(e.format.name()) + ": " + e.text;
    }
    std::string operator()(const Corrupt& e) const {
      return "corrupt or truncated " + std::string(e.format.name()) + ": " + e.text;
    }
    std::string operator()(const TooLarge& e) const {
      return std::string(e.format.name()) + " image too large: " + std::to_string(e.width) +
             " \u00d7 " + std::to_string(e.height) + " pixels (the limit is " +
             std::to_string(kMaxPixelsMp) + " MP)";
    }
  };
  return std::visit(Visitor{}, value);
}

std::optional<ImageInputError> check_limits(ImageFormat format, uint64_t width, uint64_t height,
                                            uint64_t bytes_per_sample, uint64_t channels) {
  if (width == 0 || height == 0) {
    return corrupt(format,
                   "image size " + std::to_string(width) + " \u00d7 " + std::to_string(height));
  }
  auto too_large = ImageInputError{ImageInputError::TooLarge{format, static_cast<uint32_t>(width),
                                                             static_cast<uint32_t>(height)}};
  unsigned __int128 pixels = static_cast<unsigned __int128>(width) * height;
  if (pixels > kMaxPixels) return too_large;
  if (pixels * bytes_per_sample * channels > kMaxBufferBytes) return too_large;
  return std::nullopt;
}

uint16_t f32_to_u16(float v) {
  if (std::isnan(v)) return 0;
  float scaled = std::clamp(v, 0.0f, 1.0f) * 65535.0f;
  return static_cast<uint16_t>(std::min(std::round(scaled), 65535.0f));
}

std::expected<DecodedImage, ImageInputError> decode(std::span<const std::byte> bytes,
                                                    const ReleaseBytes& done) {
  auto format = ImageFormat::detect(bytes);
  if (!format) return std::unexpected(ImageInputError{ImageInputError::UnknownFormat{}});
  Decoded samples = std::unexpected(ImageInputError{ImageInputError::FitsInput{}});
  switch (format->kind) {
    case ImageFormat::Fits:
      break;
    case ImageFormat::Jpeg:
      samples = decode_jpeg(bytes, done);
      break;
    case ImageFormat::Png:
      samples = decode_png(bytes, done);
      break;
    case ImageFormat::Tiff:
      samples = decode_tiff(bytes, done);
      break;
  }
  if (!samples) return std::unexpected(std::move(samples.error()));
  return finish(std::move(*samples), *format);
}

}  // namespace kestrune::image_input
