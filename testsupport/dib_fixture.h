// Small packed bitmaps with known pixels, global blocks holding them, and
// device bitmaps read back: fixtures for the bitmap tests.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/win32/win32.h"

namespace xkvtest {

// A bitmap header with room for a full colour table, as CreateDIBSection and
// GetDIBits take it.
struct BitmapInfo {
  BITMAPINFOHEADER header;
  RGBQUAD colors[256];
  BITMAPINFO* get() { return reinterpret_cast<BITMAPINFO*>(this); }
};

// An uncompressed header (a negative height is top-down); 8 bits get a grey table.
inline BitmapInfo InfoFor(LONG width, LONG height, WORD bits) {
  BitmapInfo info{};
  info.header.biSize = sizeof(BITMAPINFOHEADER);
  info.header.biWidth = width;
  info.header.biHeight = height;
  info.header.biPlanes = 1;
  info.header.biBitCount = bits;
  info.header.biCompression = BI_RGB;
  if (bits == 8) {
    info.header.biClrUsed = 256;
    for (int i = 0; i < 256; ++i)
      info.colors[i] = RGBQUAD{static_cast<BYTE>(i), static_cast<BYTE>(i), static_cast<BYTE>(i), 0};
  }
  return info;
}

enum class HeaderForm { Info, Core };

struct PackedFixture {
  std::vector<std::uint8_t> bytes;  // header, colour table, bits
  std::int32_t width = 0, height = 0;
  std::size_t bitsOffset = 0;
  std::vector<std::uint32_t> pixels;  // expected, top row first, 0x00RRGGBB
};

inline void PutLE(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x, int n) {
  for (int i = 0; i < n; ++i) v[at + i] = static_cast<std::uint8_t>(x >> (8 * i));
}

// A packed bitmap at `bits` bits a pixel whose pixels differ from their
// neighbours: paletted depths index a table of distinct colours (`used`
// entries, or the full table for 0), 16 bits are 5-5-5, 24 and 32 bits carry
// colours directly (32 bits with a non-zero fourth byte, kept in pixels).
inline PackedFixture MakePacked(HeaderForm form, int bits, int w, int h, bool topDown = false,
                                std::uint32_t used = 0) {
  PackedFixture f;
  f.width = w;
  f.height = h;
  const bool core = form == HeaderForm::Core;
  const std::size_t headerSize = core ? 12 : 40, entry = core ? 3 : 4;
  const std::uint32_t colors = bits <= 8 ? (used ? used : 1u << bits) : used;
  f.bitsOffset = headerSize + colors * entry;
  const std::size_t rowBytes = ((static_cast<std::size_t>(w) * bits + 31) / 32) * 4;
  f.bytes.assign(f.bitsOffset + rowBytes * h, 0);
  PutLE(f.bytes, 0, static_cast<std::uint32_t>(headerSize), 4);
  if (core) {
    PutLE(f.bytes, 4, w, 2);
    PutLE(f.bytes, 6, h, 2);
    PutLE(f.bytes, 8, 1, 2);
    PutLE(f.bytes, 10, bits, 2);
  } else {
    PutLE(f.bytes, 4, static_cast<std::uint32_t>(w), 4);
    PutLE(f.bytes, 8, static_cast<std::uint32_t>(topDown ? -h : h), 4);
    PutLE(f.bytes, 12, 1, 2);
    PutLE(f.bytes, 14, bits, 2);
    PutLE(f.bytes, 32, used, 4);
  }
  std::vector<std::uint32_t> table(colors);
  for (std::uint32_t i = 0; i < colors; ++i) {
    table[i] = ((i * 37 + 11) & 0xFF) << 16 | ((i * 91 + 5) & 0xFF) << 8 | ((i * 53 + 200) & 0xFF);
    for (std::size_t k = 0; k < 3; ++k)
      f.bytes[headerSize + i * entry + k] = static_cast<std::uint8_t>(table[i] >> (8 * k));
  }
  f.pixels.resize(static_cast<std::size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    const std::size_t stored = topDown ? y : h - 1 - y;
    std::uint8_t* row = f.bytes.data() + f.bitsOffset + stored * rowBytes;
    for (int x = 0; x < w; ++x) {
      std::uint32_t& want = f.pixels[static_cast<std::size_t>(y) * w + x];
      if (bits <= 8) {
        const std::uint32_t index = (x * 3 + y * 5 + 1) % (colors ? colors : 1);
        const std::size_t bit = static_cast<std::size_t>(x) * bits;
        row[bit / 8] |= static_cast<std::uint8_t>(index << (8 - bits - bit % 8));
        want = table[index];
      } else if (bits == 16) {
        const std::uint32_t v = (x * 1111 + y * 2222 + 7) & 0x7FFF;
        row[2 * x] = static_cast<std::uint8_t>(v),
                row[2 * x + 1] = static_cast<std::uint8_t>(v >> 8);
        auto widen = [](std::uint32_t c) { return (c << 3) | (c >> 2); };
        want = widen((v >> 10) & 31) << 16 | widen((v >> 5) & 31) << 8 | widen(v & 31);
      } else {
        const std::uint32_t c = static_cast<std::uint32_t>(x * 73 + y * 151 + 17) * 2654435761u;
        want = bits == 32 ? (c | 0x5A000000u) : (c & 0x00FFFFFFu);
        for (int k = 0; k < bits / 8; ++k)
          row[bits / 8 * x + k] = static_cast<std::uint8_t>(want >> (8 * k));
      }
    }
  }
  return f;
}

// A moveable global block holding exactly these bytes (nullptr if none).
inline HGLOBAL BlockOf(const std::uint8_t* bytes, std::size_t n) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, n);
  if (!block) return nullptr;
  if (n) std::memcpy(GlobalLock(block), bytes, n);
  GlobalUnlock(block);
  return block;
}
inline HGLOBAL BlockOf(const std::vector<std::uint8_t>& v) { return BlockOf(v.data(), v.size()); }

// A bitmap's pixels through GetDIBits as 32-bit top-down rows of width x
// height; empty when GetDIBits does not give every row.
inline std::vector<std::uint32_t> ReadBack(HBITMAP bitmap, int width, int height) {
  BitmapInfo info = InfoFor(width, -height, 32);
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height, 0xEEEEEEEEu);
  HDC screen = GetDC(nullptr);
  const int lines = GetDIBits(screen, bitmap, 0, height, pixels.data(), info.get(), DIB_RGB_COLORS);
  ReleaseDC(nullptr, screen);
  return lines == height ? pixels : std::vector<std::uint32_t>{};
}

inline std::vector<std::uint32_t> ColorsOnly(std::vector<std::uint32_t> v) {
  for (std::uint32_t& p : v) p &= 0x00FFFFFFu;
  return v;
}

}  // namespace xkvtest
