// GDI bitmaps of the native Windows layer: DIB sections, GetObjectA, DeleteObject.
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "platform/win32/native_books.h"
#include "platform/win32/native_objects.h"

#if defined(__has_include)
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#endif

namespace xkv::native {
namespace {

// Pixel blocks below this size come and go through the C library's heap,
// which keeps small blocks warm by itself; larger ones it maps afresh for
// each allocation and unmaps when they are freed, so that every new picture
// would fault in fresh pages.
constexpr std::size_t kPoolMinBytes = std::size_t{1} << 20;
// Freed blocks kept: enough for a chain of steps, each of which makes one
// picture and lets the one before it go, and for a converted copy beside it.
constexpr std::size_t kPoolBlocks = 2;
constexpr std::size_t kPoolMaxBytes = std::size_t{1} << 30;

struct Pool {
  struct Block {
    BYTE* bytes;
    std::size_t size;
  };
  std::mutex mutex;
  std::vector<Block> blocks;  // most recently freed last
  std::size_t held = 0;
};

// Never destroyed: bitmaps still in the table at exit give their blocks back
// after every other static has gone.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

struct Table {
  std::mutex mutex;
  std::map<std::uintptr_t, std::unique_ptr<GdiObject>> objects;
  std::uintptr_t next = 0x2000;
  // Raised only in AddGdiObject and never lowered, which holds because stock objects are not
  // removed.
  std::size_t stock = 0;  // stock objects in the table, left out of the books
};

// Built on first use, so the table exists whenever another source file first asks for a handle.
Table& table() {
  static Table t;
  return t;
}

}  // namespace

// Takes ownership and returns the new key as the handle. The first is 0x2004, and numbers are not
// handed out again after removal, so a stale handle finds nothing.
HGDIOBJ AddGdiObject(std::unique_ptr<GdiObject> object) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.next += 4;  // small, 4-aligned numbers, as Windows handles are
  // Must come before the move below, which leaves object null.
  if (object->stock) ++t.stock;
  t.objects.emplace(t.next, std::move(object));
  return reinterpret_cast<HGDIOBJ>(t.next);
}

// The pointer is borrowed: the lock covers only the lookup, and RemoveGdiObject destroys the
// object behind it.
GdiObject* FindGdiObject(HGDIOBJ handle) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
  return it == t.objects.end() ? nullptr : it->second.get();
}

bool RemoveGdiObject(HGDIOBJ handle) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.objects.erase(reinterpret_cast<std::uintptr_t>(handle)) == 1;
}

std::unique_ptr<Bitmap> NewBitmapFromInfo(const BITMAPINFO* info) {
  if (!info) return nullptr;
  const BITMAPINFOHEADER& h = info->bmiHeader;
  if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biWidth <= 0 || h.biHeight == 0) return nullptr;
  if (h.biPlanes != 1) return nullptr;
  switch (h.biBitCount) {
    case 1:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
      break;
    default:
      return nullptr;
  }
  if (h.biCompression != BI_RGB) return nullptr;
  const std::int64_t height = h.biHeight < 0 ? -static_cast<std::int64_t>(h.biHeight) : h.biHeight;
  const std::int64_t rowBytes = PaddedRowBytes(h.biWidth, h.biBitCount);
  if (rowBytes < 0 || height > 0x7FFFFFFF / rowBytes) return nullptr;
  auto bmp = std::make_unique<Bitmap>();
  bmp->width = h.biWidth;
  bmp->height = static_cast<LONG>(height);
  bmp->topDown = h.biHeight < 0;
  bmp->bitsPerPixel = h.biBitCount;
  bmp->rowBytes = static_cast<LONG>(rowBytes);
  if (h.biBitCount <= 8) {
    std::size_t n = h.biClrUsed ? h.biClrUsed : (1u << h.biBitCount);
    if (n > (1u << h.biBitCount)) n = 1u << h.biBitCount;
    const RGBQUAD* colors =
        reinterpret_cast<const RGBQUAD*>(reinterpret_cast<const BYTE*>(info) + h.biSize);
    bmp->colors.assign(colors, colors + n);
    bmp->colors.resize(std::size_t{1} << h.biBitCount, RGBQUAD{0, 0, 0, 0});
  }
  const std::size_t size = static_cast<std::size_t>(rowBytes) * static_cast<std::size_t>(height);
  bmp->bits.reset(TakePixelBlock(size));
  if (!bmp->bits) return nullptr;
  bmp->pooledBytes = size;
  return bmp;
}

BYTE* TakePixelBlock(std::size_t bytes) {
  std::vector<Pool::Block> released;
  if (bytes >= kPoolMinBytes) {
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    for (std::size_t i = p.blocks.size(); i-- > 0;) {
      if (p.blocks[i].size != bytes) continue;
      BYTE* block = p.blocks[i].bytes;
      p.blocks.erase(p.blocks.begin() + static_cast<std::ptrdiff_t>(i));
      p.held -= bytes;
      ASAN_UNPOISON_MEMORY_REGION(block, bytes);
      return block;
    }
    // A picture of another size (the next file of a batch): the blocks held
    // go back to the heap first, so that the new one can take their pages
    // instead of fresh ones beside them.
    released.swap(p.blocks);
    p.held = 0;
  }
  for (const Pool::Block& b : released) {
    ASAN_UNPOISON_MEMORY_REGION(b.bytes, b.size);
    delete[] b.bytes;
  }
  // Not value-initialised: the caller writes the block, once.
  return new (std::nothrow) BYTE[bytes];
}

