// TIFF through libtiff: grey, palette, RGB and CMYK pictures of 1 to 16 bits
// a sample (reduced to 8, rounded), with or without alpha, in strips or
// tiles, side by side or in planes, decoded here; anything else libtiff can
// turn into colours (YCbCr, CIE L*a*b*, LogLuv) through its RGBA reader, a
// band of strips at a time.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cli/formats/codecs.h"
#include "cli/formats/colour.h"
#include "cli/platform/cli_error.h"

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
  std::uint16_t sampleFormat = SAMPLEFORMAT_UINT, inkSet = INKSET_CMYK, compression = 0;
};

// Colour samples of the photometric interpretations read here: grey and
// palette 1, RGB 3, CMYK 4; 0 for the rest, which libtiff's RGBA reader
// turns into colours.
int ColourSamples(const Layout& l) {
  switch (l.photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_PALETTE:
      return 1;
    case PHOTOMETRIC_RGB:
      return 3;
    case PHOTOMETRIC_SEPARATED:
      return l.inkSet == INKSET_CMYK ? 4 : 0;
    default:
      return 0;
  }
}

// Pictures this reader decodes itself: integer samples of 1 to 16 bits, in
// strips or tiles, side by side or in planes; grey, palette, RGB and CMYK,
// with alpha in the first sample beyond the colour.
bool Plain(const Layout& l) {
  const int colour = ColourSamples(l);
  if (colour == 0 || l.samples < colour || l.bits < 1 || l.bits > 16) return false;
  if (l.photometric == PHOTOMETRIC_PALETTE && l.samples != 1) return false;
  if (l.sampleFormat == SAMPLEFORMAT_IEEEFP || l.sampleFormat == SAMPLEFORMAT_COMPLEXINT ||
      l.sampleFormat == SAMPLEFORMAT_COMPLEXIEEEFP)
    return false;
  // Old-style JPEG comes out as YCbCr whatever the tags say.
  return l.compression != COMPRESSION_OJPEG;
}

// The samples of one row of a strip or tile as a file stores them: 8 or 16
// bits each (16 in this machine's order), or packed from the top bit down.
struct RowSamples {
  const std::uint8_t* data;
  std::uint16_t bits;
  std::uint32_t operator[](std::size_t i) const {
    if (bits == 8) return data[i];
    if (bits == 16) {
      std::uint16_t v;
      std::memcpy(&v, data + 2 * i, 2);
      return v;
    }
    const std::size_t first = i * bits, last = first + bits - 1;
    std::uint32_t window = 0;
    for (std::size_t b = first / 8; b <= last / 8; ++b) window = window << 8 | data[b];
    return (window >> (7 - last % 8)) & ((1u << bits) - 1);
  }
};

// Turns the samples of a row into 0xAARRGGBB words; CMYK through `profile`
// when it is given.
class Converter {
 public:
  Converter(TIFF* t, const Layout& l, ByteSource& in, const ColourTransform* profile)
      : l_(l), colour_(ColourSamples(l)), top_((1u << l.bits) - 1), profile_(profile) {
    const int extra = l.samples - colour_;
    // A single extra sample is alpha whatever it says; of several, the first
    // is when it says so.
    alpha_ = extra == 1 || (extra > 1 && (l.extraType == EXTRASAMPLE_ASSOCALPHA ||
                                          l.extraType == EXTRASAMPLE_UNASSALPHA));
    // CMYK's alpha is taken straight: inks scaled by coverage mean nothing agreed.
    premultiplied_ = alpha_ && l.extraType == EXTRASAMPLE_ASSOCALPHA && colour_ != 4;
    to8_.resize(std::size_t(top_) + 1);
    for (std::uint32_t v = 0; v <= top_; ++v) to8_[v] = Scale(v);
    if (profile_) inks_.resize(std::size_t(l.width) * 4);
    if (l.photometric == PHOTOMETRIC_PALETTE) {
      std::uint16_t *r, *g, *b;
      if (!TIFFGetField(t, TIFFTAG_COLORMAP, &r, &g, &b)) TiffFailed(in);
      const std::size_t n = std::size_t(top_) + 1;
      // Maps of 8-bit entries, from writers that did not scale them to 16.
      bool eight = true;
      for (std::size_t i = 0; i < n && eight; ++i) eight = r[i] < 256 && g[i] < 256 && b[i] < 256;
      auto c = [eight](std::uint16_t v) { return eight ? v : To8(v); };
      palette_.resize(n);
      for (std::size_t i = 0; i < n; ++i) palette_[i] = c(r[i]) << 16 | c(g[i]) << 8 | c(b[i]);
    }
  }
  bool alpha() const { return alpha_; }
  // The planes that hold colour and alpha: one when side by side.
  int planes() const { return l_.planar == PLANARCONFIG_SEPARATE ? colour_ + (alpha_ ? 1 : 0) : 1; }

