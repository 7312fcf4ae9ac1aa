#include "cli/image.h"

#include <jpeglib.h>
// After jpeglib.h, which it needs.
#include <jerror.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>

#include "base/byte_order.h"
#include "base/text.h"
#include "bridges/binary_string.h"
#include "cli/cli_error.h"
#include "platform/dib_format.h"

namespace xkvcli {
namespace fs = std::filesystem;
using xkv::base::LoadLE16;
using xkv::base::LoadLE32;
using xkv::base::StoreLE32;

const char* FormatName(Format f) {
  switch (f) {
    case Format::Png:
      return "PNG";
    case Format::Jpeg:
      return "JPEG";
    case Format::Bmp:
      return "BMP";
    case Format::Ppic:
      return "binary picture string (.ppic)";
  }
  return "";
}

std::optional<Format> FormatOfName(const std::string& name) {
  const std::string n = xkv::base::Lower(name);
  if (n == "png") return Format::Png;
  if (n == "jpg" || n == "jpeg") return Format::Jpeg;
  if (n == "bmp") return Format::Bmp;
  if (n == "ppic") return Format::Ppic;
  return std::nullopt;
}

std::optional<Format> FormatOfPath(const std::string& path) {
  const std::string ext = fs::path(path).extension().string();
  if (ext.size() < 2) return std::nullopt;
  return FormatOfName(ext.substr(1));
}

std::optional<Format> SniffFormat(const std::string& b) {
  if (b.size() >= 8 && b.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) return Format::Png;
  if (b.size() >= 3 && b.compare(0, 3, "\xFF\xD8\xFF") == 0) return Format::Jpeg;
  if (b.size() >= 2 && b.compare(0, 2, "BM") == 0) return Format::Bmp;
  if (b.size() >= 4 && std::memcmp(b.data(), xkv::kBinaryPictureMagic, 4) == 0) return Format::Ppic;
  return std::nullopt;
}

void CheckPixelLimit(std::int64_t width, std::int64_t height, std::uint64_t maxPixels,
                     const std::string& name) {
  if (width <= 0 || height <= 0) Failure(name + ": the picture has no pixels");
  const std::uint64_t pixels = std::uint64_t(width) * std::uint64_t(height);
  if (pixels > maxPixels || width > INT32_MAX || height > INT32_MAX)
    Failure(name + ": " + std::to_string(width) + " x " + std::to_string(height) +
            " pixels is more than the limit of " + std::to_string(maxPixels) +
            " (see --max-pixels)");
}

// ------------------------------------------------------------------ PNG
namespace {

struct PngRead {
  const std::string* bytes = nullptr;
  std::size_t at = 0;
  Image* image = nullptr;
  int passes = 1;
  char message[200] = {};
};

void PngFatal(png_structp png, png_const_charp message) {
  auto* r = static_cast<PngRead*>(png_get_error_ptr(png));
  std::snprintf(r->message, sizeof r->message, "%s", message);
  png_longjmp(png, 1);
}
void PngWarning(png_structp, png_const_charp) {}

void PngSource(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<PngRead*>(png_get_io_ptr(png));
  if (r->bytes->size() - r->at < n) png_error(png, "the file ends early");
  std::memcpy(out, r->bytes->data() + r->at, n);
  r->at += n;
}

// The header, and the transformations into 0xAARRGGBB words (bytes B, G, R,
// A on this little-endian machine): what libpng's simplified reader does for
// PNG_FORMAT_BGRA, so that every kind of PNG (grey, palette, 16 bits, gamma)
// reads as it always has. A CRC error in any chunk is fatal. The chunks
// before the image data describe it, and libpng's complaints about their
// content (an sRGB profile it knows to be wrong, a gamma that disagrees with
// sRGB) stay warnings, as before; from the image data on, every benign error
// (surplus compressed data, a wrong checksum) is fatal. Only plain locals
// between setjmp and longjmp, here and in PngReadRows.
bool PngReadHeader(png_structp png, png_infop info, PngRead& r) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &r, PngSource);
  png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
  png_set_benign_errors(png, 1);
  png_read_info(png, info);
  png_set_benign_errors(png, 0);
  const png_byte colour = png_get_color_type(png, info);
  const bool wide = png_get_bit_depth(png, info) == 16;
  r.image->width = static_cast<std::int32_t>(png_get_image_width(png, info));
  r.image->height = static_cast<std::int32_t>(png_get_image_height(png, info));
  r.image->hasAlpha =
      (colour & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  png_set_expand(png);
  if (!(colour & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(png);
  // 16-bit samples without a gamma of their own are linear, 8-bit ones sRGB.
  png_set_alpha_mode_fixed(png, PNG_ALPHA_PNG, wide ? PNG_GAMMA_LINEAR : PNG_DEFAULT_sRGB);
  if (wide) png_set_scale_16(png);
  if (!r.image->hasAlpha) png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_alpha_mode_fixed(png, PNG_ALPHA_PNG, PNG_DEFAULT_sRGB);
  png_set_bgr(png);
  // Chunks after the image data are checked (CRC) but not interpreted.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  r.passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != std::size_t(r.image->width) * 4)
    png_error(png, "unexpected row layout");
  return true;
}

// Every row of every pass, then the rest of the file up to its end chunk.
bool PngReadRows(png_structp png, PngRead& r) {
  if (setjmp(png_jmpbuf(png))) return false;
  for (int pass = 0; pass < r.passes; ++pass)
    for (std::int32_t y = 0; y < r.image->height; ++y)
      png_read_row(png,
                   reinterpret_cast<png_bytep>(r.image->pixels.data() +
                                               std::size_t(y) * std::size_t(r.image->width)),
                   nullptr);
  png_read_end(png, nullptr);
  return true;
}

}  // namespace

Image DecodePng(const std::string& bytes, const std::string& name, std::uint64_t maxPixels) {
  Image image;
  PngRead r;
  r.bytes = &bytes;
  r.image = &image;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, PngFatal, PngWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  struct Done {
    png_structp* png;
    png_infop* info;
    ~Done() { png_destroy_read_struct(png, info, nullptr); }
  } done{&png, &info};
  if (!info) throw std::bad_alloc();
  if (!PngReadHeader(png, info, r)) Failure(name + ": not a readable PNG (" + r.message + ")");
  CheckPixelLimit(image.width, image.height, maxPixels, name);
  image.pixels.resize(std::size_t(image.width) * image.height);
  if (!PngReadRows(png, r)) Failure(name + ": damaged or truncated PNG (" + r.message + ")");
  if (!image.hasAlpha)
    for (std::uint32_t& p : image.pixels) p &= 0x00FFFFFFu;
  return image;
}

std::string EncodePng(const Image& image, bool alpha) {
  const int channels = alpha ? 4 : 3;
  std::vector<unsigned char> raw(std::size_t(image.width) * image.height * channels);
  unsigned char* o = raw.data();
  for (std::uint32_t p : image.pixels) {
    *o++ = (p >> 16) & 0xFF;
    *o++ = (p >> 8) & 0xFF;
    *o++ = p & 0xFF;
    if (alpha) *o++ = (p >> 24) & 0xFF;
  }
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, raw.data(), 0, nullptr))
    Failure(std::string("cannot encode PNG: ") + png.message);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, raw.data(), 0, nullptr))
    Failure(std::string("cannot encode PNG: ") + png.message);
  out.resize(size);
  return out;
}