void GivePixelBlock(BYTE* block, std::size_t bytes) {
  if (!block) return;
  if (bytes < kPoolMinBytes || bytes > kPoolMaxBytes) {
    delete[] block;
    return;
  }
  std::vector<Pool::Block> evicted;
  {
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    // A picture's pixels that are read after it has gone are caught here too.
    ASAN_POISON_MEMORY_REGION(block, bytes);
    p.blocks.push_back({block, bytes});
    p.held += bytes;
    while (p.blocks.size() > kPoolBlocks || p.held > kPoolMaxBytes) {
      evicted.push_back(p.blocks.front());
      p.held -= p.blocks.front().size;
      p.blocks.erase(p.blocks.begin());
    }
  }
  for (const Pool::Block& b : evicted) {
    ASAN_UNPOISON_MEMORY_REGION(b.bytes, b.size);
    delete[] b.bytes;
  }
}

Bitmap::~Bitmap() {
  if (pooledBytes) GivePixelBlock(bits.release(), pooledBytes);
}

namespace {

HBITMAP NewSection(const BITMAPINFO* info, UINT usage, void** bits, HANDLE section, bool zeroed) {
  if (bits) *bits = nullptr;
  if (XkvNativeCallFails("CreateDIBSection")) return nullptr;
  if (usage != DIB_RGB_COLORS || section) return nullptr;
  std::unique_ptr<Bitmap> bmp = NewBitmapFromInfo(info);
  if (!bmp) return nullptr;
  bmp->dibSection = true;
  BYTE* address = bmp->bits.get();
  if (zeroed) std::memset(address, 0, bmp->pooledBytes);
  HBITMAP handle = AddGdiObject(std::move(bmp));
  if (bits) *bits = address;
  return handle;
}

}  // namespace
}  // namespace xkv::native

using namespace xkv::native;

extern "C" {

// A new section reads 0 in every byte, as the fresh pages of a Windows
// section do.
HBITMAP CreateDIBSection(HDC, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section,
                         DWORD) {
  return NewSection(info, usage, bits, section, true);
}

HBITMAP XkvNativeCreateUnclearedDIBSection(const BITMAPINFO* info, UINT usage, void** bits) {
  return NewSection(info, usage, bits, nullptr, false);
}

int GetObjectA(HANDLE object, int size, void* buffer) {
  if (XkvNativeCallFails("GetObjectA")) return 0;
  Bitmap* bmp = FindBitmap(object);
  if (!bmp) return 0;
  const bool section = bmp->dibSection;
  if (!buffer) return sizeof(BITMAP);
  if (size < static_cast<int>(sizeof(BITMAP))) return 0;
  BITMAP bm{};
  bm.bmType = 0;
  bm.bmWidth = bmp->width;
  bm.bmHeight = bmp->height;
  bm.bmWidthBytes = bmp->rowBytes;
  bm.bmPlanes = 1;
  bm.bmBitsPixel = bmp->bitsPerPixel;
  bm.bmBits = section ? bmp->bits.get() : nullptr;
  // A buffer too small for DIBSECTION still gets the plain BITMAP; the return value tells the
  // caller which one was written.
  if (section && size >= static_cast<int>(sizeof(DIBSECTION))) {
    DIBSECTION ds{};
    ds.dsBm = bm;
    ds.dsBmih.biSize = sizeof(BITMAPINFOHEADER);
    ds.dsBmih.biWidth = bmp->width;
    ds.dsBmih.biHeight = bmp->height;  // reported positive, also for top-down sections
    ds.dsBmih.biPlanes = 1;
    ds.dsBmih.biBitCount = bmp->bitsPerPixel;
    ds.dsBmih.biCompression = BI_RGB;
    ds.dsBmih.biSizeImage = static_cast<DWORD>(bmp->rowBytes) * static_cast<DWORD>(bmp->height);
    std::memcpy(buffer, &ds, sizeof ds);
    return sizeof(DIBSECTION);
  }
  std::memcpy(buffer, &bm, sizeof bm);
  return sizeof(BITMAP);
}

// Device contexts are refused here and go through DeleteDC or ReleaseDC, which look them up by
// kind.
BOOL DeleteObject(HGDIOBJ object) {
  GdiObject* o = FindGdiObject(object);
  if (!o || o->kind == GdiObject::Kind::DeviceContext) return 0;
  if (o->stock) return 1;  // stock objects stay; deleting one does no harm
  // A bitmap still selected cannot be deleted; SelectObject with another bitmap, or DeleteDC,
  // clears selectedInto first.
  if (o->kind == GdiObject::Kind::Bitmap && static_cast<Bitmap*>(o)->selectedInto) return 0;
  return RemoveGdiObject(object) ? 1 : 0;
}

}  // extern "C"

extern "C" std::size_t XkvNativeLiveGdiObjects() {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  // Stock objects are created on first use and raise both numbers, so their appearance does not
  // look like a leak.
  return t.objects.size() - t.stock;
}
