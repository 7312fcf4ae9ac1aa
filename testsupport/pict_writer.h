// A small writer of QuickDraw picture data for tests: version 1 or 2
// pictures with bitmap opcodes at every depth, regions and other opcodes,
// written from the format's description independently of the decoder.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

namespace xkvtest::pict {

struct Rect {
  int top, left, bottom, right;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
};

// PackBits over units of 1 or 2 bytes: runs of three or more repeat, the
// rest are literals.
inline std::vector<std::uint8_t> PackBits(const std::vector<std::uint8_t>& row, std::size_t unit) {
  std::vector<std::uint8_t> out;
  const std::size_t n = row.size() / unit;
  auto same = [&](std::size_t a, std::size_t b) {
    for (std::size_t k = 0; k < unit; ++k)
      if (row[a * unit + k] != row[b * unit + k]) return false;
    return true;
  };
  auto runAt = [&](std::size_t i) {
    std::size_t r = 1;
    while (i + r < n && r < 128 && same(i, i + r)) ++r;
    return r;
  };
  std::size_t i = 0;
  while (i < n) {
    const std::size_t r = runAt(i);
    if (r >= 3) {
      out.push_back(static_cast<std::uint8_t>(257 - r));
      out.insert(out.end(), row.begin() + i * unit, row.begin() + (i + 1) * unit);
      i += r;
      continue;
    }
    std::size_t j = i;
    while (j < n && j - i < 128 && runAt(j) < 3) ++j;
    out.push_back(static_cast<std::uint8_t>(j - i - 1));
    out.insert(out.end(), row.begin() + i * unit, row.begin() + j * unit);
    i = j;
  }
  return out;
}

// A bitmap to write: pixel(x, y) is a colour index for indexed depths (and
// a bit for a BitMap: 1 black), 0x00RRGGBB for 16 and 32 bits.
struct Raster {
  int width = 0, height = 0;
  int pixelSize = 8;    // 1, 2, 4, 8 (indexed), 16, 32 (direct)
  bool bitMap = false;  // an old one-bit BitMap instead of a PixMap
  int packType = 0;     // direct pixel maps
  int cmpCount = 3;
  bool pack = true;                    // pack rows of 8 bytes or more (PackBits opcodes)
  std::vector<std::uint32_t> palette;  // 0x00RRGGBB by index
  bool deviceTable = false;            // entries by position, values ignored
  std::function<std::uint32_t(int x, int y)> pixel;
  int rowBytes = 0;  // 0: the least even row length

  int RowBytes() const {
    if (rowBytes) return rowBytes;
    const int bits = width * (bitMap ? 1 : pixelSize);
    int r = (bits + 7) / 8;
    return r + (r & 1);
  }
};

class Writer {
 public:
  // A picture of the given frame. Version 2 adds the header opcode; an
  // extended header names the source rectangle at the picture's resolution.
  explicit Writer(Rect frame, int version = 2, const Rect* extendedSource = nullptr)
      : v2_(version == 2) {
    U16(0);
    R(frame);
    if (v2_) {
      U16(0x0011);
      U16(0x02FF);
      U16(0x0C00);
      if (extendedSource) {
        U16(0xFFFE), U16(0), U32(0x00480000), U32(0x00480000), R(*extendedSource), U32(0);
      } else {
        U16(0xFFFF), U16(0xFFFF);
        for (int i = 0; i < 5; ++i) U32(0);
      }
    } else {
      U8(0x11);
      U8(0x01);
    }
  }