  // `rows[p]`: the row of plane p; `count` pixels into `o`.
  void Convert(const std::uint8_t* const* rows, std::uint32_t count, std::uint32_t* o) const {
    const bool separate = l_.planar == PLANARCONFIG_SEPARATE;
    if (!separate && !premultiplied_ && (l_.bits == 8 || l_.bits == 16) &&
        (l_.photometric == PHOTOMETRIC_RGB || l_.photometric == PHOTOMETRIC_MINISBLACK)) {
      if (l_.bits == 8)
        Direct(rows[0], count, o, [](const std::uint8_t* p, int k) { return std::uint32_t(p[k]); });
      else
        Direct(rows[0], count, o, [](const std::uint8_t* p, int k) {
          std::uint16_t v;
          std::memcpy(&v, p + 2 * k, 2);
          return To8(v);
        });
      return;
    }
    RowSamples s[5];
    for (int p = 0; p < 5; ++p) s[p] = {rows[separate && p < planes() ? p : 0], l_.bits};
    // Sample k of pixel x.
    auto at = [&](std::uint32_t x, int k) {
      return separate ? s[k][x] : s[0][std::size_t(x) * l_.samples + std::size_t(k)];
    };
    if (profile_) {
      // The inks at 8 bits, rounded, through the profile; alpha as stored.
      for (std::uint32_t x = 0; x < count; ++x) {
        for (int k = 0; k < 4; ++k) inks_[4 * std::size_t(x) + k] = std::uint8_t(to8_[at(x, k)]);
        o[x] = to8_[alpha_ ? at(x, colour_) : top_] << 24;
      }
      profile_->Run(inks_.data(), o, count);
      return;
    }
    for (std::uint32_t x = 0; x < count; ++x) {
      const std::uint32_t a = alpha_ ? at(x, colour_) : top_;
      std::uint32_t r, g, b;
      switch (l_.photometric) {
        case PHOTOMETRIC_PALETTE:
          o[x] = 0xFF000000u | palette_[at(x, 0)];
          continue;
        case PHOTOMETRIC_RGB:
          r = at(x, 0), g = at(x, 1), b = at(x, 2);
          break;
        case PHOTOMETRIC_SEPARATED: {
          // No usable profile: each ink takes away its share of what black leaves.
          const std::uint64_t k = top_ - at(x, 3), m2 = 2 * std::uint64_t(top_) * top_;
          auto ink = [&](std::uint32_t v) {
            return std::uint32_t(((top_ - v) * k * 510 + std::uint64_t(top_) * top_) / m2);
          };
          o[x] = to8_[a] << 24 | ink(at(x, 0)) << 16 | ink(at(x, 1)) << 8 | ink(at(x, 2));
          continue;
        }
        default:
          r = g = b = l_.photometric == PHOTOMETRIC_MINISWHITE ? top_ - at(x, 0) : at(x, 0);
          break;
      }
      if (premultiplied_ && a != 0) {
        // Divided at the file's own precision, rounded once.
        auto unmultiply = [a](std::uint32_t v) {
          return std::min<std::uint32_t>(255,
                                         std::uint32_t((std::uint64_t(v) * 510 + a) / (2 * a)));
        };
        o[x] = to8_[a] << 24 | unmultiply(r) << 16 | unmultiply(g) << 8 | unmultiply(b);
      } else {
        o[x] = to8_[a] << 24 | to8_[r] << 16 | to8_[g] << 8 | to8_[b];
      }
    }
  }

