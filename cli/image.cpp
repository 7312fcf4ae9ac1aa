#include "cli/image.h"

#include <jpeglib.h>
// After jpeglib.h, which it needs.
#include <jerror.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "cli/cli_error.h"
#include "platform/dib_format.h"

namespace xkvcli {
namespace fs = std::filesystem;

namespace {

// No input file is read beyond this size (a memory block or picture of more
// is far beyond what the host can hold).
constexpr std::uint64_t kMaxFileBytes = std::uint64_t{1} << 30;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::uint32_t U32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}
std::uint16_t U16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
void Put32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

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
  const std::string n = Lower(name);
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
  if (b.size() >= 4 && b.compare(0, 4, "PPIC") == 0) return Format::Ppic;
  return std::nullopt;
}

std::string ReadFileBytes(const std::string& path) {
  std::FILE* f = path == "-" ? stdin : nullptr;
  const std::string name = path == "-" ? std::string("standard input") : path;
  std::error_code ec;
  if (!f && fs::is_directory(path, ec)) Failure("cannot read " + name + ": it is a folder");
  if (!f) f = std::fopen(path.c_str(), "rb");
  if (!f) Failure("cannot read " + name + ": " + std::strerror(errno));
  std::string bytes;
  char buffer[65536];
  bool tooLarge = false;
  while (true) {
    std::size_t n = std::fread(buffer, 1, sizeof buffer, f);
    if (n == 0) break;
    if (bytes.size() + n > kMaxFileBytes) {
      tooLarge = true;
      break;
    }
    bytes.append(buffer, n);
  }
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  if (f != stdin) std::fclose(f);
  if (tooLarge) Failure("cannot read " + name + ": larger than 1 GiB");
  if (failed) Failure("cannot read " + name + ": " + std::strerror(err));
  return bytes;
}

void WriteFileAtomically(const std::string& path, const std::string& bytes) {
  if (path == "-") {
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() ||
        std::fflush(stdout) != 0)
      Failure("cannot write to standard output");
    return;
  }
  const fs::path target(path);
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  const fs::path temp =
      folder / ("." + target.filename().string() + ".xkvpic-" + std::to_string(getpid()) + ".tmp");
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  if (!f) Failure("cannot write " + path + ": " + std::strerror(errno));
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  ok = std::fflush(f) == 0 && ok;
  int err = errno;
  ok = std::fclose(f) == 0 && ok;
  if (ok && std::rename(temp.c_str(), path.c_str()) != 0) ok = false, err = errno;
  if (!ok) {
    std::remove(temp.c_str());
    Failure("cannot write " + path + ": " + std::strerror(err));
  }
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
Image DecodePng(const std::string& bytes, const std::string& name, std::uint64_t maxPixels) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
    std::string why = png.message;
    png_image_free(&png);
    Failure(name + ": not a readable PNG (" + why + ")");
  }
  try {
    CheckPixelLimit(png.width, png.height, maxPixels, name);
  } catch (...) {
    png_image_free(&png);
    throw;
  }
  Image image;
  image.width = static_cast<std::int32_t>(png.width);
  image.height = static_cast<std::int32_t>(png.height);
  image.hasAlpha = (png.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  // Bytes B, G, R, A: on this little-endian machine, 0xAARRGGBB words.
  png.format = PNG_FORMAT_BGRA;
  image.pixels.resize(std::size_t(image.width) * image.height);
  if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) {
    std::string why = png.message;
    png_image_free(&png);
    Failure(name + ": damaged or truncated PNG (" + why + ")");
  }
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

// A file that ends early is an error, not a picture padded with grey.
void JpegMessage(j_common_ptr cinfo, int level) {
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) JpegFatal(cinfo);
}

struct JpegRead {
  const std::string* bytes = nullptr;
  std::uint64_t maxPixels = 0;
  Image* image = nullptr;
  std::vector<unsigned char>* row = nullptr;
  bool tooLarge = false;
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
  r.image->pixels.assign(std::size_t(cinfo.output_width) * cinfo.output_height, 0);
  r.row->resize(std::size_t(cinfo.output_width) * 4);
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
  const std::uint32_t headerSize = U32(info);
  std::int64_t width = 0, height = 0;
  int bitCount = 0;
  if (headerSize == 12) {
    width = U16(info + 4);
    height = U16(info + 6);
    bitCount = U16(info + 10);
  } else if (headerSize >= 40 && infoAvailable >= 16) {
    width = static_cast<std::int32_t>(U32(info + 4));
    height = static_cast<std::int32_t>(U32(info + 8));
    if (height < 0) height = -height;
    bitCount = U16(info + 14);
  } else {
    Failure(name + ": not a readable BMP (unknown header)");
  }
  CheckPixelLimit(width, height, maxPixels, name);
  xkv::dib::Image decoded;
  std::string why;
  const std::uint32_t offset = U32(data + 10);
  bool ok;
  if (offset >= 14 + std::uint64_t{headerSize} && offset <= size)
    ok = xkv::dib::Decode(info, offset - 14, data + offset, size - offset, decoded, &why);
  else
    ok = xkv::dib::DecodePacked(info, infoAvailable, decoded, &why);
  if (!ok) Failure(name + ": damaged or truncated BMP (" + why + ")");
  Image image;
  image.width = decoded.width;
  image.height = decoded.height;
  image.pixels = std::move(decoded.pixels);
  image.hasAlpha = bitCount == 32;
  return image;
}

std::string EncodeBmp(const Image& image, bool alpha) {
  xkv::dib::Image source;
  source.width = image.width;
  source.height = image.height;
  source.pixels = image.pixels;
  std::vector<std::uint8_t> packed = xkv::dib::EncodePacked(source, alpha ? 32 : 24);
  if (packed.empty()) Failure("cannot encode BMP");
  const std::size_t infoSize = xkv::dib::InfoSize(packed.data(), packed.size());
  std::string out(14, '\0');
  out[0] = 'B';
  out[1] = 'M';
  Put32(out, 2, static_cast<std::uint32_t>(14 + packed.size()));
  Put32(out, 10, static_cast<std::uint32_t>(14 + infoSize));
  out.append(reinterpret_cast<const char*>(packed.data()), packed.size());
  return out;
}

}  // namespace xkvcli