  bool V2() const { return v2_; }
  Writer& U8(std::uint32_t v) {
    bytes.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  Writer& U16(std::uint32_t v) { return U8(v >> 8).U8(v); }
  Writer& U32(std::uint32_t v) { return U16(v >> 16).U16(v); }
  Writer& R(const Rect& r) { return U16(r.top).U16(r.left).U16(r.bottom).U16(r.right); }
  Writer& Raw(const std::vector<std::uint8_t>& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  // An opcode: word-aligned and two bytes in version 2, one byte in version 1.
  Writer& Op(std::uint32_t op) {
    if (v2_) {
      if (bytes.size() & 1) U8(0);
      return U16(op);
    }
    return U8(op);
  }

  // A region: a rectangle, or scan lines of inversion points.
  struct Line {
    int y;
    std::vector<int> xs;
  };
  Writer& Region(const Rect& box, const std::vector<Line>& lines = {}) {
    std::size_t words = 0;
    for (const Line& l : lines) words += 2 + l.xs.size();
    const std::size_t size = lines.empty() ? 10 : 10 + 2 * (words + 1);
    U16(static_cast<std::uint32_t>(size)).R(box);
    for (const Line& l : lines) {
      U16(l.y);
      for (int x : l.xs) U16(x);
      U16(0x7FFF);
    }
    if (!lines.empty()) U16(0x7FFF);
    return *this;
  }
  Writer& Clip(const Rect& box, const std::vector<Line>& lines = {}) {
    return Op(0x0001).Region(box, lines);
  }

  // A bitmap opcode with its pixel map, colours, rectangles, mask and rows.
  Writer& Bits(const Raster& r, const Rect& bounds, const Rect& src, const Rect& dst,
               const Rect* maskBox = nullptr, const std::vector<Line>& maskLines = {}) {
    const bool direct = !r.bitMap && r.pixelSize >= 16;
    const bool packed = r.pack;
    std::uint32_t op = direct ? 0x9A : packed ? 0x98 : 0x90;
    if (maskBox) op |= 1;
    Op(op);
    if (direct) U32(0x000000FF);
    const int rowBytes = r.RowBytes();
    U16(static_cast<std::uint32_t>(rowBytes) | (r.bitMap ? 0 : 0x8000)).R(bounds);
    if (!r.bitMap) {
      U16(0).U16(direct ? r.packType : 0).U32(0).U32(0x00480000).U32(0x00480000);
      U16(direct ? 16 : 0).U16(r.pixelSize).U16(direct ? r.cmpCount : 1);
      U16(direct ? (r.pixelSize == 16 ? 5 : 8) : r.pixelSize);
      U32(0).U32(0).U32(0);
      if (!direct) {
        // Listed last index first, so a reader must go by the values.
        const std::size_t n = r.palette.size();
        U32(0).U16(r.deviceTable ? 0x8000 : 0).U16(static_cast<std::uint32_t>(n - 1));
        for (std::size_t k = 0; k < n; ++k) {
          const std::size_t index = r.deviceTable ? k : n - 1 - k;
          const std::uint32_t c = r.palette[index];
          U16(r.deviceTable ? 0x1234 : static_cast<std::uint32_t>(index));
          U16(((c >> 16) & 0xFF) * 0x101).U16(((c >> 8) & 0xFF) * 0x101).U16((c & 0xFF) * 0x101);
        }
      }
    }
    R(src).R(dst).U16(0);
    if (maskBox) Region(*maskBox, maskLines);
    for (int y = 0; y < r.height; ++y) Row(r, y, rowBytes, direct);
    return *this;
  }

  // Ends the picture and gives its bytes.
  std::vector<std::uint8_t> End() {
    Op(0x00FF);
    bytes[0] = static_cast<std::uint8_t>(bytes.size() >> 8);
    bytes[1] = static_cast<std::uint8_t>(bytes.size());
    return bytes;
  }

  std::vector<std::uint8_t> bytes;

 private:
  void Row(const Raster& r, int y, int rowBytes, bool direct) {
    std::vector<std::uint8_t> row;
    std::size_t unit = 1;
    bool pack = r.pack && rowBytes >= 8;
    if (!direct) {
      row.assign(rowBytes, 0);
      const int ps = r.bitMap ? 1 : r.pixelSize;
      for (int x = 0; x < r.width; ++x) {
        const int bit = x * ps;
        row[bit / 8] |=
            static_cast<std::uint8_t>((r.pixel(x, y) & ((1u << ps) - 1)) << (8 - ps - bit % 8));
      }
    } else if (r.pixelSize == 16) {
      row.assign(rowBytes, 0);
      for (int x = 0; x < r.width; ++x) {
        const std::uint32_t c = r.pixel(x, y);
        const std::uint32_t v =
            (((c >> 19) & 31) << 10) | (((c >> 11) & 31) << 5) | ((c >> 3) & 31);
        row[2 * x] = static_cast<std::uint8_t>(v >> 8);
        row[2 * x + 1] = static_cast<std::uint8_t>(v);
      }
      unit = 2;
      pack = pack && r.packType != 1;
    } else if (r.packType == 1 || rowBytes < 8) {
      row.assign(rowBytes, 0);
      for (int x = 0; x < r.width; ++x) {
        const std::uint32_t c = r.pixel(x, y);
        row[4 * x] = 0x77;  // the unused byte
        row[4 * x + 1] = static_cast<std::uint8_t>(c >> 16);
        row[4 * x + 2] = static_cast<std::uint8_t>(c >> 8);
        row[4 * x + 3] = static_cast<std::uint8_t>(c);
      }
      pack = false;
    } else if (r.packType == 2) {
      for (int x = 0; x < r.width; ++x) {
        const std::uint32_t c = r.pixel(x, y);
        row.push_back(static_cast<std::uint8_t>(c >> 16));
        row.push_back(static_cast<std::uint8_t>(c >> 8));
        row.push_back(static_cast<std::uint8_t>(c));
      }
      pack = false;
    } else {  // component planes: alpha first when there are four
      const int shifts4[] = {24, 16, 8, 0}, shifts3[] = {16, 8, 0};
      const int* shifts = r.cmpCount == 4 ? shifts4 : shifts3;
      for (int k = 0; k < r.cmpCount; ++k)
        for (int x = 0; x < r.width; ++x)
          row.push_back(static_cast<std::uint8_t>(
              k == 0 && r.cmpCount == 4 ? 0x80 + x : r.pixel(x, y) >> shifts[k]));
    }
    if (!pack) {
      Raw(row);
      return;
    }
    const std::vector<std::uint8_t> p = PackBits(row, unit);
    if (rowBytes > 250)
      U16(static_cast<std::uint32_t>(p.size()));
    else
      U8(static_cast<std::uint32_t>(p.size()));
    Raw(p);
  }

  bool v2_;
};

}  // namespace xkvtest::pict