// ------------------------------------------------------------------ JPEG
namespace {

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void JpegFatal(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  std::longjmp(e->jump, 1);
}

// Every warning while decoding (corrupt data, a misplaced marker, a file that
// ends early) means a damaged file, not a picture padded with grey.
void JpegMessage(j_common_ptr cinfo, int level) {
  if (level < 0) JpegFatal(cinfo);
}

struct JpegRead {
  const std::string* bytes = nullptr;
  std::uint64_t maxPixels = 0;
  Image* image = nullptr;
  std::vector<unsigned char>* row = nullptr;
  bool tooLarge = false, outOfMemory = false;
  std::int64_t width = 0, height = 0;
  JpegErrors errors;
};

// Only plain locals live between setjmp and longjmp here.
bool RunJpegRead(JpegRead& r) {
  jpeg_decompress_struct cinfo;
  cinfo.err = jpeg_std_error(&r.errors.manager);
  r.errors.manager.error_exit = JpegFatal;
  r.errors.manager.emit_message = JpegMessage;
  r.errors.message[0] = 0;
  if (setjmp(r.errors.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(r.bytes->data()),
               static_cast<unsigned long>(r.bytes->size()));
  jpeg_read_header(&cinfo, TRUE);
  r.width = cinfo.image_width;
  r.height = cinfo.image_height;
  if (r.width <= 0 || r.height <= 0 || std::uint64_t(r.width) * r.height > r.maxPixels) {
    r.tooLarge = true;
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  const bool inverted = cmyk && cinfo.saw_Adobe_marker;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGRX;
  jpeg_start_decompress(&cinfo);
  r.image->width = static_cast<std::int32_t>(cinfo.output_width);
  r.image->height = static_cast<std::int32_t>(cinfo.output_height);
  try {
    r.image->pixels.assign(std::size_t(cinfo.output_width) * cinfo.output_height, 0);
    r.row->resize(std::size_t(cinfo.output_width) * 4);
  } catch (const std::bad_alloc&) {
    r.outOfMemory = true;
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    const std::size_t y = cinfo.output_scanline;
    JSAMPROW rows[1] = {r.row->data()};
    jpeg_read_scanlines(&cinfo, rows, 1);
    std::uint32_t* out = r.image->pixels.data() + y * cinfo.output_width;
    const unsigned char* in = r.row->data();
    for (JDIMENSION x = 0; x < cinfo.output_width; ++x, in += 4) {
      if (cmyk) {
        unsigned c = in[0], m = in[1], ye = in[2], k = in[3];
        if (!inverted) c = 255 - c, m = 255 - m, ye = 255 - ye, k = 255 - k;
        out[x] = ((c * k / 255) << 16) | ((m * k / 255) << 8) | (ye * k / 255);
      } else {
        out[x] = in[0] | (in[1] << 8) | (std::uint32_t{in[2]} << 16);
      }
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

struct JpegWrite {
  const Image* image = nullptr;
  int quality = 90;
  std::vector<unsigned char>* row = nullptr;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  JpegErrors errors;
};

bool RunJpegWrite(JpegWrite& w) {
  jpeg_compress_struct cinfo;
  cinfo.err = jpeg_std_error(&w.errors.manager);
  w.errors.manager.error_exit = JpegFatal;
  w.errors.message[0] = 0;
  if (setjmp(w.errors.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &w.buffer, &w.size);
  cinfo.image_width = static_cast<JDIMENSION>(w.image->width);
  cinfo.image_height = static_cast<JDIMENSION>(w.image->height);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, w.quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  w.row->resize(std::size_t(w.image->width) * 4);
  while (cinfo.next_scanline < cinfo.image_height) {
    const std::uint32_t* in =
        w.image->pixels.data() + std::size_t(cinfo.next_scanline) * w.image->width;
    std::memcpy(w.row->data(), in, w.row->size());
    JSAMPROW rows[1] = {w.row->data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

Image DecodeJpeg(const std::string& bytes, const std::string& name, std::uint64_t maxPixels) {
  Image image;
  std::vector<unsigned char> row;
  JpegRead r;
  r.bytes = &bytes;
  r.maxPixels = maxPixels;
  r.image = &image;
  r.row = &row;
  if (!RunJpegRead(r)) {
    if (r.tooLarge) CheckPixelLimit(r.width, r.height, maxPixels, name);
    if (r.outOfMemory) throw std::bad_alloc();
    Failure(name + ": damaged or truncated JPEG (" + r.errors.message + ")");
  }
  return image;
}

std::string EncodeJpeg(const Image& image, int quality) {
  std::vector<unsigned char> row;
  JpegWrite w;
  w.image = &image;
  w.quality = quality;
  w.row = &row;
  const bool ok = RunJpegWrite(w);
  std::string out;
  if (ok) out.assign(reinterpret_cast<const char*>(w.buffer), w.size);
  std::free(w.buffer);
  if (!ok) Failure(std::string("cannot encode JPEG: ") + w.errors.message);
  return out;
}

// ------------------------------------------------------------------ BMP
// A BMP file is a 14-byte file header ("BM", file size, two reserved words,
// offset of the bits) followed by the bitmap's header, colour table and bits.
Image DecodeBmp(const std::string& bytes, const std::string& name, std::uint64_t maxPixels) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  if (size < 14 + 12 || data[0] != 'B' || data[1] != 'M')
    Failure(name + ": not a readable BMP (too short)");
  const unsigned char* info = data + 14;
  const std::size_t infoAvailable = size - 14;
  const std::uint32_t headerSize = LoadLE32(info);
  std::int64_t width = 0, height = 0;
  int bitCount = 0;
  if (headerSize == 12) {
    width = LoadLE16(info + 4);
    height = LoadLE16(info + 6);
    bitCount = LoadLE16(info + 10);
  } else if (headerSize >= 40 && infoAvailable >= 16) {
    width = static_cast<std::int32_t>(LoadLE32(info + 4));
    height = static_cast<std::int32_t>(LoadLE32(info + 8));
    if (height < 0) height = -height;
    bitCount = LoadLE16(info + 14);
  } else {
    Failure(name + ": not a readable BMP (unknown header)");
  }
  CheckPixelLimit(width, height, maxPixels, name);
  Image image;
  std::string why;
  // An offset past the end of the file means pixel data cut off, not bits
  // that follow the header directly; only an offset inside the header does.
  const std::uint32_t offset = LoadLE32(data + 10);
  bool ok;
  if (offset > size && offset >= 14 + std::uint64_t{headerSize})
    Failure(name + ": damaged or truncated BMP (the pixel data is missing)");
  if (offset >= 14 + std::uint64_t{headerSize})
    ok = xkv::dib::Decode(info, offset - 14, data + offset, size - offset, image, &why);
  else
    ok = xkv::dib::DecodePacked(info, infoAvailable, image, &why);
  if (!ok) Failure(name + ": damaged or truncated BMP (" + why + ")");
  image.hasAlpha = bitCount == 32;
  return image;
}

std::string EncodeBmp(const Image& image, bool alpha) {
  std::vector<std::uint8_t> packed = xkv::dib::EncodePacked(image, alpha ? 32 : 24);
  if (packed.empty()) Failure("cannot encode BMP");
  const std::size_t infoSize = xkv::dib::InfoSize(packed.data(), packed.size());
  std::string out(14, '\0');
  out[0] = 'B';
  out[1] = 'M';
  StoreLE32(out.data() + 2, static_cast<std::uint32_t>(14 + packed.size()));
  StoreLE32(out.data() + 10, static_cast<std::uint32_t>(14 + infoSize));
  out.append(reinterpret_cast<const char*>(packed.data()), packed.size());
  return out;
}

// ------------------------------------------------------------------ picture files
namespace {

constexpr std::size_t kPictFileHeader = 512;

// Picture data begins with its 2-byte size, its frame (top, left, bottom,
// right: signed big-endian words, top <= bottom and left <= right) and its
// version: the opcode 0x11 with version 1, or the word 0x0011 then 0x02FF.
bool LooksLikePictureData(const std::string& b, std::size_t at) {
  if (b.size() < at + 12) return false;
  auto word = [&](std::size_t i) { return xkv::base::LoadBE16(b.data() + at + i); };
  auto coordinate = [&](std::size_t i) { return static_cast<std::int16_t>(word(i)); };
  if (coordinate(2) > coordinate(6) || coordinate(4) > coordinate(8)) return false;
  if (word(10) == 0x1101) return true;
  return b.size() >= at + 14 && word(10) == 0x0011 && word(12) == 0x02FF;
}

}  // namespace

void StripPictFileHeader(std::string& bytes) {
  if (bytes.size() > kPictFileHeader + 10 && LooksLikePictureData(bytes, kPictFileHeader) &&
      !LooksLikePictureData(bytes, 0))
    bytes.erase(0, kPictFileHeader);
}

}  // namespace xkvcli
