// Device contexts of the native Windows layer: the virtual screen (32 bits,
// 1024 x 768, no palette), memory DCs, palettes, device-dependent bitmaps made
// from packed bitmaps and read back, and the virtual desktop.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/byte_order.h"
#include "platform/dib_format.h"
#include "platform/win32/native_books.h"
#include "platform/win32/native_objects.h"

namespace xkv::native {
namespace {

constexpr int kScreenWidth = 1024;
constexpr int kScreenHeight = 768;
constexpr int kScreenBits = 32;

// A memory DC starts with a 1 x 1 monochrome bitmap and the default palette
// selected, as on Windows; both are shared stock objects.
HGDIOBJ StockBitmap() {
  static HGDIOBJ handle = [] {
    auto b = std::make_unique<Bitmap>();
    b->stock = true;
    b->width = b->height = 1;
    b->topDown = true;
    b->bitsPerPixel = 1;
    b->rowBytes = 2;  // device bitmap rows are padded to 2 bytes
    b->colors = {RGBQUAD{0, 0, 0, 0}, RGBQUAD{255, 255, 255, 0}};
    b->bits.reset(new BYTE[2]());
    return AddGdiObject(std::move(b));
  }();
  return handle;
}

HGDIOBJ StockPalette() {
  static HGDIOBJ handle = [] {
    auto p = std::make_unique<Palette>();
    p->stock = true;
    return AddGdiObject(std::move(p));
  }();
  return handle;
}

HDC NewDC(bool screen) {
  auto dc = std::make_unique<DeviceContext>();
  dc->screen = screen;
  dc->palette = StockPalette();
  if (!screen) dc->bitmap = StockBitmap();
  return AddGdiObject(std::move(dc));
}

// Pixel x of row y (from the top) as 0xAARRGGBB; the top byte is kept only
// for 32-bit bitmaps, as GDI keeps it.
std::uint32_t ReadPixel(Bitmap& b, LONG x, LONG y) {
  const BYTE* row = b.ImageRow(y);
  switch (b.bitsPerPixel) {
    case 32: {
      std::uint32_t v;
      std::memcpy(&v, row + 4 * static_cast<std::size_t>(x), 4);
      return v;
    }
    case 24: {
      const BYTE* p = row + 3 * static_cast<std::size_t>(x);
      return p[0] | (p[1] << 8) | (p[2] << 16);
    }
    case 16: {  // 5-5-5, each field widened by repeating its top bits
      const std::uint32_t w = row[2 * x] | (row[2 * x + 1] << 8);
      auto widen = [](std::uint32_t f) { return (f << 3) | (f >> 2); };
      return (widen((w >> 10) & 31) << 16) | (widen((w >> 5) & 31) << 8) | widen(w & 31);
    }
    default: {
      const int bpp = b.bitsPerPixel;
      const std::size_t bit = static_cast<std::size_t>(x) * bpp;
      const unsigned index = (row[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
      if (index >= b.colors.size()) return 0;
      const RGBQUAD& c = b.colors[index];
      return c.rgbBlue | (c.rgbGreen << 8) | (c.rgbRed << 16);
    }
  }
}

// Writes a colour (0x00RRGGBB) into pixel x of row y (from the top); paletted
// bitmaps get the nearest entry of their colour table.
void WritePixel(Bitmap& b, LONG x, LONG y, std::uint32_t rgb) {
  BYTE* row = b.ImageRow(y);
  const unsigned r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, bl = rgb & 0xFF;
  switch (b.bitsPerPixel) {
    case 32: {
      const std::uint32_t v = rgb & 0x00FFFFFFu;
      std::memcpy(row + 4 * static_cast<std::size_t>(x), &v, 4);
      return;
    }
    case 24: {
      BYTE* p = row + 3 * static_cast<std::size_t>(x);
      p[0] = static_cast<BYTE>(bl), p[1] = static_cast<BYTE>(g), p[2] = static_cast<BYTE>(r);
      return;
    }
    case 16: {
      const unsigned w = ((r >> 3) << 10) | ((g >> 3) << 5) | (bl >> 3);
      row[2 * x] = static_cast<BYTE>(w), row[2 * x + 1] = static_cast<BYTE>(w >> 8);
      return;
    }
    default: {
      unsigned best = 0;
      long bestDistance = -1;
      for (unsigned i = 0; i < b.colors.size(); ++i) {
        const RGBQUAD& c = b.colors[i];
        const long dr = long(c.rgbRed) - long(r), dg = long(c.rgbGreen) - long(g),
                   db = long(c.rgbBlue) - long(bl);
        const long d = dr * dr + dg * dg + db * db;
        if (bestDistance < 0 || d < bestDistance) best = i, bestDistance = d;
      }
      const int bpp = b.bitsPerPixel;
      const std::size_t bit = static_cast<std::size_t>(x) * bpp;
      const int shift = 8 - bpp - static_cast<int>(bit % 8);
      const unsigned mask = ((1u << bpp) - 1) << shift;
      BYTE& byte = row[bit / 8];
      byte = static_cast<BYTE>((byte & ~mask) | ((best << shift) & mask));
      return;
    }
  }
}

// The virtual desktop: a blue checkerboard of 8-pixel squares from the
// device context's top-left corner.
std::uint32_t DesktopColor(LONG x, LONG y) {
  return ((x / 8 + y / 8) & 1) ? 0x004A7EB5u : 0x003A6EA5u;
}

struct DesktopLog {
  std::mutex mutex;
  std::size_t calls = 0;
  HDC last = nullptr;
};
DesktopLog& desktopLog() {
  static DesktopLog log;
  return log;
}

// The depth of device bitmaps that a DC makes: the screen's, except for a
// memory DC that still holds a monochrome bitmap (whose bitmaps would be
// monochrome on Windows; this layer does not make those).
bool MakesScreenBitmaps(HDC dc) {
  DeviceContext* d = FindDC(dc);
  if (!d) return false;
  if (d->screen) return true;
  Bitmap* selected = FindBitmap(d->bitmap);
  return selected && selected->bitsPerPixel != 1;
}

}  // namespace
}  // namespace xkv::native

using namespace xkv::native;

extern "C" {

HDC GetDC(HWND window) {
  if (XkvNativeCallFails("GetDC")) return nullptr;
  return window ? nullptr : NewDC(true);
}

int ReleaseDC(HWND window, HDC dc) {
  DeviceContext* d = FindDC(dc);
  if (window || !d || !d->screen) return 0;
  return RemoveGdiObject(dc) ? 1 : 0;
}

HDC CreateCompatibleDC(HDC dc) {
  if (XkvNativeCallFails("CreateCompatibleDC")) return nullptr;
  if (dc && !FindDC(dc)) return nullptr;
  return NewDC(false);
}

BOOL DeleteDC(HDC dc) {
  DeviceContext* d = FindDC(dc);
  if (!d) return 0;
  if (Bitmap* b = FindBitmap(d->bitmap); b && !b->stock) b->selectedInto = nullptr;
  return RemoveGdiObject(dc) ? 1 : 0;
}

HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
  if (XkvNativeCallFails("SelectObject")) return nullptr;
  DeviceContext* d = FindDC(dc);
  Bitmap* b = FindBitmap(object);
  // Only bitmaps are selected this way, only into memory DCs, and a bitmap
  // can be in one DC at a time (stock bitmaps excepted).
  if (!d || d->screen || !b) return nullptr;
  if (!b->stock && b->selectedInto && b->selectedInto != dc) return nullptr;
  HGDIOBJ previous = d->bitmap;
  if (Bitmap* old = FindBitmap(previous); old && !old->stock) old->selectedInto = nullptr;
  if (!b->stock) b->selectedInto = dc;
  d->bitmap = object;
  return previous;
}

HPALETTE SelectPalette(HDC dc, HPALETTE palette, BOOL) {
  DeviceContext* d = FindDC(dc);
  if (!d || !FindPalette(palette)) return nullptr;
  HPALETTE previous = d->palette;
  d->palette = palette;
  return previous;
}

// The screen has no palette: nothing is ever mapped into a system palette.
UINT RealizePalette(HDC dc) { return FindDC(dc) ? 0 : GDI_ERROR; }

int GetDeviceCaps(HDC dc, int index) {
  if (!FindDC(dc)) return 0;
  switch (index) {
    case HORZRES:
      return kScreenWidth;
    case VERTRES:
      return kScreenHeight;
    case BITSPIXEL:
      return kScreenBits;
    case PLANES:
      return 1;
    case NUMCOLORS:
      return -1;  // more than 256 colours
    case SIZEPALETTE:
      return 0;
    default:
      return 0;
  }
}

HGDIOBJ GetStockObject(int index) { return index == DEFAULT_PALETTE ? StockPalette() : nullptr; }

HBITMAP CreateDIBitmap(HDC dc, const BITMAPINFOHEADER* header, DWORD init, const void* bits,
                       const BITMAPINFO* info, UINT usage) {
  if (XkvNativeCallFails("CreateDIBitmap")) return nullptr;
  if (!header || !MakesScreenBitmaps(dc)) return nullptr;
  // The bitmap's size comes from header, a core or an information header.
  const BYTE* h = reinterpret_cast<const BYTE*>(header);
  const std::uint32_t headerSize = xkv::base::LoadLE32(h);
  std::int64_t width, height;
  if (headerSize == sizeof(BITMAPCOREHEADER)) {
    width = h[4] | (h[5] << 8);
    height = h[6] | (h[7] << 8);
  } else if (headerSize >= sizeof(BITMAPINFOHEADER)) {
    width = header->biWidth;
    height = header->biHeight < 0 ? -std::int64_t{header->biHeight} : header->biHeight;
  } else {
    return nullptr;
  }
  if (width <= 0 || height <= 0 ||
      static_cast<std::uint64_t>(width * height) > xkv::dib::kMaxPixels)
    return nullptr;

  // The pixels: decoded from info and bits, which GDI trusts to be as large
  // as info says.
  xkv::dib::Image image;
  if (init & CBM_INIT) {
    if (!info || usage != DIB_RGB_COLORS) return nullptr;
    if (bits) {
      const BYTE* i = reinterpret_cast<const BYTE*>(info);
      const std::size_t infoBytes = xkv::dib::InfoSize(i, SIZE_MAX);
      const std::size_t bitsBytes = xkv::dib::BitsSize(i, SIZE_MAX);
      if (!infoBytes ||
          !xkv::dib::Decode(i, infoBytes, static_cast<const BYTE*>(bits), bitsBytes, image))
        return nullptr;
    }
  }

  auto bmp = std::make_unique<Bitmap>();
  bmp->width = static_cast<LONG>(width);
  bmp->height = static_cast<LONG>(height);
  bmp->topDown = true;
  bmp->bitsPerPixel = kScreenBits;
  bmp->rowBytes = static_cast<LONG>(width * 4);
  bmp->bits.reset(new (
      std::nothrow) BYTE[static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4]());
  if (!bmp->bits) return nullptr;
  const LONG w = std::min<LONG>(bmp->width, image.width),
             rows = std::min<LONG>(bmp->height, image.height);
  for (LONG y = 0; y < rows; ++y)
    std::memcpy(bmp->Row(y), image.pixels.data() + static_cast<std::size_t>(y) * image.width,
                static_cast<std::size_t>(w) * 4);
  return AddGdiObject(std::move(bmp));
}

int GetDIBits(HDC dc, HBITMAP bitmap, UINT start, UINT lines, void* bits, BITMAPINFO* info,
              UINT usage) {
  Bitmap* b = FindBitmap(bitmap);
  if (!FindDC(dc) || !b || !info || usage != DIB_RGB_COLORS) return 0;
  BITMAPINFOHEADER& h = info->bmiHeader;
  if (h.biSize < sizeof(BITMAPINFOHEADER)) return 0;
  if (!bits) {
    if (h.biBitCount == 0) {
      // The bitmap's own format.
      h.biWidth = b->width;
      h.biHeight = b->height;
      h.biPlanes = 1;
      h.biBitCount = b->bitsPerPixel;
      h.biCompression = (!b->dibSection && (b->bitsPerPixel == 16 || b->bitsPerPixel == 32))
                            ? BI_BITFIELDS
                            : BI_RGB;
      h.biSizeImage = static_cast<DWORD>(PaddedRowBytes(b->width, b->bitsPerPixel)) *
                      static_cast<DWORD>(b->height);
      h.biClrUsed = 0;
      return b->height;
    }
    const std::int64_t rowBytes = h.biWidth > 0 ? PaddedRowBytes(h.biWidth, h.biBitCount) : -1;
    const std::int64_t height = h.biHeight < 0 ? -std::int64_t{h.biHeight} : h.biHeight;
    if (rowBytes < 0 || height > 0x7FFFFFFF / std::max<std::int64_t>(rowBytes, 1)) return 0;
    h.biSizeImage = static_cast<DWORD>(rowBytes * height);
    return 1;
  }
  // Bits into 24- or 32-bit rows. Scan lines count from the bottom of the
  // bitmap in either row order; the buffer starts with line `start`.
  if ((h.biBitCount != 24 && h.biBitCount != 32) || h.biCompression != BI_RGB || h.biWidth <= 0 ||
      h.biHeight == 0)
    return 0;
  const std::int64_t rowBytes = PaddedRowBytes(h.biWidth, h.biBitCount);
  if (rowBytes < 0) return 0;
  const std::int64_t H = b->height;
  if (start >= H) return 0;
  const std::int64_t n = std::min<std::int64_t>(lines, H - start);
  const bool topDown = h.biHeight < 0;
  const LONG w = std::min<LONG>(h.biWidth, b->width);
  BYTE* out = static_cast<BYTE*>(bits);
  for (std::int64_t k = 0; k < n; ++k) {
    const LONG y = static_cast<LONG>(topDown ? H - start - n + k : H - 1 - start - k);
    BYTE* row = out + static_cast<std::size_t>(k) * static_cast<std::size_t>(rowBytes);
    std::memset(row, 0, static_cast<std::size_t>(rowBytes));
    for (LONG x = 0; x < w; ++x) {
      const std::uint32_t v = ReadPixel(*b, x, y);
      if (h.biBitCount == 32) {
        std::memcpy(row + 4 * static_cast<std::size_t>(x), &v, 4);
      } else {
        BYTE* p = row + 3 * static_cast<std::size_t>(x);
        p[0] = static_cast<BYTE>(v), p[1] = static_cast<BYTE>(v >> 8),
        p[2] = static_cast<BYTE>(v >> 16);
      }
    }
  }
  h.biSizeImage =
      static_cast<DWORD>(rowBytes * (h.biHeight < 0 ? -std::int64_t{h.biHeight} : h.biHeight));
  return static_cast<int>(n);
}

BOOL PaintDesktop(HDC dc) {
  {
    DesktopLog& log = desktopLog();
    std::lock_guard<std::mutex> lock(log.mutex);
    ++log.calls;
    log.last = dc;
  }
  DeviceContext* d = FindDC(dc);
  if (!d) return 0;
  Bitmap* b = FindBitmap(d->bitmap);
  if (d->screen || !b || b->stock) return 1;  // nothing kept to paint into
  for (LONG y = 0; y < b->height; ++y)
    for (LONG x = 0; x < b->width; ++x) WritePixel(*b, x, y, DesktopColor(x, y));
  return 1;
}

std::size_t XkvNativePaintDesktopCalls(void** lastDC) {
  DesktopLog& log = desktopLog();
  std::lock_guard<std::mutex> lock(log.mutex);
  if (lastDC) *lastDC = log.last;
  return log.calls;
}

}  // extern "C"