 private:
  // The common layouts, grey or RGB of 8 or 16 bits side by side with
  // straight alpha, without the general path's look-ups: `at(p, k)` is sample
  // k of the pixel at p on the 0 to 255 scale.
  template <class At>
  void Direct(const std::uint8_t* p, std::uint32_t count, std::uint32_t* o, At at) const {
    const std::size_t step = std::size_t(l_.samples) * (l_.bits / 8);
    const int g = colour_ == 3 ? 1 : 0, b = colour_ == 3 ? 2 : 0;
    for (std::uint32_t x = 0; x < count; ++x, p += step) {
      const std::uint32_t a = alpha_ ? at(p, colour_) : 0xFF;
      o[x] = a << 24 | at(p, 0) << 16 | at(p, g) << 8 | at(p, b);
    }
  }

  // 0 to top_ onto 0 to 255, rounded (for 16 bits the same as To8).
  std::uint32_t Scale(std::uint32_t v) const { return ScaleTo8(v, top_); }

  const Layout& l_;
  int colour_;
  std::uint32_t top_;
  bool alpha_ = false, premultiplied_ = false;
  std::vector<std::uint32_t> to8_;
  std::vector<std::uint32_t> palette_;
  const ColourTransform* profile_;
  mutable std::vector<std::uint8_t> inks_;  // a row of 8-bit CMYK for the profile
};

// Strips of samples side by side, a scanline at a time.
void ReadScanlines(TIFF* t, const Layout& l, const Converter& c, ByteSource& in, PixelTarget& out) {
  std::vector<std::uint8_t> line(static_cast<std::size_t>(TIFFScanlineSize(t)));
  const std::uint8_t* rows[1] = {line.data()};
  for (std::uint32_t y = 0; y < l.height; ++y) {
    if (TIFFReadScanline(t, line.data(), y, 0) < 0) TiffFailed(in);
    c.Convert(rows, l.width, out.Row(static_cast<std::int32_t>(y)));
    out.Done(static_cast<std::int32_t>(y));
  }
}

// Tiles, or strips in planes: a band of whole strips or of a row of tiles
// at a time, each plane's unit decoded whole (reading a plane's scanlines in
// turn would decode each strip again for every row).
void ReadUnits(TIFF* t, const Layout& l, const Converter& c, ByteSource& in, PixelTarget& out) {
  const bool tiled = TIFFIsTiled(t);
  std::uint32_t unitWidth = l.width, unitRows = l.height;
  if (tiled) {
    TIFFGetField(t, TIFFTAG_TILEWIDTH, &unitWidth);
    TIFFGetField(t, TIFFTAG_TILELENGTH, &unitRows);
  } else if (TIFFGetField(t, TIFFTAG_ROWSPERSTRIP, &unitRows)) {
    unitRows = std::min(std::max<std::uint32_t>(unitRows, 1), l.height);
  }
  const tmsize_t unitBytes = tiled ? TIFFTileSize(t) : TIFFStripSize(t);
  const tmsize_t rowBytes = tiled ? TIFFTileRowSize(t) : TIFFScanlineSize(t);
  if (unitWidth == 0 || unitRows == 0 || unitBytes <= 0 || rowBytes <= 0 ||
      std::uint64_t(rowBytes) * unitRows > std::uint64_t(unitBytes))
    TiffFailed(in);
  // Tiles far larger than the picture are a damaged file, not a reason to
  // find gigabytes.
  const double pictureBytes = double(l.width) * l.height * l.samples * ((l.bits + 7) / 8);
  const int planes = c.planes();
  if (double(unitBytes) * planes > std::max(4 * pictureBytes, double(16 << 20)))
    Damaged(in, "TIFF", "tiles far larger than the picture");
  std::vector<std::vector<std::uint8_t>> unit(static_cast<std::size_t>(planes));
  for (auto& u : unit) u.assign(static_cast<std::size_t>(unitBytes), 0);
  std::vector<std::uint32_t> band(std::size_t(l.width) * unitRows);
  for (std::uint32_t y = 0; y < l.height; y += unitRows) {
    const std::uint32_t rows = std::min(unitRows, l.height - y);
    for (std::uint32_t x = 0; x < l.width; x += unitWidth) {
      for (int p = 0; p < planes; ++p) {
        const auto sample = static_cast<std::uint16_t>(p);
        const tmsize_t got =
            tiled ? TIFFReadTile(t, unit[p].data(), x, y, 0, sample)
                  : TIFFReadEncodedStrip(t, TIFFComputeStrip(t, y, sample), unit[p].data(), -1);
        if (got < 0) TiffFailed(in);
      }
      const std::uint32_t count = std::min(unitWidth, l.width - x);
      for (std::uint32_t k = 0; k < rows; ++k) {
        const std::uint8_t* row[5];
        for (int p = 0; p < planes; ++p) row[p] = unit[p].data() + std::size_t(rowBytes) * k;
        c.Convert(row, count, band.data() + std::size_t(l.width) * k + x);
      }
    }
    for (std::uint32_t k = 0; k < rows; ++k) {
      std::copy_n(band.data() + std::size_t(l.width) * k, l.width,
                  out.Row(static_cast<std::int32_t>(y + k)));
      out.Done(static_cast<std::int32_t>(y + k));
    }
  }
}

