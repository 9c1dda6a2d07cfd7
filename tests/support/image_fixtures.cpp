// image_fixtures.cpp — image files made at test time by independent writers.
#include "tests/support/image_fixtures.hpp"

#include <fitsio.h>
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>
// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

namespace kestrune::testing {
namespace {

// cfitsio routines do nothing once status is nonzero, so one check after the last call reports the
// first error of the whole sequence; zero means every call succeeded.
void check_fits(int status, const std::string& what) {
  if (status == 0) return;
  char text[FLEN_STATUS];
  fits_get_errstatus(status, text);
  ADD_FAILURE() << "cfitsio " << what << ": " << text;
}

// The doubles are converted to T one by one before the write, so a fractional value written as
// short loses its fraction (3.7 becomes 3). The whole array is written in one call, starting at
// the first pixel.
template <typename T>
void write_values(fitsfile* f, int type, const std::vector<double>& raw, int* status) {
  std::vector<T> values(raw.begin(), raw.end());
  fits_write_img(f, type, 1, static_cast<LONGLONG>(values.size()), values.data(), status);
}

}  // namespace

void write_fits(const std::filesystem::path& path, const FitsSpec& desc) {
  fitsfile* f = nullptr;
  int status = 0;
  std::string name = "!";  // cfitsio's mark for overwriting
  name += path.string();
  fits_create_file(&f, name.c_str(), &status);
  // The axes are copied into a local vector because fits_create_img takes a non-const pointer to
  // them.
  std::vector<long> axes = desc.axes;
  fits_create_img(f, desc.bitpix, static_cast<int>(axes.size()), axes.data(), &status);
  // Each key's variant alternative picks the cfitsio type: integers go as TLONGLONG, doubles as
  // TDOUBLE, and anything else as a string card.
  for (const auto& key : desc.keys) {
    if (auto* i = std::get_if<long long>(&key.value)) {
      LONGLONG v = *i;
      fits_write_key(f, TLONGLONG, key.name.c_str(), &v, nullptr, &status);
    } else if (auto* d = std::get_if<double>(&key.value)) {
      double v = *d;
      fits_write_key(f, TDOUBLE, key.name.c_str(), &v, nullptr, &status);
    } else {
      fits_write_key_str(f, key.name.c_str(), std::get<std::string>(key.value).c_str(), nullptr,
                         &status);
    }
  }
  // The values given are the stored ones: no scaling on the way out.
  fits_set_bscale(f, 1.0, 0.0, &status);
  // With no raw values, no pixels are written. Otherwise the switch pairs each BITPIX code with
  // its C type and cfitsio datatype, so the stored values equal the given ones.
  if (!desc.raw.empty()) {
    switch (desc.bitpix) {
      case BYTE_IMG:
        write_values<unsigned char>(f, TBYTE, desc.raw, &status);
        break;
      case SHORT_IMG:
        write_values<short>(f, TSHORT, desc.raw, &status);
        break;
      case LONG_IMG:
        write_values<int>(f, TINT, desc.raw, &status);
        break;
      case FLOAT_IMG:
        write_values<float>(f, TFLOAT, desc.raw, &status);
        break;
      case DOUBLE_IMG:
        write_values<double>(f, TDOUBLE, desc.raw, &status);
        break;
      // Any other BITPIX fails the test but still falls through to closing the file.
      default:
        ADD_FAILURE() << "no writer for BITPIX " << desc.bitpix;
    }
  }
  // The status check comes after the close, so a failure anywhere above, the close included, is
  // reported once with the path.
  fits_close_file(f, &status);
  check_fits(status, "writing " + path.string());
}

// Opens the file read-only at its primary HDU and asks cfitsio for that HDU's header, data and end
// addresses; only the data address is returned. On an error it stays 0 and the test is marked
// failed.
size_t fits_data_offset(const std::filesystem::path& path) {
  fitsfile* f = nullptr;
  int status = 0;
  LONGLONG head = 0, data = 0, end = 0;
  fits_open_file(&f, path.string().c_str(), READONLY, &status);
  fits_get_hduaddrll(f, &head, &data, &end, &status);
  fits_close_file(f, &status);
  check_fits(status, "reading " + path.string());
  return static_cast<size_t>(data);
}

// Writes "P5" for one channel and "P6" for any other count. Samples go out in the given order,
// with no check against width × height × channels. Below 256 each sample is one byte (its low
// eight bits); otherwise it is two bytes, high first, so 0x1234 becomes 0x12, 0x34.
void write_pnm(const std::filesystem::path& path, uint32_t width, uint32_t height, int channels,
               const std::vector<uint16_t>& samples, unsigned maxval) {
  std::ofstream out(path, std::ios::binary);
  out << (channels == 1 ? "P5" : "P6") << "\n" << width << " " << height << "\n" << maxval << "\n";
  for (uint16_t v : samples) {
    if (maxval < 256) {
      out.put(static_cast<char>(v));
    } else {
      out.put(static_cast<char>(v >> 8));
      out.put(static_cast<char>(v & 0xFF));
    }
  }
}

// Single quotes make a shell command built for run_tool take spaces in the path literally.
std::string quoted(const std::filesystem::path& path) {
  std::string out = "'";
  out += path.string();
  out += '\'';
  return out;
}

// Runs the command through popen with stderr merged into stdout and reads to end of stream. The
// pointer is released before the explicit pclose so the deleter does not close the stream again.
// The ASSERT macros return from this function only, not from the calling test.
void run_tool(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((command + " 2>&1").c_str(), "r"), pclose);
  ASSERT_NE(pipe, nullptr) << command;
  std::string output;
  std::array<char, 4096> buf;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), pipe.get())) output.append(buf.data(), n);
  int status = pclose(pipe.release());
  ASSERT_EQ(status, 0) << command << "\n" << output;
}

