// PNG through libpng, row by row.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cli/formats/codecs.h"
#include "cli/platform/cli_error.h"

namespace xkvcli {
namespace {

struct PngRead {
  ByteSource* in = nullptr;
  PixelTarget* out = nullptr;
  std::int32_t width = 0, height = 0;
  bool alpha = false;
  // Linear-light samples (see PngReadHeader), read as they are into
  // `samples`, one row of RGBA at 8 or 16 bits, and encoded here.
  bool linear = false;
  bool wide = false;
  std::uint8_t* samples = nullptr;
  int passes = 1;
  char message[200] = {};
};

void PngFatal(png_structp png, png_const_charp message) {
  auto* r = static_cast<char*>(png_get_error_ptr(png));
  std::snprintf(r, 200, "%s", message);
  png_longjmp(png, 1);
}
void PngWarning(png_structp, png_const_charp) {}

void PngSource(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<PngRead*>(png_get_io_ptr(png));
  if (r->in->ReadNoThrow(out, n) != n) png_error(png, "the file ends early");
}

// The sRGB encoding of linear light, 0 to `top` onto 0 to 255, rounded.
std::vector<std::uint8_t> SrgbTable(int top) {
  std::vector<std::uint8_t> table(std::size_t(top) + 1);
  for (int v = 0; v <= top; ++v) {
    const double x = double(v) / top;
    const double e = x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1 / 2.4) - 0.055;
    table[std::size_t(v)] = static_cast<std::uint8_t>(std::lround(std::clamp(e, 0.0, 1.0) * 255));
  }
  return table;
}
const std::uint8_t* SrgbFromLinear(bool wide) {
  if (wide) {
    static const std::vector<std::uint8_t> table = SrgbTable(65535);
    return table.data();
  }
  static const std::vector<std::uint8_t> table = SrgbTable(255);
  return table.data();
}

// The header, and the transformations into 0xAARRGGBB words (bytes B, G, R,
// A on this little-endian machine), for every kind of PNG (grey, palette, 16
// bits). The samples are sRGB as stored, 16 bits rounded to 8, unless the
// file has a gAMA chunk and no sRGB or iCCP chunk (either of which says what
// the samples are, the profile going on with the picture). A gAMA of more
// than 0.75 marks linear light, which PngReadRows encodes with the sRGB
// curve, as ImageMagick reads such files; a smaller one goes through
// libpng's gamma correction to sRGB. A CRC error in any chunk is fatal. The
// chunks before the image data describe it, and libpng's complaints about
// their content (an sRGB profile it knows to be wrong, a gamma that
// disagrees with sRGB) stay warnings, as before; from the image data on,
// every benign error (surplus compressed data, a wrong checksum) is fatal.
// Only plain locals between setjmp and longjmp, here and in PngReadRows.
bool PngReadHeader(png_structp png, png_infop info, PngRead& r) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &r, PngSource);
  png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
  png_set_benign_errors(png, 1);
  png_read_info(png, info);
  png_set_benign_errors(png, 0);
  const png_byte colour = png_get_color_type(png, info);
  r.wide = png_get_bit_depth(png, info) == 16;
  r.width = static_cast<std::int32_t>(png_get_image_width(png, info));
  r.height = static_cast<std::int32_t>(png_get_image_height(png, info));
  r.alpha = (colour & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  png_fixed_point gamma = 0;
  const bool gammaOnly = png_get_valid(png, info, PNG_INFO_sRGB | PNG_INFO_iCCP) == 0 &&
                         png_get_gAMA_fixed(png, info, &gamma) != 0;
  r.linear = gammaOnly && gamma > 75000;
  png_set_expand(png);
  if (!(colour & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(png);
  if (r.linear) {
    if (!r.alpha) png_set_add_alpha(png, 0xFFFF, PNG_FILLER_AFTER);
  } else {
    if (gammaOnly) png_set_alpha_mode_fixed(png, PNG_ALPHA_PNG, PNG_DEFAULT_sRGB);
    if (r.wide) png_set_scale_16(png);
    if (!r.alpha) png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_bgr(png);
  }
  // Chunks after the image data are checked (CRC) but not interpreted.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  r.passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != std::size_t(r.width) * (r.linear && r.wide ? 8 : 4))
    png_error(png, "unexpected row layout");
  return true;
}

// The pixels of `pass` in the row of linear samples, into `row`: the
// colours encoded as sRGB, the alpha as it is (unpremultiplied).
void EncodeLinear(const PngRead& r, int pass, std::uint32_t* row) {
  const std::uint8_t* srgb = SrgbFromLinear(r.wide);
  const std::int32_t first = r.passes > 1 ? PNG_PASS_START_COL(pass) : 0;
  const std::int32_t step = r.passes > 1 ? 1 << PNG_PASS_COL_SHIFT(pass) : 1;
  for (std::int32_t x = first; x < r.width; x += step) {
    std::uint32_t c[4];
    if (r.wide) {
      const std::uint8_t* s = r.samples + std::size_t(x) * 8;
      for (int k = 0; k < 4; ++k) c[k] = std::uint32_t(s[2 * k]) << 8 | s[2 * k + 1];
      c[0] = srgb[c[0]], c[1] = srgb[c[1]], c[2] = srgb[c[2]], c[3] = To8(c[3]);
    } else {
      const std::uint8_t* s = r.samples + std::size_t(x) * 4;
      c[0] = srgb[s[0]], c[1] = srgb[s[1]], c[2] = srgb[s[2]], c[3] = s[3];
    }
    row[x] = c[3] << 24 | c[0] << 16 | c[1] << 8 | c[2];
  }
}

// Every row of every pass, then the rest of the file up to its end chunk.
bool PngReadRows(png_structp png, PngRead& r) {
  if (setjmp(png_jmpbuf(png))) return false;
  for (int pass = 0; pass < r.passes; ++pass)
    for (std::int32_t y = 0; y < r.height; ++y) {
      std::uint32_t* row = r.out->Row(y);
      if (!r.linear) {
        png_read_row(png, reinterpret_cast<png_bytep>(row), nullptr);
      } else {
        // libpng fills in only the pixels of this pass, on its rows.
        png_read_row(png, r.samples, nullptr);
        if (r.passes == 1 || PNG_ROW_IN_INTERLACE_PASS(y, pass)) EncodeLinear(r, pass, row);
      }
      r.out->Done(y);
    }
  png_read_end(png, nullptr);
  return true;
}

void ReadMeta(png_structp png, png_infop info, PictureMeta& meta) {
  png_charp name = nullptr;
  int method = 0;
  png_bytep profile = nullptr;
  png_uint_32 length = 0;
  if (png_get_iCCP(png, info, &name, &method, &profile, &length) && profile)
    meta.icc.assign(reinterpret_cast<const char*>(profile), length);
  png_bytep exif = nullptr;
  png_uint_32 exifLength = 0;
  if (png_get_eXIf_1(png, info, &exifLength, &exif) && exif)
    meta.exif.assign(reinterpret_cast<const char*>(exif), exifLength);
}

void ReadPng(ByteSource& in, PixelTarget& out) {
  PngRead r;
  r.in = &in;
  r.out = &out;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, r.message, PngFatal, PngWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  struct Done {
    png_structp* png;
    png_infop* info;
    ~Done() { png_destroy_read_struct(png, info, nullptr); }
  } done{&png, &info};
  if (!info) throw std::bad_alloc();
  if (!PngReadHeader(png, info, r)) {
    in.Rethrow();
    Failure(in.name() + ": not a readable PNG (" + r.message + ")");
  }
  ReadMeta(png, info, out.meta);
  out.rowsInOrder = r.passes == 1;
  out.Start(r.width, r.height, r.alpha);
  std::vector<std::uint8_t> samples;
  if (r.linear) {
    samples.resize(std::size_t(r.width) * (r.wide ? 8 : 4));
    r.samples = samples.data();
  }
  if (!PngReadRows(png, r)) Damaged(in, "PNG", r.message);
}

// ------------------------------------------------------------------ writing
struct PngWrite {
  PixelSource* in = nullptr;
  ByteSink* out = nullptr;
  const PictureMeta* meta = nullptr;
  int level = 2;
  char message[200] = {};
};

void PngSink(png_structp png, png_bytep data, png_size_t n) {
  auto* w = static_cast<PngWrite*>(png_get_io_ptr(png));
  if (!w->out->WriteNoThrow(data, n)) png_error(png, "write failed");
}
void PngFlush(png_structp) {}

// Rows go to libpng as they are: B, G, R and the fourth byte, which is the
// alpha or a filler that libpng drops.
bool RunPngWrite(png_structp png, png_infop info, PngWrite& w) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, &w, PngSink, PngFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w.in->width),
               static_cast<png_uint_32>(w.in->height), 8,
               w.in->alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // A profile that libpng finds wrong for the picture is left out, with a warning.
  png_set_benign_errors(png, 1);
  if (!w.meta->icc.empty())
    png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE,
                 reinterpret_cast<png_const_bytep>(w.meta->icc.data()),
                 static_cast<png_uint_32>(w.meta->icc.size()));
  png_set_compression_level(png, w.level);
  // The fast levels with one cheap filter ("up" predicts each byte from the
  // one above, which suits photographs); the slower ones try every filter.
  png_set_filter(png, PNG_FILTER_TYPE_BASE,
                 w.level == 0   ? PNG_FILTER_NONE
                 : w.level <= 3 ? PNG_FILTER_UP
                                : PNG_ALL_FILTERS);
  png_set_compression_buffer_size(png, 1 << 16);
  png_write_info(png, info);
  png_set_bgr(png);
  if (!w.in->alpha) png_set_filler(png, 0, PNG_FILLER_AFTER);
  for (std::int32_t y = 0; y < w.in->height; ++y)
    png_write_row(png, reinterpret_cast<png_const_bytep>(w.in->Row(y)));
  png_write_end(png, nullptr);
  return true;
}

void WritePng(PixelSource& in, const PictureMeta& meta, const WriteOptions& options,
              ByteSink& out) {
  PngWrite w;
  w.in = &in;
  w.out = &out;
  w.meta = &meta;
  w.level = ZlibLevel(options);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, w.message, PngFatal, PngWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  struct Done {
    png_structp* png;
    png_infop* info;
    ~Done() { png_destroy_write_struct(png, info); }
  } done{&png, &info};
  if (!info) throw std::bad_alloc();
  if (!RunPngWrite(png, info, w)) {
    out.Rethrow();
    Failure(std::string("cannot encode PNG: ") + w.message);
  }
}

bool SniffPng(const std::string& b) {
  return b.size() >= 8 && b.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
}

}  // namespace

FormatInfo PngFormat() {
  return {Format::Png,         "PNG", {"png"}, SniffPng, ReadPng, WritePng, true,
          kCompressionSetting, 0,     true};
}

}  // namespace xkvcli
