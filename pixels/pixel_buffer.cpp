#include "pixels/pixel_buffer.h"

#include "platform/win32/win32.h"

namespace xkv {
namespace {

constexpr const char* kDrawPicture =
    "DrawPicture( p as Picture, x as Integer, y as Integer, dw as Integer, dh as Integer, sx as "
    "Integer, sy as Integer, sw as Integer, sh as Integer )";

using DrawPictureFn = void (*)(GraphicsRef, PictureRef, std::int32_t, std::int32_t, std::int32_t,
                               std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                               std::int32_t);

enum class Depth { Any, Only32, Only24 };

// The bitmap behind a kind-7 description, when it is a section whose bits can
// be addressed and whose depth passes the test.
bool ReadBitmap(const PictureDescription& d, Depth depth, BITMAP& bm) {
  if (d.kind != kDescriptionKindDIB || !d.handle) return false;
  if (!GetObjectA(reinterpret_cast<HANDLE>(d.handle), sizeof(BITMAP), &bm)) return false;
  if (!bm.bmBits || bm.bmWidth < 0 || bm.bmHeight < 0 || bm.bmWidthBytes < 0) return false;
  if (depth == Depth::Only32 && bm.bmBitsPixel != 32) return false;
  if (depth == Depth::Only24 && bm.bmBitsPixel != 24) return false;
  return true;
}

// With adopt, the buffer's reference is one the caller already owns and hands
// over, so no reference is added.
bool DirectLock(PixelBuffer& b, PictureRef p, Depth depth, bool adopt = false) {
  b = PixelBuffer{};
  if (!p) return false;
  if (!IsTrue(host::REALLockPictureDescription(p, &b.description, kDescriptionKindDIB))) {
    b = PixelBuffer{};
    return false;
  }
  b.lockedPicture = p;
  BITMAP bm{};
  if (!ReadBitmap(b.description, depth, bm)) {
    host::unlockPictureDescription(p);
    b = PixelBuffer{};
    return false;
  }
  b.width = bm.bmWidth;
  b.height = bm.bmHeight;
  b.rowBytes = bm.bmWidthBytes;
  b.bytesPerPixel = depth == Depth::Only24 ? 3 : 4;
  b.baseAddress = static_cast<std::uint8_t*>(bm.bmBits);
  // The buffer holds a reference only where one was taken: a host without the
  // reference service gets no release for a lock it never made.
  if (adopt || TakeReference(p)) b.picture = p;
  return true;
}

}  // namespace

bool LockPixels32(PixelBuffer& b, PictureRef p) { return DirectLock(b, p, Depth::Only32); }
bool LockPixels24(PixelBuffer& b, PictureRef p) { return DirectLock(b, p, Depth::Only24); }
bool LockPixelsAnyDepth(PixelBuffer& b, PictureRef p) { return DirectLock(b, p, Depth::Any); }

// After a conversion b.picture is the copy, not p, so writes through the buffer do not reach p.
bool LockSourcePixels(PixelBuffer& b, PictureRef p) {
  if (DirectLock(b, p, Depth::Only32)) return true;
  PictureRef copy = ConvertTo32Bit(p);
  if (!copy) return false;
  // The copy's creation reference becomes the buffer's, so the copy lives
  // until release whatever the host's reference service does.
  if (DirectLock(b, copy, Depth::Only32, /*adopt=*/true)) return true;
  // A failed DirectLock has not taken the reference over, even with adopt, so it is dropped here.
  host::REALUnlockObject(copy);
  return false;
}

PictureRef ConvertTo32Bit(PictureRef p) {
  if (!p) return 0;
  std::int32_t width = 0, height = 0;
  // A failed property read counts as size 0 and is turned away by the check below.
  if (!IsTrue(host::REALGetPropValueInt(p, "Width", &width))) width = 0;
  if (!IsTrue(host::REALGetPropValueInt(p, "Height", &height))) height = 0;
  if (width <= 0 || height <= 0) return 0;
  PictureRef copy = host::newPicture(width, height, 32);
  if (!copy) return 0;
  if (GraphicsRef g = host::pluginPictureGraphicsGetter(copy)) {
    if (void* draw = host::REALLoadObjectMethod(g, kDrawPicture)) {
      // Source and destination rectangles are equal, so nothing is scaled.
      reinterpret_cast<DrawPictureFn>(draw)(g, p, 0, 0, width, height, 0, 0, width, height);
    }
    host::REALUnlockObject(g);
  }
  return copy;
}

bool CreateDestinationPixels(PixelBuffer& b, std::int32_t width, std::int32_t height) {
  b = PixelBuffer{};
  if (width <= 0 || height <= 0) return false;
  b.picture = host::newPicture(width, height, 32);
  if (!b.picture) return false;
  if (!IsTrue(host::REALLockPictureDescription(b.picture, &b.description, kDescriptionKindDIB))) {
    host::REALUnlockObject(b.picture);
    b = PixelBuffer{};
    return false;
  }
  b.descriptionLocked = true;
  BITMAP bm{};
  if (!ReadBitmap(b.description, Depth::Only32, bm)) {
    b.descriptionLocked = false;
    // The lock goes before the reference, since dropping the reference may free the picture.
    host::unlockPictureDescription(b.picture);
    host::REALUnlockObject(b.picture);
    b = PixelBuffer{};
    return false;
  }
  b.bytesPerPixel = 4;
  b.width = bm.bmWidth;
  b.height = bm.bmHeight;
  b.rowBytes = bm.bmWidthBytes;
  b.baseAddress = static_cast<std::uint8_t*>(bm.bmBits);
  return true;
}

// The caller takes over the creation reference. The pixel pointer is cleared because it is only
// good while locked; a second call returns 0.
PictureRef FinishDestination(PixelBuffer& b) {
  PictureRef result = b.picture;
  if (b.descriptionLocked) {
    host::unlockPictureDescription(result);
    b.descriptionLocked = false;
  }
  b.picture = 0;
  b.lockedPicture = 0;
  b.baseAddress = nullptr;
  return result;
}

// Each field is zeroed once its hold is given up, so a repeated call does nothing.
void ReleaseSourcePixels(PixelBuffer& b) {
  if (b.lockedPicture) {
    host::unlockPictureDescription(b.lockedPicture);
    b.lockedPicture = 0;
  }
  if (b.picture) {
    host::REALUnlockObject(b.picture);
    b.picture = 0;
  }
}

}  // namespace xkv
