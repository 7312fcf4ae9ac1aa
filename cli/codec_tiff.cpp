// TIFF through libtiff: strips of 8-bit (or 16-bit, reduced to 8) grey, RGB,
// RGBA and palette pictures scanline by scanline; anything else libtiff can
// turn into colours (tiles, CMYK, YCbCr) through its RGBA reader, a band of
// strips at a time.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cli/cli_error.h"
#include "cli/codecs.h"

namespace xkvcli {
namespace {

// libtiff reports through process-wide handlers: the last error is kept here.
thread_local char g_tiffError[256];

void TiffError(const char*, const char* format, va_list args) {
  std::vsnprintf(g_tiffError, sizeof g_tiffError, format, args);
}

void QuietTiff() {
  static const bool once = [] {
    TIFFSetErrorHandler(TiffError);
    TIFFSetWarningHandler(nullptr);
    return true;
  }();
  (void)once;
  g_tiffError[0] = 0;
}

// ---- the file's bytes, for libtiff
struct Io {
  ByteSource* in = nullptr;
  ByteSink* out = nullptr;
};

tmsize_t IoRead(thandle_t h, void* buffer, tmsize_t n) {
  auto* io = static_cast<Io*>(h);
  if (!io->in) return 0;
  // A failed read is a short one (0 bytes): libtiff fills the rest of its
  // buffer from the count returned, which must not be negative.
  return static_cast<tmsize_t>(io->in->ReadNoThrow(buffer, static_cast<std::size_t>(n)));
}
tmsize_t IoWrite(thandle_t h, void* buffer, tmsize_t n) {
  auto* io = static_cast<Io*>(h);
  if (!io->out || !io->out->WriteNoThrow(buffer, static_cast<std::size_t>(n))) return -1;
  return n;
}
toff_t IoSeek(thandle_t h, toff_t offset, int whence) {
  auto* io = static_cast<Io*>(h);
  std::uint64_t base = 0;
  if (whence == SEEK_CUR) base = io->in ? io->in->Tell() : io->out->Tell();
  if (whence == SEEK_END) {
    if (io->out) {
      base = io->out->End();
    } else {
      if (!io->in->Size()) return static_cast<toff_t>(-1);
      base = *io->in->Size();
    }
  }
  const std::uint64_t to = base + offset;
  const bool ok = io->in ? io->in->Seek(to) : io->out->Seek(to);
  return ok ? to : static_cast<toff_t>(-1);
}
int IoClose(thandle_t) { return 0; }
toff_t IoSize(thandle_t h) {
  auto* io = static_cast<Io*>(h);
  if (io->in && io->in->Size()) return *io->in->Size();
  return io->out ? io->out->End() : 0;
}
int IoMap(thandle_t, void**, toff_t*) { return 0; }
void IoUnmap(thandle_t, void*, toff_t) {}

struct TiffClose {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffClose>;

[[noreturn]] void TiffFailed(const ByteSource& in) {
  Damaged(in, "TIFF", g_tiffError[0] ? g_tiffError : "unreadable");
}

constexpr std::uint16_t kMaxSamples = 16;

// Opens for reading with libtiff's single allocations held to `limit` bytes:
// a few hundred bytes of tags can otherwise ask it for gigabytes (a strip's
// byte count or size taken on trust).
TiffPtr OpenForReading(ByteSource& in, void* io, std::uint64_t limit) {
  struct Options {
    TIFFOpenOptions* o = TIFFOpenOptionsAlloc();
    ~Options() { TIFFOpenOptionsFree(o); }
  } options;
  TIFFOpenOptionsSetMaxSingleMemAlloc(
      options.o, static_cast<tmsize_t>(std::min<std::uint64_t>(limit, PTRDIFF_MAX)));
  TiffPtr t(TIFFClientOpenExt(in.name().c_str(), "rm", io, IoRead, IoWrite, IoSeek, IoClose, IoSize,
                              IoMap, IoUnmap, options.o));
  if (!t) TiffFailed(in);
  return t;
}

// The largest single block a valid file of this layout makes libtiff ask
// for: a strip or tile decoded (as 32-bit pixels on the RGBA path), or its
// stored bytes, which lie within the file; with room to spare.
std::uint64_t AllocationLimit(TIFF* t, std::uint32_t width, std::uint32_t height,
                              std::uint16_t bits, std::uint16_t samples, std::uint64_t fileSize) {
  std::uint32_t unitWidth = width, unitRows = height;
  if (TIFFIsTiled(t)) {
    TIFFGetField(t, TIFFTAG_TILEWIDTH, &unitWidth);
    TIFFGetField(t, TIFFTAG_TILELENGTH, &unitRows);
  } else {
    std::uint32_t rows = 0;
    if (TIFFGetField(t, TIFFTAG_ROWSPERSTRIP, &rows) && rows > 0) unitRows = std::min(rows, height);
  }
  const double perPixel = std::max(4.0, double(samples) * ((bits + 7) / 8));
  const double decoded = double(unitWidth) * double(unitRows) * perPixel;
  const double limit = 2 * decoded + double(fileSize) + (std::uint64_t{16} << 20);
  return limit >= 0x1p62 ? std::uint64_t{1} << 62 : static_cast<std::uint64_t>(limit);
}

// ---- reading
struct Layout {
  std::uint32_t width = 0, height = 0;
  std::uint16_t bits = 1, samples = 1, photometric = 0, planar = PLANARCONFIG_CONTIG;
  std::uint16_t extraCount = 0, extraType = EXTRASAMPLE_UNSPECIFIED;
};

// Scanlines this reader takes itself: strips, samples side by side, grey or
// palette at 1 to 16 bits, RGB at 8 or 16, with at most one extra sample
// (alpha) beyond the colour.
bool Plain(TIFF* t, const Layout& l) {
  if (TIFFIsTiled(t) || (l.planar != PLANARCONFIG_CONTIG && l.samples > 1)) return false;
  const int colour = l.photometric == PHOTOMETRIC_RGB ? 3 : 1;
  if (l.samples != colour && l.samples != colour + 1) return false;
  switch (l.photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
      return l.bits == 1 || l.bits == 2 || l.bits == 4 || l.bits == 8 || l.bits == 16;
    case PHOTOMETRIC_PALETTE:
      return l.samples == 1 && (l.bits == 1 || l.bits == 2 || l.bits == 4 || l.bits == 8);
    case PHOTOMETRIC_RGB:
      return l.bits == 8 || l.bits == 16;
    default:
      return false;
  }
}

void ReadPlain(TIFF* t, const Layout& l, ByteSource& in, PixelTarget& out) {
  const bool alpha = l.samples == (l.photometric == PHOTOMETRIC_RGB ? 4 : 2);
  const bool premultiplied = alpha && l.extraType == EXTRASAMPLE_ASSOCALPHA;
  std::uint32_t palette[256] = {};
  if (l.photometric == PHOTOMETRIC_PALETTE) {
    std::uint16_t *r, *g, *b;
    if (!TIFFGetField(t, TIFFTAG_COLORMAP, &r, &g, &b)) TiffFailed(in);
    for (int i = 0; i < (1 << l.bits); ++i)
      palette[i] = (std::uint32_t{r[i]} >> 8 << 16) | (std::uint32_t{g[i]} >> 8 << 8) | (b[i] >> 8);
  }
  out.Start(static_cast<std::int32_t>(l.width), static_cast<std::int32_t>(l.height), alpha);
  std::vector<std::uint8_t> line(static_cast<std::size_t>(TIFFScanlineSize(t)));
  const bool white = l.photometric == PHOTOMETRIC_MINISWHITE;
  const std::uint32_t top = (1u << l.bits) - 1;
  for (std::uint32_t y = 0; y < l.height; ++y) {
    if (TIFFReadScanline(t, line.data(), y, 0) < 0) TiffFailed(in);
    std::uint32_t* o = out.Row(static_cast<std::int32_t>(y));
    // Sample s of pixel x, on the 0 to 255 scale.
    auto sample = [&](std::uint32_t x, int s) -> std::uint32_t {
      const std::size_t i = std::size_t(x) * l.samples + std::size_t(s);
      if (l.bits == 8) return line[i];
      if (l.bits == 16) return To8(reinterpret_cast<const std::uint16_t*>(line.data())[i]);
      const std::size_t bit = i * l.bits;
      const std::uint32_t v = (line[bit / 8] >> (8 - l.bits - bit % 8)) & top;
      return l.photometric == PHOTOMETRIC_PALETTE ? v : v * 255 / top;
    };
    for (std::uint32_t x = 0; x < l.width; ++x) {
      std::uint32_t r, g, b, a = 0xFF;
      if (l.photometric == PHOTOMETRIC_RGB) {
        r = sample(x, 0), g = sample(x, 1), b = sample(x, 2);
        if (alpha) a = sample(x, 3);
      } else if (l.photometric == PHOTOMETRIC_PALETTE) {
        const std::uint32_t c = palette[sample(x, 0)];
        r = c >> 16, g = (c >> 8) & 0xFF, b = c & 0xFF;
      } else {
        r = g = b = white ? 255 - sample(x, 0) : sample(x, 0);
        if (alpha) a = sample(x, 1);
      }
      if (premultiplied && a != 0 && a != 255) {
        r = std::min(255u, (r * 255 + a / 2) / a);
        g = std::min(255u, (g * 255 + a / 2) / a);
        b = std::min(255u, (b * 255 + a / 2) / a);
      }
      o[x] = (a << 24) | (r << 16) | (g << 8) | b;
    }
    out.Done(static_cast<std::int32_t>(y));
  }
}

void ReadThroughRgba(TIFF* t, const Layout& l, ByteSource& in, PixelTarget& out) {
  char why[1024] = {};
  if (!TIFFRGBAImageOK(t, why)) Unsupported(in.name(), std::string("TIFF feature: ") + why);
  TIFFRGBAImage image;
  if (!TIFFRGBAImageBegin(&image, t, 0, why)) TiffFailed(in);
  struct End {
    TIFFRGBAImage* image;
    ~End() { TIFFRGBAImageEnd(image); }
  } end{&image};
  // The rows as stored: the orientation is applied with every other format's.
  image.req_orientation = image.orientation;
  const bool alpha = image.alpha != 0;
  out.Start(static_cast<std::int32_t>(l.width), static_cast<std::int32_t>(l.height), alpha);
  // A band of whole strips (or tiles): each call decodes the strips that
  // its rows touch, so a smaller band would decode the same strip again.
  std::uint32_t stripRows = 0;
  if (!TIFFGetField(t, TIFFIsTiled(t) ? TIFFTAG_TILELENGTH : TIFFTAG_ROWSPERSTRIP, &stripRows))
    stripRows = l.height;
  const std::uint32_t kBand = std::min(l.height, std::max<std::uint32_t>(64, stripRows));
  std::vector<std::uint32_t> band(std::size_t(l.width) * kBand);
  for (std::uint32_t y = 0; y < l.height; y += kBand) {
    const std::uint32_t rows = std::min(kBand, l.height - y);
    image.row_offset = static_cast<int>(y);
    image.col_offset = 0;
    if (!TIFFRGBAImageGet(&image, band.data(), l.width, rows)) TiffFailed(in);
    for (std::uint32_t k = 0; k < rows; ++k) {
      // Bands come bottom row first; each word holds R in its low byte.
      const std::uint32_t* i = band.data() + std::size_t(rows - 1 - k) * l.width;
      std::uint32_t* o = out.Row(static_cast<std::int32_t>(y + k));
      for (std::uint32_t x = 0; x < l.width; ++x)
        o[x] = (i[x] & 0xFF00FF00u) | ((i[x] & 0xFF) << 16) | ((i[x] >> 16) & 0xFF);
      out.Done(static_cast<std::int32_t>(y + k));
    }
  }
}

void ReadTiff(ByteSource& source, PixelTarget& out) {
  QuietTiff();
  // libtiff goes back and forth in the file: a pipe is read whole first.
  std::string whole;
  std::unique_ptr<MemorySource> memory;
  ByteSource* in = &source;
  if (!source.Size()) {
    whole = source.ReadRest(std::uint64_t{1} << 30, "1 GiB");
    memory = std::make_unique<MemorySource>(whole, source.name());
    in = memory.get();
  }
  Io io{in, nullptr};
  // The tags first, with little memory; then the pixels, with what a valid
  // file of that layout needs.
  TiffPtr t = OpenForReading(*in, &io, std::uint64_t{16} << 20);
  Layout l;
  TIFFGetField(t.get(), TIFFTAG_IMAGEWIDTH, &l.width);
  TIFFGetField(t.get(), TIFFTAG_IMAGELENGTH, &l.height);
  TIFFGetFieldDefaulted(t.get(), TIFFTAG_BITSPERSAMPLE, &l.bits);
  TIFFGetFieldDefaulted(t.get(), TIFFTAG_SAMPLESPERPIXEL, &l.samples);
  // Colour, alpha and a few extra samples at most; thousands make libtiff's
  // own strip buffers gigabytes for a picture of a few pixels.
  if (l.samples > kMaxSamples)
    Unsupported(in->name(), "TIFF feature: " + std::to_string(l.samples) + " samples a pixel");
  const std::uint64_t limit =
      AllocationLimit(t.get(), l.width, l.height, l.bits, l.samples, in->Size().value_or(0));
  t.reset();
  if (!in->Seek(0)) TiffFailed(*in);
  t = OpenForReading(*in, &io, limit);
  TIFFGetFieldDefaulted(t.get(), TIFFTAG_PLANARCONFIG, &l.planar);
  if (!TIFFGetField(t.get(), TIFFTAG_PHOTOMETRIC, &l.photometric))
    l.photometric = l.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  std::uint16_t* extra = nullptr;
  if (TIFFGetField(t.get(), TIFFTAG_EXTRASAMPLES, &l.extraCount, &extra) && l.extraCount)
    l.extraType = extra[0];
  std::uint16_t orientation = 0;
  if (TIFFGetField(t.get(), TIFFTAG_ORIENTATION, &orientation) && orientation >= 1 &&
      orientation <= 8)
    out.meta.orientation = orientation;
  std::uint32_t iccSize = 0;
  void* icc = nullptr;
  if (TIFFGetField(t.get(), TIFFTAG_ICCPROFILE, &iccSize, &icc) && icc)
    out.meta.icc.assign(static_cast<const char*>(icc), iccSize);
  if (l.width == 0 || l.height == 0) Damaged(*in, "TIFF", "the picture has no pixels");
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(t.get(), TIFFTAG_COMPRESSION, &compression);
  if (!TIFFIsCODECConfigured(compression)) {
    const TIFFCodec* codec = TIFFFindCODEC(compression);
    Unsupported(in->name(),
                "TIFF feature: " + (codec ? std::string(codec->name)
                                          : "compression scheme " + std::to_string(compression)));
  }
  if (Plain(t.get(), l))
    ReadPlain(t.get(), l, *in, out);
  else
    ReadThroughRgba(t.get(), l, *in, out);
}

// ---- writing: 8-bit RGB or RGBA in strips of about 64 KiB, deflated
void WriteTiff(PixelSource& in, const PictureMeta& meta, const WriteOptions& options,
               ByteSink& sink) {
  QuietTiff();
  Io io{nullptr, &sink};
  TiffPtr t(TIFFClientOpen("output", "wm", &io, IoRead, IoWrite, IoSeek, IoClose, IoSize, IoMap,
                           IoUnmap));
  auto failed = [&] {
    sink.Rethrow();
    Failure(std::string("cannot encode TIFF: ") + (g_tiffError[0] ? g_tiffError : "failed"));
  };
  if (!t) failed();
  const int samples = in.alpha ? 4 : 3;
  TIFFSetField(t.get(), TIFFTAG_IMAGEWIDTH, std::uint32_t(in.width));
  TIFFSetField(t.get(), TIFFTAG_IMAGELENGTH, std::uint32_t(in.height));
  TIFFSetField(t.get(), TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t.get(), TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(t.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t.get(), TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  if (in.alpha) {
    const std::uint16_t type = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(t.get(), TIFFTAG_EXTRASAMPLES, 1, &type);
  }
  const int level = ZlibLevel(options);
  TIFFSetField(t.get(), TIFFTAG_COMPRESSION,
               level == 0 ? COMPRESSION_NONE : COMPRESSION_ADOBE_DEFLATE);
  if (level > 0) TIFFSetField(t.get(), TIFFTAG_ZIPQUALITY, level);
  const std::size_t lineBytes = std::size_t(in.width) * samples;
  TIFFSetField(t.get(), TIFFTAG_ROWSPERSTRIP,
               std::uint32_t(std::max<std::size_t>(1, 65536 / lineBytes)));
  if (!meta.icc.empty())
    TIFFSetField(t.get(), TIFFTAG_ICCPROFILE, std::uint32_t(meta.icc.size()), meta.icc.data());
  std::vector<std::uint8_t> line(lineBytes);
  for (std::int32_t y = 0; y < in.height; ++y) {
    const std::uint32_t* p = in.Row(y);
    std::uint8_t* o = line.data();
    for (std::int32_t x = 0; x < in.width; ++x) {
      *o++ = (p[x] >> 16) & 0xFF;
      *o++ = (p[x] >> 8) & 0xFF;
      *o++ = p[x] & 0xFF;
      if (in.alpha) *o++ = p[x] >> 24;
    }
    if (TIFFWriteScanline(t.get(), line.data(), static_cast<std::uint32_t>(y), 0) < 0) failed();
  }
  if (!TIFFWriteDirectory(t.get())) failed();
  TIFF* done = t.release();
  TIFFClose(done);
  sink.Rethrow();
}

bool SniffTiff(const std::string& b) {
  return b.size() >= 4 && (b.compare(0, 4, "II*\0", 4) == 0 || b.compare(0, 4, "MM\0*", 4) == 0 ||
                           b.compare(0, 4, "II+\0", 4) == 0 || b.compare(0, 4, "MM\0+", 4) == 0);
}

}  // namespace

FormatInfo TiffFormat() {
  return {Format::Tiff, "TIFF", {"tiff", "tif"}, SniffTiff, ReadTiff, WriteTiff, true};
}

}  // namespace xkvcli