void write_tiff(const std::filesystem::path& path, const TiffSpec& desc) {
  TIFF* t = TIFFOpen(path.string().c_str(), "w");
  ASSERT_NE(t, nullptr) << path;
  // A rows_per_strip of 0 means one strip holding every row.
  const uint32_t rps = desc.rows_per_strip == 0 ? desc.height : desc.rows_per_strip;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, desc.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, desc.height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, desc.samples_per_pixel);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, desc.bits);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, desc.sample_format);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, desc.photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, desc.planar);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rps);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  std::vector<uint16_t> map;
  if (desc.photometric == PHOTOMETRIC_PALETTE) {
    // A palette image needs a colour map of 2^bits entries; the same zeroed array serves as red,
    // green and blue.
    map.assign(size_t{1} << desc.bits, 0);
    TIFFSetField(t, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
  }
  // With two or four samples, the last one is declared unassociated alpha (gray+alpha, RGB+alpha),
  // except for separated images, where all four are ink channels.
  if (desc.samples_per_pixel == 2 || desc.samples_per_pixel == 4) {
    if (desc.photometric != PHOTOMETRIC_SEPARATED) {
      uint16_t extra = EXTRASAMPLE_UNASSALPHA;
      TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
  }
  const bool separate = desc.planar == PLANARCONFIG_SEPARATE;
  // Bytes per row within one plane, rounded up: a 10-pixel 1-bit row takes (10+7)/8 = 2 bytes; a
  // 3-pixel contiguous RGB row at 16 bits takes 18.
  const size_t row_bytes =
      (size_t{desc.width} * (separate ? 1 : desc.samples_per_pixel) * desc.bits + 7) / 8;
  // Ceiling division: height 10 with 4 rows per strip gives 3 strips, the last holding 2 rows.
  const uint32_t strips_per_plane = (desc.height + rps - 1) / rps;
  const uint32_t rows = std::min(desc.rows_written, desc.height);
  const size_t plane_bytes = row_bytes * desc.height;
  for (uint16_t p = 0; p < (separate ? desc.samples_per_pixel : 1); ++p) {
    // Strips are written only while their first row lies before rows_written. With 4 rows per
    // strip and rows_written 5, strips 0 and 1 (rows 0–7) are written and later ones are left out,
    // so the cut falls on strip boundaries.
    for (uint32_t s = 0; s < strips_per_plane && s * rps < rows; ++s) {
      const uint32_t n = std::min(rps, desc.height - s * rps);
      // Assumes data stores planes one after another, each height × row_bytes, with strips in row
      // order inside a plane.
      const size_t from = p * plane_bytes + size_t{s} * rps * row_bytes;
      std::vector<std::byte> strip(n * row_bytes);
      // The strip starts zeroed, so any part lying past the end of data is written as zeros.
      if (from < desc.data.size()) {
        std::memcpy(strip.data(), desc.data.data() + from,
                    std::min(strip.size(), desc.data.size() - from));
      }
      // Strip numbers run through all strips of plane 0, then plane 1, matching libtiff's
      // numbering for separate planes.
      ASSERT_GE(TIFFWriteEncodedStrip(t, p * strips_per_plane + s, strip.data(),
                                      static_cast<tmsize_t>(strip.size())),
                0);
    }
  }
  TIFFClose(t);
}

// TIFFWriteRawTile stores the bytes as given; the deflate tag only tells readers to inflate them.
// Plane 0 is gray and every later plane is an unspecified extra sample.
void write_raw_tiled_tiff(const std::filesystem::path& path, const RawTiledTiff& desc,
                          const std::string& tile_data) {
  TIFF* t = TIFFOpen(path.string().c_str(), "w");
  ASSERT_NE(t, nullptr) << path;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, desc.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, desc.height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, desc.planes);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_SEPARATE);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(t, TIFFTAG_TILEWIDTH, desc.tile);
  TIFFSetField(t, TIFFTAG_TILELENGTH, desc.tile);
  if (desc.planes > 1) {
    std::vector<uint16_t> extra(desc.planes - 1u, EXTRASAMPLE_UNSPECIFIED);
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, desc.planes - 1u, extra.data());
  }
  std::string data = tile_data;  // libtiff takes a mutable buffer
  // TIFFNumberOfTiles counts tiles across all planes: a 40×20 image with 16-pixel tiles has 3×2 =
  // 6 per plane, so 12 with two planes.
  for (uint32_t i = 0; i < TIFFNumberOfTiles(t); ++i) {
    ASSERT_GT(TIFFWriteRawTile(t, i, data.data(), static_cast<tmsize_t>(data.size())), 0);
  }
  TIFFClose(t);
}

