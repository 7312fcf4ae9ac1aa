// Internal object table of the native Windows layer (not used on Windows).
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "platform/win32/win32.h"

namespace xkv::native {

struct GdiObject {
  enum class Kind { Bitmap, DeviceContext, Palette };
  explicit GdiObject(Kind k) : kind(k) {}
  virtual ~GdiObject() = default;
  Kind kind;
  bool stock = false;  // permanent, shared, never deleted, not in the books
};

struct Bitmap : GdiObject {
  Bitmap() : GdiObject(Kind::Bitmap) {}
  ~Bitmap() override;
  LONG width = 0;
  LONG height = 0;  // always positive
  bool topDown = false;
  bool dibSection = false;
  WORD bitsPerPixel = 0;
  LONG rowBytes = 0;  // rows padded to 4 bytes
  std::vector<RGBQUAD> colors;
  std::unique_ptr<BYTE[]> bits;
  // Bytes of bits when they come from the pool of pixel blocks (DIB
  // sections), which takes them back when the bitmap goes; 0 otherwise.
  std::size_t pooledBytes = 0;
  HDC selectedInto = nullptr;
  BYTE* Row(LONG y) { return bits.get() + static_cast<std::size_t>(y) * rowBytes; }
  // Row y counted from the top of the picture, whatever the storage order.
  BYTE* ImageRow(LONG y) { return Row(topDown ? y : height - 1 - y); }
};

struct DeviceContext : GdiObject {
  DeviceContext() : GdiObject(Kind::DeviceContext) {}
  bool screen = false;       // from GetDC: draws on the virtual screen
  HBITMAP bitmap = nullptr;  // selected bitmap of a memory DC
  HPALETTE palette = nullptr;
};

struct Palette : GdiObject {
  Palette() : GdiObject(Kind::Palette) {}
};

// Row bytes of a packed bitmap row: padded to a multiple of 4 bytes.
// Returns -1 when the row would not fit 31 bits.
inline std::int64_t PaddedRowBytes(std::int64_t width, int bitsPerPixel) {
  std::int64_t bits = width * bitsPerPixel;
  std::int64_t bytes = ((bits + 31) / 32) * 4;
  return bytes > 0x7FFFFFFF ? -1 : bytes;
}

// Handle table shared by every part of the native layer.
HGDIOBJ AddGdiObject(std::unique_ptr<GdiObject> object);
GdiObject* FindGdiObject(HGDIOBJ handle);
template <class T>
T* Find(HGDIOBJ handle, GdiObject::Kind kind) {
  GdiObject* o = FindGdiObject(handle);
  return o && o->kind == kind ? static_cast<T*>(o) : nullptr;
}
inline Bitmap* FindBitmap(HGDIOBJ h) { return Find<Bitmap>(h, GdiObject::Kind::Bitmap); }
inline DeviceContext* FindDC(HGDIOBJ h) {
  return Find<DeviceContext>(h, GdiObject::Kind::DeviceContext);
}
inline Palette* FindPalette(HGDIOBJ h) { return Find<Palette>(h, GdiObject::Kind::Palette); }
bool RemoveGdiObject(HGDIOBJ handle);

// A bitmap described by a packed-DIB header and colour table, as
// CreateDIBSection takes it, its bits from the pool and not yet written.
// Returns nullptr for what it does not support.
std::unique_ptr<Bitmap> NewBitmapFromInfo(const BITMAPINFO* info);

// The pool of pixel blocks: large blocks freed by one bitmap are kept, a few
// at a time, for the next bitmap of the same size, so that a chain of
// pictures reuses warm pages instead of mapping fresh ones for each. Take
// answers a block with unspecified contents (nullptr when there is no
// memory); Give takes any block that Take answered.
BYTE* TakePixelBlock(std::size_t bytes);
void GivePixelBlock(BYTE* block, std::size_t bytes);

}  // namespace xkv::native