void ReadPlain(TIFF* t, const Layout& l, ByteSource& in, PixelTarget& out) {
  // CMYK through the file's profile, when Little CMS can use it; the
  // picture then holds sRGB. Without one, the plain inversion.
  std::unique_ptr<ColourTransform> profile;
  if (l.photometric == PHOTOMETRIC_SEPARATED && !out.meta.icc.empty())
    profile = ColourTransform::CmykToSrgb(out.meta.icc, false);
  const Converter c(t, l, in, profile.get());
  out.Start(static_cast<std::int32_t>(l.width), static_cast<std::int32_t>(l.height), c.alpha());
  if (!TIFFIsTiled(t) && l.planar != PLANARCONFIG_SEPARATE)
    ReadScanlines(t, l, c, in, out);
  else
    ReadUnits(t, l, c, in, out);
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
  // The rows as stored, top row first: the orientation is applied with every
  // other format's.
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
      // Each word holds R in its low byte.
      const std::uint32_t* i = band.data() + std::size_t(k) * l.width;
      std::uint32_t* o = out.Row(static_cast<std::int32_t>(y + k));
      for (std::uint32_t x = 0; x < l.width; ++x)
        o[x] = (i[x] & 0xFF00FF00u) | ((i[x] & 0xFF) << 16) | ((i[x] >> 16) & 0xFF);
      out.Done(static_cast<std::int32_t>(y + k));
    }
  }
}

// Page `page` of the file is directory `page`: past the last one, the
// error names how many the file has.
void ToPage(TIFF* t, const ByteSource& in, std::int32_t page) {
  if (page == 0 || TIFFSetDirectory(t, static_cast<tdir_t>(page))) return;
  const tdir_t pages = TIFFNumberOfDirectories(t);
  if (page < 0 || tdir_t(page) < pages) TiffFailed(in);
  Failure(in.name() + ": has only " + std::to_string(pages) + (pages == 1 ? " page" : " pages"));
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
  ToPage(t.get(), *in, out.page);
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
  ToPage(t.get(), *in, out.page);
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
  TIFFGetFieldDefaulted(t.get(), TIFFTAG_COMPRESSION, &l.compression);
  if (!TIFFIsCODECConfigured(l.compression)) {
    const TIFFCodec* codec = TIFFFindCODEC(l.compression);
    Unsupported(in->name(),
                "TIFF feature: " + (codec ? std::string(codec->name)
                                          : "compression scheme " + std::to_string(l.compression)));
  }
  TIFFGetFieldDefaulted(t.get(), TIFFTAG_SAMPLEFORMAT, &l.sampleFormat);
  TIFFGetFieldDefaulted(t.get(), TIFFTAG_INKSET, &l.inkSet);
  // Strips, tiles and planes alike come out a row at a time, top down.
  out.rowsInOrder = true;
  if (Plain(l))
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
  return {Format::Tiff, "TIFF", {"tiff", "tif"},     SniffTiff, ReadTiff,
          WriteTiff,    true,   kCompressionSetting, 0,         true};
}

}  // namespace xkvcli
