// GDI bitmaps of the native Windows layer: DIB sections, GetObjectA, DeleteObject.
#include <cstring>
#include <mutex>

#include "platform/win32/native_books.h"
#include "platform/win32/native_objects.h"

namespace xkv::native {
namespace {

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
  // Widened to 64 bits before negating, since the lowest LONG has no positive counterpart in 32
  // bits.
  const std::int64_t height = h.biHeight < 0 ? -static_cast<std::int64_t>(h.biHeight) : h.biHeight;
  const std::int64_t rowBytes = PaddedRowBytes(h.biWidth, h.biBitCount);
  // rowBytes is at least 4 here because width and depth are positive, so the division is defined.
  // The limit keeps the whole image below 2 GiB.
  if (rowBytes < 0 || height > 0x7FFFFFFF / rowBytes) return nullptr;
  auto bmp = std::make_unique<Bitmap>();
  bmp->width = h.biWidth;
  bmp->height = static_cast<LONG>(height);
  bmp->topDown = h.biHeight < 0;
  bmp->bitsPerPixel = h.biBitCount;
  bmp->rowBytes = static_cast<LONG>(rowBytes);
  if (h.biBitCount <= 8) {
    std::size_t n = h.biClrUsed ? h.biClrUsed : (1u << h.biBitCount);
    // A count of 0 means a full table and a larger one is cut to it. A 4-bit bitmap with biClrUsed
    // 3 reads 3 entries and gets 13 black ones from the resize below, so every pixel index has a
    // colour.
    if (n > (1u << h.biBitCount)) n = 1u << h.biBitCount;
    const RGBQUAD* colors =
        reinterpret_cast<const RGBQUAD*>(reinterpret_cast<const BYTE*>(info) + h.biSize);
    bmp->colors.assign(colors, colors + n);
    bmp->colors.resize(std::size_t{1} << h.biBitCount, RGBQUAD{0, 0, 0, 0});
  }
  const std::size_t size = static_cast<std::size_t>(rowBytes) * static_cast<std::size_t>(height);
  bmp->bits.reset(new (std::nothrow) BYTE[size]());
  if (!bmp->bits) return nullptr;
  return bmp;
}

}  // namespace xkv::native

using namespace xkv::native;

extern "C" {

HBITMAP CreateDIBSection(HDC, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section,
                         DWORD) {
  // Cleared before any check, so each failure path leaves the caller a null pointer.
  if (bits) *bits = nullptr;
  if (XkvNativeCallFails("CreateDIBSection")) return nullptr;
  if (usage != DIB_RGB_COLORS || section) return nullptr;
  std::unique_ptr<Bitmap> bmp = NewBitmapFromInfo(info);
  if (!bmp) return nullptr;
  bmp->dibSection = true;
  // Read before the move empties bmp; the pixel buffer itself stays where it is, so the address
  // remains valid until the object is removed.
  BYTE* address = bmp->bits.get();
  HBITMAP handle = AddGdiObject(std::move(bmp));
  if (bits) *bits = address;
  return handle;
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