// Writes an IHDR for width × height 8-bit gray but only four rows, and never calls png_write_end,
// so the file stops inside the image data. A libpng error longjmps back to the setjmp, lands in
// the else branch and fails the test. The structures and file are released on both paths.
void write_png_header_only(const std::filesystem::path& path, uint32_t width, uint32_t height) {
  FILE* fp = std::fopen(path.string().c_str(), "wb");
  ASSERT_NE(fp, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<png_byte> row(width, 0);
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, fp);
    // Raises libpng's width and height limits to the PNG maximum so very large claimed sizes are
    // accepted.
    png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Rows of noise fill the compressor's buffer, so IDAT chunks reach the file.
    uint32_t state = 1;
    for (int y = 0; y < 4; ++y) {
      for (auto& b : row) {
        // The top byte of each linear congruential step becomes a pixel, giving bytes deflate
        // cannot shrink much.
        state = state * 1664525u + 1013904223u;
        b = static_cast<png_byte>(state >> 24);
      }
      png_write_row(png, row.data());
    }
  } else {
    ADD_FAILURE() << "libpng could not write " << path;
  }
  png_destroy_write_struct(&png, &info);
  std::fclose(fp);
}

// Compresses a 16×16 all-zero gray image into a buffer libjpeg allocates with malloc, then copies
// it out and frees it. jpeg_set_defaults gives a baseline frame, whose marker is FF C0.
void write_jpeg_claiming(const std::filesystem::path& path, uint32_t width, uint32_t height) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = 16;
  c.image_height = 16;
  c.input_components = 1;
  c.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  std::array<JSAMPLE, 16> row{};
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<unsigned char> bytes(buf, buf + size);
  std::free(buf);
  // SOF0: FF C0, length (2), precision (1), height (2), width (2).
  bool patched = false;
  // The search skips the two-byte SOI marker and stops where i+8 would pass the end. Only the low
  // 16 bits of each size are kept, big-endian: width 40000 = 0x9C40 becomes 0x9C, 0x40.
  for (size_t i = 2; i + 9 < bytes.size(); ++i) {
    if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) {
      bytes[i + 5] = static_cast<unsigned char>(height >> 8);
      bytes[i + 6] = static_cast<unsigned char>(height);
      bytes[i + 7] = static_cast<unsigned char>(width >> 8);
      bytes[i + 8] = static_cast<unsigned char>(width);
      patched = true;
      break;
    }
  }
  // If no frame marker was found, the function returns without writing the file.
  ASSERT_TRUE(patched);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

}  // namespace kestrune::testing
