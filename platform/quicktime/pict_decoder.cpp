// The picture decoder: walks the opcodes of a QuickDraw picture, draws its
// bitmaps into a canvas of the frame's size and skips what it does not draw.
//
// Every read goes through a bounds-checked reader over the caller's bytes,
// every size taken from the data is checked before it is used, and bitmaps
// are unpacked one row at a time (and only the rows that are shown), so the
// memory used is the caller's target and one row, whatever the data says.
#include "platform/quicktime/pict_decoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "base/byte_order.h"

namespace xkv::qt {
namespace {

bool Fail(std::string* why, const char* what) {
  if (why) *why = what;
  return false;
}

struct Rect {
  std::int32_t top = 0, left = 0, bottom = 0, right = 0;
  std::int32_t Width() const { return right - left; }
  std::int32_t Height() const { return bottom - top; }
  bool Empty() const { return right <= left || bottom <= top; }
};

// Big-endian reads that fail, without moving, past the end of the data.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::size_t Remaining() const { return size_ - pos_; }
  const std::uint8_t* Take(std::size_t n) {
    if (n > size_ - pos_) return nullptr;
    const std::uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
  }
  bool Skip(std::size_t n) { return Take(n) != nullptr; }
  bool U8(std::uint8_t& v) {
    const std::uint8_t* p = Take(1);
    if (p) v = p[0];
    return p != nullptr;
  }
  bool U16(std::uint16_t& v) {
    const std::uint8_t* p = Take(2);
    if (p) v = base::LoadBE16(p);
    return p != nullptr;
  }
  bool S16(std::int32_t& v) {
    std::uint16_t u;
    if (!U16(u)) return false;
    v = static_cast<std::int16_t>(u);
    return true;
  }
  bool U32(std::uint32_t& v) {
    const std::uint8_t* p = Take(4);
    if (p) v = base::LoadBE32(p);
    return p != nullptr;
  }
  bool ReadRect(Rect& r) { return S16(r.top) && S16(r.left) && S16(r.bottom) && S16(r.right); }
  // Version 2 opcodes start on even offsets from the start of the picture.
  void AlignWord() {
    if ((pos_ & 1) && pos_ < size_) ++pos_;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// ------------------------------------------------------------- regions
// A region: its bounding box and, unless it is a plain rectangle, scan lines
// of inversion points. Row y of the region is the exclusive-or of the spans
// between the inversion points of every scan line at or above y.
struct Region {
  bool everywhere = true;  // the wide-open clip a picture starts with
  bool rectangle = true;   // no scan lines: the whole box
  Rect box;
  struct Line {
    std::int32_t y;
    std::size_t first, count;  // into xs
  };
  std::vector<Line> lines;
  std::vector<std::int32_t> xs;
};

bool ReadRegion(Reader& r, Region& out, std::string* why) {
  std::uint16_t size;
  if (!r.U16(size)) return Fail(why, "truncated region");
  if (size < 10) return Fail(why, "region smaller than its header");
  Region g;
  g.everywhere = false;
  g.rectangle = size == 10;
  if (!r.ReadRect(g.box)) return Fail(why, "truncated region");
  const std::size_t rest = size - 10u;
  const std::uint8_t* p = r.Take(rest);
  if (!p) return Fail(why, "truncated region");
  if (rest % 2) return Fail(why, "region data of odd length");
  auto word = [p](std::size_t i) {
    return static_cast<std::int32_t>(static_cast<std::int16_t>(base::LoadBE16(p + 2 * i)));
  };
  const std::size_t words = rest / 2;
  std::size_t i = 0;
  if (words > 0) {
    for (;;) {
      if (i >= words) return Fail(why, "region scan lines without their end");
      const std::int32_t y = word(i++);
      if (y == 0x7FFF) break;
      Region::Line line{y, g.xs.size(), 0};
      for (;;) {
        if (i >= words) return Fail(why, "region scan line without its end");
        const std::int32_t x = word(i++);
        if (x == 0x7FFF) break;
        g.xs.push_back(x);
        ++line.count;
      }
      g.lines.push_back(line);
    }
    if (i != words) return Fail(why, "bytes after the end of a region");
  }
  out = std::move(g);
  return true;
}

// Walks a region row by row, top to bottom.
class RegionRows {
 public:
  explicit RegionRows(const Region& region) : region_(region) {}
  void Seek(std::int32_t y) {
    y_ = y;
    while (next_ < region_.lines.size() && region_.lines[next_].y <= y) {
      const Region::Line& line = region_.lines[next_++];
      for (std::size_t k = 0; k < line.count; ++k) Toggle(region_.xs[line.first + k]);
    }
  }
  bool Contains(std::int32_t x) const {
    if (region_.everywhere) return true;
    const Rect& b = region_.box;
    if (x < b.left || x >= b.right || y_ < b.top || y_ >= b.bottom) return false;
    if (region_.rectangle) return true;
    // Inside when an odd number of inversion points lie at or left of x.
    const auto n = std::upper_bound(toggles_.begin(), toggles_.end(), x) - toggles_.begin();
    return (n & 1) != 0;
  }

 private:
  void Toggle(std::int32_t x) {
    auto it = std::lower_bound(toggles_.begin(), toggles_.end(), x);
    if (it != toggles_.end() && *it == x)
      toggles_.erase(it);
    else
      toggles_.insert(it, x);
  }
  const Region& region_;
  std::size_t next_ = 0;
  std::int32_t y_ = 0;
  std::vector<std::int32_t> toggles_;  // sorted; each point present an odd number of times
};

// ------------------------------------------------------------- bitmaps
// Unpacks one PackBits row of 1- or 2-byte units; it must fill the row exactly.
bool UnpackRow(const std::uint8_t* src, std::size_t n, std::uint8_t* dst, std::size_t length,
               std::size_t unit) {
  std::size_t i = 0, o = 0;
  while (i < n) {
    const std::uint8_t flag = src[i++];
    if (flag < 128) {
      const std::size_t bytes = (std::size_t{flag} + 1) * unit;
      if (bytes > n - i || bytes > length - o) return false;
      std::memcpy(dst + o, src + i, bytes);
      i += bytes;
      o += bytes;
    } else if (flag > 128) {
      const std::size_t count = 257u - flag;
      if (unit > n - i || count * unit > length - o) return false;
      for (std::size_t k = 0; k < count; ++k, o += unit) std::memcpy(dst + o, src + i, unit);
      i += unit;
    }
    // 128 is a no-op.
  }
  return o == length;
}

std::uint32_t Rgb(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  return (r << 16) | (g << 8) | b;
}

enum class Format { Indexed, Direct16, Direct32xRGB, Direct32RGB, Direct32Planes };

// How the rows of one bitmap opcode are stored and how a pixel is read.
struct Bitmap {
  Format format = Format::Indexed;
  int pixelSize = 1;
  int components = 3;  // planes of Direct32Planes
  std::int32_t width = 0, height = 0;
  std::size_t rowBytes = 0;
  std::size_t rowLength = 0;  // bytes of an unpacked row
  bool packed = false;        // rows are PackBits data behind a byte count
  std::size_t unit = 1;       // PackBits unit
  std::size_t countBytes = 1;
  std::uint32_t palette[256] = {};

  std::uint32_t Pixel(const std::uint8_t* row, std::int32_t x) const {
    const std::size_t c = static_cast<std::size_t>(x);
    switch (format) {
      case Format::Indexed: {
        const std::size_t bit = c * static_cast<std::size_t>(pixelSize);
        const unsigned shift = 8u - static_cast<unsigned>(pixelSize) - (bit & 7u);
        const unsigned index = (row[bit >> 3] >> shift) & ((1u << pixelSize) - 1u);
        return palette[index];
      }
      case Format::Direct16: {
        const unsigned v = base::LoadBE16(row + 2 * c);
        auto five = [](unsigned f) { return (f << 3) | (f >> 2); };
        return Rgb(five((v >> 10) & 31), five((v >> 5) & 31), five(v & 31));
      }
      case Format::Direct32xRGB:
        return Rgb(row[4 * c + 1], row[4 * c + 2], row[4 * c + 3]);
      case Format::Direct32RGB:
        return Rgb(row[3 * c], row[3 * c + 1], row[3 * c + 2]);
      case Format::Direct32Planes: {
        const std::size_t w = static_cast<std::size_t>(width);
        const std::size_t first = components == 4 ? w : 0;  // past the alpha plane
        return Rgb(row[first + c], row[first + w + c], row[first + 2 * w + c]);
      }
    }
    return 0;
  }
};

bool ReadColorTable(Reader& r, std::uint32_t* palette, std::string* why) {
  std::uint32_t seed;
  std::uint16_t flags, last;
  if (!r.U32(seed) || !r.U16(flags) || !r.U16(last)) return Fail(why, "truncated colour table");
  const std::size_t count = std::size_t{last} + 1;
  if (count * 8 > r.Remaining()) return Fail(why, "truncated colour table");
  for (std::size_t i = 0; i < count; ++i) {
    std::uint16_t value = 0, red = 0, green = 0, blue = 0;
    r.U16(value), r.U16(red), r.U16(green), r.U16(blue);
    // A device table lists its entries in index order; others name them.
    const std::size_t index = (flags & 0x8000) ? i : value;
    if (index < 256) palette[index] = Rgb(red >> 8, green >> 8, blue >> 8);
  }
  return true;
}

// The fields of a pixel map after its row bytes and bounds.
struct PixMapFields {
  std::uint16_t version = 0, packType = 0;
  std::uint16_t pixelType = 0, pixelSize = 0, cmpCount = 0, cmpSize = 0;
};

bool ReadPixMapFields(Reader& r, PixMapFields& f, std::string* why) {
  std::uint32_t packSize, hRes, vRes, planeBytes, table, reserved;
  if (!r.U16(f.version) || !r.U16(f.packType) || !r.U32(packSize) || !r.U32(hRes) || !r.U32(vRes) ||
      !r.U16(f.pixelType) || !r.U16(f.pixelSize) || !r.U16(f.cmpCount) || !r.U16(f.cmpSize) ||
      !r.U32(planeBytes) || !r.U32(table) || !r.U32(reserved))
    return Fail(why, "truncated pixel map");
  return true;
}

// Row bytes carry flags in their top two bits; the top one marks a pixel map.
constexpr std::uint16_t kPixMapFlag = 0x8000;
constexpr std::uint16_t kRowBytesMask = 0x3FFF;

// Takes the stored bytes of the next row of b: the row itself, or its
// PackBits data behind its byte count.
bool TakeRow(Reader& r, const Bitmap& b, const std::uint8_t*& data, std::size_t& n,
             std::string* why) {
  n = b.rowLength;
  if (b.packed) {
    if (b.countBytes == 2) {
      std::uint16_t c;
      if (!r.U16(c)) return Fail(why, "truncated bitmap rows");
      n = c;
    } else {
      std::uint8_t c;
      if (!r.U8(c)) return Fail(why, "truncated bitmap rows");
      n = c;
    }
  }
  data = r.Take(n);
  return data ? true : Fail(why, "truncated bitmap rows");
}

// Reads the next row of b, unpacked into buffer when packed, and points row at it.
bool NextRow(Reader& r, const Bitmap& b, std::vector<std::uint8_t>& buffer,
             const std::uint8_t*& row, std::string* why) {
  const std::uint8_t* data;
  std::size_t n;
  if (!TakeRow(r, b, data, n, why)) return false;
  if (!b.packed) {
    row = data;
    return true;
  }
  if (!UnpackRow(data, n, buffer.data(), b.rowLength, b.unit))
    return Fail(why, "packed row does not fill its row");
  row = buffer.data();
  return true;
}

// Passes over the next row of b without unpacking it.
bool SkipRow(Reader& r, const Bitmap& b, std::string* why) {
  const std::uint8_t* data;
  std::size_t n;
  return TakeRow(r, b, data, n, why);
}

// ------------------------------------------------------------- canvas
// The frame's pixels and how picture coordinates map onto them: the space
// rectangle spreads over the canvas, nearest pixel when their sizes differ.
struct Canvas {
  std::int32_t width = 0, height = 0;
  Rect space;
  DrawTarget target;
  std::uint64_t workLeft = 0;  // pixels the remaining bitmaps may still draw

  std::uint32_t* Row(std::int64_t y) const {
    return target.pixels + static_cast<std::ptrdiff_t>(y) * target.stride;
  }
};

std::int64_t CeilDiv(std::int64_t a, std::int64_t b) {  // b > 0
  return a >= 0 ? (a + b - 1) / b : -((-a) / b);
}

// Picture coordinate sampled by canvas position i of n, over [origin, origin + span).
std::int32_t Sample(std::int64_t i, std::int64_t n, std::int32_t origin, std::int64_t span) {
  return static_cast<std::int32_t>(origin + (2 * i + 1) * span / (2 * n));
}
// First canvas position i of n whose sample is at least x.
std::int64_t FirstAtLeast(std::int32_t x, std::int64_t n, std::int32_t origin, std::int64_t span) {
  const std::int64_t k = std::int64_t{x} - origin;
  if (k <= 0) return 0;
  return std::clamp<std::int64_t>(CeilDiv(2 * n * k - span, 2 * span), 0, n);
}

// A pixel map's format (after its row bytes and bounds), with its colour
// table for an indexed one.
bool ReadPixMapFormat(Reader& r, bool direct, Bitmap& b, PixMapFields& f, std::string* why) {
  if (!ReadPixMapFields(r, f, why)) return false;
  if (direct) {
    if (f.pixelSize == 16 && (f.packType == 0 || f.packType == 1 || f.packType == 3)) {
      b.format = Format::Direct16;
    } else if (f.pixelSize == 32 && (f.packType == 1 || f.packType == 2)) {
      b.format = f.packType == 1 ? Format::Direct32xRGB : Format::Direct32RGB;
    } else if (f.pixelSize == 32 && (f.packType == 0 || f.packType == 4) &&
               (f.cmpCount == 3 || f.cmpCount == 4)) {
      b.format = Format::Direct32Planes;
      b.components = f.cmpCount;
    } else {
      return Fail(why, "unsupported direct pixel map");
    }
  } else {
    if (f.pixelSize != 1 && f.pixelSize != 2 && f.pixelSize != 4 && f.pixelSize != 8)
      return Fail(why, "unsupported indexed pixel size");
    if (!ReadColorTable(r, b.palette, why)) return false;
  }
  b.pixelSize = f.pixelSize;
  return true;
}

// How the rows are stored: rows under 8 bytes are never packed.
bool SetRowStorage(Bitmap& b, const PixMapFields& f, bool packedOp, std::string* why) {
  const std::size_t w = static_cast<std::size_t>(b.width);
  b.rowLength = b.rowBytes;
  b.countBytes = b.rowBytes > 250 ? 2 : 1;
  if (b.rowBytes >= 8) {
    switch (b.format) {
      case Format::Indexed:
        b.packed = packedOp;
        break;
      case Format::Direct16:
        b.packed = f.packType != 1;
        b.unit = 2;
        if (b.rowBytes % 2) return Fail(why, "odd row bytes for 16-bit pixels");
        break;
      case Format::Direct32xRGB:
        break;
      case Format::Direct32RGB:
        b.rowLength = 3 * w;
        break;
      case Format::Direct32Planes:
        b.packed = true;
        b.rowLength = static_cast<std::size_t>(b.components) * w;
        break;
    }
  } else if (b.format == Format::Direct32RGB || b.format == Format::Direct32Planes) {
    b.format = Format::Direct32xRGB;
  }
  return true;
}

// A bitmap opcode's description of its bitmap, up to its rectangles: a
// bit map, or a pixel map of indexed or direct pixels.
bool ReadBitmapFormat(Reader& r, std::uint16_t op, bool v2, Bitmap& b, Rect& bounds,
                      std::string* why) {
  const bool direct = op == 0x9A || op == 0x9B;
  if (direct && !v2) return Fail(why, "direct bitmap in a version 1 picture");
  if (direct && !r.Skip(4)) return Fail(why, "truncated bitmap");  // base address
  std::uint16_t rowBytesField;
  if (!r.U16(rowBytesField) || !r.ReadRect(bounds)) return Fail(why, "truncated bitmap");
  b.rowBytes = rowBytesField & kRowBytesMask;
  b.width = bounds.Width();
  b.height = bounds.Height();
  if (bounds.Empty() || b.rowBytes == 0) return Fail(why, "empty bitmap");
  PixMapFields f;
  if (rowBytesField & kPixMapFlag) {
    if (!ReadPixMapFormat(r, direct, b, f, why)) return false;
  } else {
    if (direct) return Fail(why, "direct bitmap without a pixel map");
    b.pixelSize = 1;  // a bit map: black on white
    b.palette[0] = 0x00FFFFFF;
    b.palette[1] = 0;
  }
  if (std::uint64_t(b.width) * std::uint64_t(b.pixelSize) > std::uint64_t(b.rowBytes) * 8)
    return Fail(why, "row bytes too small for the bounds");
  return SetRowStorage(b, f, op >= 0x98, why);
}

// The rows of a bitmap, read in order. Those that no canvas row samples are
// passed over by their byte counts; a sampled row is unpacked once, however
// many canvas rows show it (the sampled rows never go back up).
class BitmapRows {
 public:
  BitmapRows(Reader& r, const Bitmap& b, std::string* why)
      : r_(r), b_(b), why_(why), buffer_(b.packed ? b.rowLength : 0) {}

  // Passes over the rows before y.
  bool SkipTo(std::int32_t y) {
    for (; next_ < y; ++next_)
      if (!SkipRow(r_, b_, why_)) return false;
    return true;
  }
  // Makes row y the current row.
  bool Read(std::int32_t y) {
    if (next_ > y) return true;  // it is already
    if (!SkipTo(y) || !NextRow(r_, b_, buffer_, row_, why_)) return false;
    ++next_;
    return true;
  }
  const std::uint8_t* Row() const { return row_; }

 private:
  Reader& r_;
  const Bitmap& b_;
  std::string* why_;
  std::vector<std::uint8_t> buffer_;
  std::int32_t next_ = 0;  // the next row in the data
  const std::uint8_t* row_ = nullptr;
};

// Where a bitmap goes: its bounds, the part of it shown (src) and where
// that lands in picture coordinates (dst), and the clip and mask regions.
struct Placement {
  Rect bounds, src, dst;
  const Region& clip;
  const Region& mask;
};

// Draws the rows that the canvas samples from src scaled onto dst.
bool DrawScaled(BitmapRows& rows, const Bitmap& b, const Placement& at, Canvas& canvas,
                std::string* why) {
  const Rect &src = at.src, &dst = at.dst, &s = canvas.space;
  const std::int64_t W = canvas.width, H = canvas.height, sw = s.Width(), sh = s.Height();
  const std::int64_t x0 = FirstAtLeast(dst.left, W, s.left, sw);
  const std::int64_t x1 = FirstAtLeast(dst.right, W, s.left, sw);
  const std::int64_t y0 = FirstAtLeast(dst.top, H, s.top, sh);
  const std::int64_t y1 = FirstAtLeast(dst.bottom, H, s.top, sh);
  // The columns are mapped once and then each row drawn: that is the work.
  const std::uint64_t work = std::uint64_t(std::max<std::int64_t>(x1 - x0, 0)) *
                             std::uint64_t(std::max<std::int64_t>(y1 - y0, 0) + 1);
  if (work > canvas.workLeft) return Fail(why, "the picture draws too much");
  canvas.workLeft -= work;
  // For each canvas column: its picture x and its column in the bitmap (-1 outside).
  std::vector<std::int32_t> pictureX, column;
  for (std::int64_t x = x0; x < x1; ++x) {
    const std::int32_t px = Sample(x, W, s.left, sw);
    const std::int32_t sx = Sample(px - dst.left, dst.Width(), src.left, src.Width());
    const std::int64_t c = std::int64_t{sx} - at.bounds.left;
    pictureX.push_back(px);
    column.push_back(c >= 0 && c < b.width ? static_cast<std::int32_t>(c) : -1);
  }
  RegionRows clipRows(at.clip), maskRows(at.mask);
  // Without a column in the canvas no row is shown.
  for (std::int64_t y = y0; y < y1 && !column.empty(); ++y) {
    const std::int32_t py = Sample(y, H, s.top, sh);
    const std::int32_t sy = Sample(py - dst.top, dst.Height(), src.top, src.Height());
    const std::int64_t line = std::int64_t{sy} - at.bounds.top;
    if (line < 0) continue;
    if (line >= b.height) break;
    if (!rows.Read(static_cast<std::int32_t>(line))) return false;
    clipRows.Seek(py);
    maskRows.Seek(py);
    std::uint32_t* out = canvas.Row(y);
    for (std::size_t i = 0; i < column.size(); ++i) {
      if (column[i] < 0 || !clipRows.Contains(pictureX[i]) || !maskRows.Contains(pictureX[i]))
        continue;
      out[x0 + static_cast<std::int64_t>(i)] = b.Pixel(rows.Row(), column[i]);
    }
  }
  return true;
}

// Reads one bitmap opcode (after the opcode itself) and draws it.
bool DrawBitmap(Reader& r, std::uint16_t op, bool v2, Canvas& canvas, const Region& clip,
                std::string* why) {
  const bool withRegion = (op & 1) != 0;
  Bitmap b;
  Rect bounds, src, dst;
  if (!ReadBitmapFormat(r, op, v2, b, bounds, why)) return false;
  std::uint16_t mode;
  if (!r.ReadRect(src) || !r.ReadRect(dst) || !r.U16(mode)) return Fail(why, "truncated bitmap");
  Region mask;
  if (withRegion && !ReadRegion(r, mask, why)) return false;
  BitmapRows rows(r, b, why);
  const Placement at{bounds, src, dst, clip, withRegion ? mask : clip};
  if (!src.Empty() && !dst.Empty() && !DrawScaled(rows, b, at, canvas, why)) return false;
  // The rows after the last one shown still have to be there.
  return rows.SkipTo(b.height);
}

// ------------------------------------------------------------- skipping
bool SkipCounted16(Reader& r) {  // a 16-bit length, then that many bytes
  std::uint16_t n;
  return r.U16(n) && r.Skip(n);
}
bool SkipCounted32(Reader& r) {  // a 32-bit length, then that many bytes
  std::uint32_t n;
  return r.U32(n) && r.Skip(n);
}
bool SkipCounted8(Reader& r) {  // a count byte, then that many bytes (text)
  std::uint8_t n;
  return r.U8(n) && r.Skip(n);
}
bool SkipSized(Reader& r) {  // a polygon or region: its size counts its own word
  std::uint16_t n;
  return r.U16(n) && n >= 10 && r.Skip(n - 2u);
}

// A pixel pattern: an old pattern, then a full pixel map with its colours
// and pixels, or the colour a dithered pattern stands for.
bool SkipPixPat(Reader& r, std::string* why) {
  std::uint16_t type;
  if (!r.U16(type) || !r.Skip(8)) return Fail(why, "truncated pixel pattern");
  if (type == 0) return true;
  if (type == 2) return r.Skip(6) ? true : Fail(why, "truncated pixel pattern");
  if (type != 1) return Fail(why, "unknown pixel pattern type");
  std::uint16_t rowBytesField;
  Rect bounds;
  PixMapFields f;
  std::uint32_t palette[256];
  if (!r.U16(rowBytesField) || !r.ReadRect(bounds)) return Fail(why, "truncated pixel pattern");
  if (!ReadPixMapFields(r, f, why) || !ReadColorTable(r, palette, why)) return false;
  const std::size_t rowBytes = rowBytesField & kRowBytesMask;
  const std::int32_t rows = bounds.Height();
  for (std::int32_t y = 0; y < rows; ++y) {
    bool ok;
    if (rowBytes < 8) {
      ok = r.Skip(rowBytes);
    } else if (rowBytes > 250) {
      ok = SkipCounted16(r);
    } else {
      std::uint8_t n;
      ok = r.U8(n) && r.Skip(n);
    }
    if (!ok) return Fail(why, "truncated pixel pattern");
  }
  return true;
}

// How the data of an opcode below 0x100 is laid out: `fixed` bytes, then
// what `tail` says.
struct OpcodeData {
  enum class Tail : std::uint8_t {
    Unknown,    // not an opcode whose length is known
    None,       // the fixed bytes alone
    Counted16,  // a 16-bit length, then that many bytes
    Counted32,  // a 32-bit length, then that many bytes
    Text,       // a count byte, then the text
    Sized,      // a polygon or region: its size counts its own word
    PixPat,     // a pixel pattern
    Version,    // the version: 1 byte in version 1, 2 in version 2
  };
  Tail tail = Tail::Unknown;
  std::uint8_t fixed = 0;
};

constexpr std::array<OpcodeData, 256> MakeOpcodeTable() {
  using T = OpcodeData::Tail;
  std::array<OpcodeData, 256> t{};
  auto set = [&t](std::initializer_list<int> ops, T tail, int fixed) {
    for (int op : ops) t[op] = {tail, static_cast<std::uint8_t>(fixed)};
  };
  set({0x00, 0x17, 0x18, 0x19, 0x1C, 0x1E}, T::None, 0);
  set({0x04}, T::None, 1);  // text face
  set({0x03, 0x05, 0x08, 0x0D, 0x15, 0x16, 0x23, 0xA0}, T::None, 2);
  set({0x06, 0x07, 0x0B, 0x0C, 0x0E, 0x0F, 0x21}, T::None, 4);
  set({0x1A, 0x1B, 0x1D, 0x1F, 0x22}, T::None, 6);
  set({0x02, 0x09, 0x0A, 0x10, 0x20}, T::None, 8);
  set({0x11}, T::Version, 0);
  set({0x12, 0x13, 0x14}, T::PixPat, 0);
  set({0x24, 0x25, 0x26, 0x27, 0x2C, 0x2D, 0x2E, 0x2F, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x9C,
       0x9D, 0x9E, 0x9F},
      T::Counted16, 0);
  set({0x28}, T::Text, 4);        // long text: a point, then the text
  set({0x29, 0x2A}, T::Text, 1);  // horizontal or vertical offset, then the text
  set({0x2B}, T::Text, 2);
  set({0xA1}, T::Counted16, 2);  // long comment: kind, then counted data
  // Rectangles, rounded rectangles, ovals, arcs, polygons and regions:
  // eight opcodes with their shape, then eight reusing the last one.
  for (int op = 0x30; op <= 0x8F; ++op) {
    const bool same = (op & 0x0F) >= 8;
    const int family = (op - 0x30) >> 4;
    if (family < 3)  // rectangle, rounded rectangle, oval
      t[op] = {T::None, static_cast<std::uint8_t>(same ? 0 : 8)};
    else if (family == 3)  // arc: rectangle and two angles, or the angles alone
      t[op] = {T::None, static_cast<std::uint8_t>(same ? 4 : 12)};
    else  // polygon, region
      t[op] = {same ? T::None : T::Sized, 0};
  }
  for (int op = 0xA2; op < 0xB0; ++op) t[op] = {T::Counted16, 0};
  for (int op = 0xB0; op < 0xD0; ++op) t[op] = {T::None, 0};
  for (int op = 0xD0; op < 0x100; ++op) t[op] = {T::Counted32, 0};
  return t;
}

constexpr std::array<OpcodeData, 256> kOpcodes = MakeOpcodeTable();

// Skips the data of an opcode that is not drawn; false for one whose length
// is unknown or whose data is cut short. Two-byte opcodes from 0x100 on
// carry their length in the opcode (from 0x8000, none; from 0x8100, a
// 32-bit count).
bool SkipOpcode(Reader& r, std::uint16_t op, bool v2, std::string* why) {
  bool ok = true;
  if (op >= 0x8100) {
    ok = SkipCounted32(r);
  } else if (op >= 0x8000) {
    ok = true;
  } else if (op >= 0x0100) {
    ok = r.Skip(static_cast<std::size_t>(op >> 8) * 2);
  } else {
    using T = OpcodeData::Tail;
    const OpcodeData& d = kOpcodes[op];
    if (d.tail == T::Unknown) return Fail(why, "unknown opcode");
    if (d.tail == T::PixPat) return SkipPixPat(r, why);
    ok = r.Skip(d.fixed);
    switch (d.tail) {
      case T::Counted16:
        ok = ok && SkipCounted16(r);
        break;
      case T::Counted32:
        ok = ok && SkipCounted32(r);
        break;
      case T::Text:
        ok = ok && SkipCounted8(r);
        break;
      case T::Sized:
        ok = ok && SkipSized(r);
        break;
      case T::Version:
        ok = ok && r.Skip(v2 ? 2 : 1);
        break;
      default:
        break;
    }
  }
  return ok ? true : Fail(why, "truncated opcode data");
}

constexpr std::uint16_t kEndOpcode = 0x00FF;
constexpr std::uint16_t kClipOpcode = 0x0001;
constexpr std::uint16_t kHeaderOpcode = 0x0C00;

// The version opcode: in version 1 the one-byte opcode 0x11 and version 1,
// in version 2 the two-byte opcode 0x0011 and the word 0x02FF.
bool ReadVersion(Reader& r, bool& v2, std::string* why) {
  const std::uint8_t* version = r.Take(2);
  if (!version) return Fail(why, "no version opcode");
  if (version[0] == 0x11 && version[1] == 0x01) {
    v2 = false;
  } else if (version[0] == 0x00 && version[1] == 0x11) {
    std::uint16_t word;
    if (!r.U16(word) || word != 0x02FF) return Fail(why, "unknown picture version");
    v2 = true;
  } else {
    return Fail(why, "not a picture: no version opcode");
  }
  return true;
}

// The opcodes up to the end opcode: the clip region and the header are
// kept, the bitmaps drawn (`drew` says whether one was), the rest skipped.
bool DrawOpcodes(Reader& r, bool v2, Canvas& canvas, bool& drew, std::string* why) {
  Region clip;
  for (;;) {
    std::uint16_t op;
    if (v2) {
      r.AlignWord();
      if (!r.U16(op)) return Fail(why, "picture ends without its end opcode");
    } else {
      std::uint8_t b;
      if (!r.U8(b)) return Fail(why, "picture ends without its end opcode");
      op = b;
    }
    if (op == kEndOpcode) return true;
    switch (op) {
      case kClipOpcode:
        if (!ReadRegion(r, clip, why)) return false;
        break;
      case kHeaderOpcode: {
        // An extended version 2 header names the rectangle that the
        // opcodes' coordinates use at the picture's own resolution.
        std::uint16_t headerVersion;
        Rect source;
        if (!r.U16(headerVersion) || !r.Skip(10) || !r.ReadRect(source) || !r.Skip(4))
          return Fail(why, "truncated header opcode");
        if (headerVersion == 0xFFFE && !source.Empty() && !drew) canvas.space = source;
        break;
      }
      case 0x90:
      case 0x91:
      case 0x98:
      case 0x99:
      case 0x9A:
      case 0x9B:
        if (!DrawBitmap(r, op, v2, canvas, clip, why)) return false;
        drew = true;
        break;
      default:
        if (!SkipOpcode(r, op, v2, why)) return false;
        break;
    }
  }
}

}  // namespace

bool DrawPicture(const std::uint8_t* data, std::size_t size, const TargetFor& target,
                 std::string* why) {
  if (!data) return Fail(why, "no data");
  Reader r(data, size);
  std::uint16_t picSize;  // the low 16 bits of the size; not relied upon
  Rect frame;
  if (!r.U16(picSize) || !r.ReadRect(frame)) return Fail(why, "shorter than a picture header");
  if (frame.Empty()) return Fail(why, "empty picture frame");
  const std::uint64_t width = static_cast<std::uint64_t>(frame.Width());
  const std::uint64_t height = static_cast<std::uint64_t>(frame.Height());
  if (width * height > kMaxPicturePixels) return Fail(why, "picture frame too large");

  bool v2;
  if (!ReadVersion(r, v2, why)) return false;

  Canvas canvas;
  canvas.width = static_cast<std::int32_t>(width);
  canvas.height = static_cast<std::int32_t>(height);
  canvas.space = frame;
  canvas.target = target(canvas.width, canvas.height);
  if (!canvas.target.pixels) return Fail(why, "no memory for the frame");
  for (std::int32_t y = 0; y < canvas.height; ++y)
    std::fill_n(canvas.Row(y), canvas.width, 0x00FFFFFFu);
  canvas.workLeft = kMaxDrawnFrames * width * (height + 1);

  bool drew = false;
  if (!DrawOpcodes(r, v2, canvas, drew, why)) return false;
  if (!drew) return Fail(why, "the picture draws no bitmap");
  return true;
}

bool DecodePicture(const std::uint8_t* data, std::size_t size, dib::Image& out, std::string* why) {
  std::vector<std::uint32_t> pixels;
  std::int32_t w = 0, h = 0;
  const TargetFor canvas = [&](std::int32_t width, std::int32_t height) {
    w = width;
    h = height;
    pixels.resize(std::size_t(width) * std::size_t(height));
    return DrawTarget{pixels.data(), width};
  };
  if (!DrawPicture(data, size, canvas, why)) return false;
  out.width = w;
  out.height = h;
  out.pixels = std::move(pixels);
  return true;
}

}  // namespace xkv::qt
