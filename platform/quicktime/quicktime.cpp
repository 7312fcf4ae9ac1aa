// The QuickTime client layer: its table of picture handles and graphics
// worlds, the drawing state and the five operations. Its controls for tests
// are in quicktime_control.cpp.
#include "platform/quicktime/quicktime.h"

#include <cstring>
#include <initializer_list>
#include <new>
#include <utility>

#include "base/byte_order.h"
#include "platform/quicktime/layer.h"
#include "platform/quicktime/pict_decoder.h"
#include "platform/win32/win32.h"

namespace xkv::qt {

detail::Layer& detail::TheLayer() {
  static Layer layer;
  return layer;
}

namespace {

using detail::Kind;
using detail::Layer;
using detail::Object;
using detail::TheLayer;

std::uint64_t Num(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }
std::uint64_t Num(std::int64_t v) { return static_cast<std::uint64_t>(v); }

// Runs last in each operation, so the observer sees the table and drawing state as the call left
// them. Arguments past the third are dropped.
void Report(std::uint32_t selector, std::initializer_list<std::uint64_t> args,
            std::int64_t result) {
  Layer& l = TheLayer();
  if (!l.observer) return;
  Call c;
  c.selector = selector;
  for (std::uint64_t a : args)
    if (c.argCount < 3) c.args[c.argCount++] = a;
  c.result = result;
  Observer watch = l.observer;  // the observer may replace itself
  watch(c);
}

void Misuse(const char* what) {
  Layer& l = TheLayer();
  ++l.errors;
  l.lastError = what;
}

// Can throw std::bad_alloc. The block in o then still belongs to the caller, which must free it.
std::uint32_t AddObject(const Object& o) {
  Layer& l = TheLayer();
  // Handle 0 means none, so a counter that wraps restarts at 0x100, and numbers still in use are
  // passed over. The first handle given out is 0x101.
  do {
    if (++l.last == 0) l.last = 0x100;
  } while (l.objects.count(l.last));
  l.objects.emplace(l.last, o);
  return l.last;
}

// A handle of the other kind counts as unknown, so a world cannot be disposed of as a picture. The
// pointer stays good while other entries come and go, until its own entry is erased.
Object* Find(std::uint32_t handle, Kind kind) {
  Layer& l = TheLayer();
  auto it = l.objects.find(handle);
  return it == l.objects.end() || it->second.kind != kind ? nullptr : &it->second;
}

// A moveable global block holding a copy of the bytes (never of size 0: a
// moveable block of no bytes cannot be locked).
HGLOBAL CopyToBlock(const void* bytes, std::size_t n, UINT flags = GMEM_MOVEABLE) {
  HGLOBAL block = GlobalAlloc(flags, n ? n : 1);
  if (!block) return nullptr;
  // With null bytes the block keeps what GlobalAlloc gave it, which is how NewGWorld gets zeroed
  // pixels through its flags.
  if (bytes && n) {
    void* p = GlobalLock(block);
    if (!p) {
      GlobalFree(block);
      return nullptr;
    }
    std::memcpy(p, bytes, n);
    GlobalUnlock(block);
  }
  return block;
}

// The largest graphics world.
constexpr std::uint64_t kMaxWorldPixels = std::uint64_t{1} << 24;

// The bitmap a picture converts to: a packed device-independent bitmap with
// a 40-byte information header, 32 bits a pixel, rows bottom-up, in a
// moveable global block. The picture is drawn straight into the block, so
// the conversion needs no other copy of the frame.
class BitmapBlock {
 public:
  BitmapBlock() = default;
  BitmapBlock(const BitmapBlock&) = delete;
  BitmapBlock& operator=(const BitmapBlock&) = delete;
  ~BitmapBlock() {
    if (bytes_) GlobalUnlock(block_);
    if (block_) GlobalFree(block_);
  }

  // A locked block for a frame of this size, its header written; no pixels
  // when there is no memory for it.
  DrawTarget Make(std::int32_t width, std::int32_t height) {
    const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
    const std::size_t pixelBytes = 4 * w * h;  // kMaxPicturePixels keeps this in range
    block_ = GlobalAlloc(GMEM_MOVEABLE, 40 + pixelBytes);
    if (!block_) return {};
    bytes_ = static_cast<std::uint8_t*>(GlobalLock(block_));
    if (!bytes_) return {};
    std::memset(bytes_, 0, 40);
    base::StoreLE32(bytes_, 40);
    base::StoreLE32(bytes_ + 4, static_cast<std::uint32_t>(width));
    base::StoreLE32(bytes_ + 8, static_cast<std::uint32_t>(height));  // bottom-up
    base::StoreLE16(bytes_ + 12, 1);
    base::StoreLE16(bytes_ + 14, 32);
    base::StoreLE32(bytes_ + 20, static_cast<std::uint32_t>(pixelBytes));
    base::StoreLE32(bytes_ + 24, 2835);  // 72 dpi
    base::StoreLE32(bytes_ + 28, 2835);
    // Each pixel 0x00RRGGBB, stored little-endian as the bitmap wants it;
    // the top row of the frame is the last in the block.
    auto* pixels = reinterpret_cast<std::uint32_t*>(bytes_ + 40);
    return {pixels + (h - 1) * w, -static_cast<std::ptrdiff_t>(w)};
  }

  // The finished block, unlocked, for the caller to own.
  HGLOBAL Release() {
    if (bytes_) GlobalUnlock(block_);
    bytes_ = nullptr;
    return std::exchange(block_, nullptr);
  }

 private:
  HGLOBAL block_ = nullptr;
  std::uint8_t* bytes_ = nullptr;
};

// Whether this call of the operation is to fail (see FailOperationsFrom).
bool Fails(std::uint32_t selector) {
  auto it = TheLayer().failures.find(selector);
  if (it == TheLayer().failures.end()) return false;
  return it->second.NextFails();
}

}  // namespace

OSErr CopyBytesToHandle(const void* bytes, Handle* handle, std::int32_t length) {
  Layer& l = TheLayer();
  OSErr err = kNoErr;
  std::uint32_t made = 0;
  if (l.missing) {
    err = kNotInstalledErr;
  } else if (!handle || length < 0 || (!bytes && length > 0)) {
    err = kParamErr;
  } else if (Fails(kSelCopyBytesToHandle)) {
    err = kMemFullErr;
  } else {
    Object o;
    o.size = static_cast<std::size_t>(length);
    o.block = CopyToBlock(bytes, o.size);
    try {
      if (o.block)
        made = AddObject(o);
      else
        err = kMemFullErr;
    } catch (const std::bad_alloc&) {
      GlobalFree(o.block);
      err = kMemFullErr;
    }
  }
  // An observer that throws leaves nothing made behind.
  try {
    Report(kSelCopyBytesToHandle, {Num(bytes), Num(handle), Num(std::int64_t{length})}, err);
  } catch (...) {
    if (made) {
      auto it = l.objects.find(made);
      GlobalFree(it->second.block);
      l.objects.erase(it);
    }
    throw;
  }
  if (made) *handle = made;
  return err;
}

void SaveDrawingState(std::uint32_t* port, std::uint32_t* device) {
  Layer& l = TheLayer();
  if (!l.missing) {
    if (port) *port = l.state.port;
    if (device) *device = l.state.device;
  }
  Report(kSelSaveDrawingState, {Num(port), Num(device)}, 0);
}

void* PictureToDIB(Handle picture) {
  Layer& l = TheLayer();
  HGLOBAL dib = nullptr;
  if (!l.missing) {
    if (Fails(kSelPictureToDIB)) {
      l.state.port = kConversionPort;
    } else if (Object* o = Find(picture, Kind::Picture)) {
      l.state.port = kConversionPort;
      const void* bytes = GlobalLock(o->block);
      // Like any C interface, the conversion reports a picture too large for
      // the memory at hand as no bitmap; it throws nothing at its caller.
      try {
        BitmapBlock bitmap;
        const TargetFor target = [&bitmap](std::int32_t width, std::int32_t height) {
          return bitmap.Make(width, height);
        };
        if (bytes && DrawPicture(static_cast<const std::uint8_t*>(bytes), o->size, target))
          dib = bitmap.Release();
      } catch (const std::bad_alloc&) {
        dib = nullptr;
      }
      if (bytes) GlobalUnlock(o->block);
    } else {
      Misuse("picture conversion of something that is not a picture handle");
    }
  }
  try {
    Report(kSelPictureToDIB, {picture}, static_cast<std::int64_t>(Num(dib)));
  } catch (...) {
    if (dib) GlobalFree(dib);
    throw;
  }
  return dib;
}

void DisposePicture(Handle picture) {
  Layer& l = TheLayer();
  if (!l.missing) {
    if (Object* o = Find(picture, Kind::Picture)) {
      // The block goes first, because o points into the entry that the next line erases.
      GlobalFree(o->block);
      l.objects.erase(picture);
    } else {
      Misuse("dispose of something that is not a picture handle");
    }
  }
  Report(kSelDisposePicture, {picture}, 0);
}

void RestoreDrawingState(std::uint32_t port, std::uint32_t device) {
  Layer& l = TheLayer();
  // Both values are taken as they come, without checking that they were ever saved.
  if (!l.missing) l.state = {port, device};
  Report(kSelRestoreDrawingState, {port, device}, 0);
}

GWorld NewGWorld(std::int32_t width, std::int32_t height) {
  if (width <= 0 || height <= 0) return 0;
  if (std::uint64_t(width) * std::uint64_t(height) > kMaxWorldPixels) return 0;
  Object o;
  o.kind = Kind::World;
  o.width = width;
  o.height = height;
  o.rowBytes = 4 * width;
  o.size = static_cast<std::size_t>(o.rowBytes) * static_cast<std::size_t>(height);
  o.block = CopyToBlock(nullptr, o.size, GMEM_MOVEABLE | GMEM_ZEROINIT);
  if (!o.block) return 0;
  try {
    return AddObject(o);
  } catch (const std::bad_alloc&) {
    GlobalFree(o.block);
    return 0;
  }
}

bool LockGWorldPixels(GWorld world, GWorldPixels* pixels) {
  Object* o = Find(world, Kind::World);
  // Both checks come before the lock, so a false return never leaves a lock to undo.
  if (!o || !pixels) return false;
  void* bits = GlobalLock(o->block);
  if (!bits) return false;
  // Locks nest: each successful call needs its own UnlockGWorldPixels.
  ++o->locks;
  pixels->bits = static_cast<std::uint8_t*>(bits);
  pixels->width = o->width;
  pixels->height = o->height;
  pixels->rowBytes = o->rowBytes;
  return true;
}

void UnlockGWorldPixels(GWorld world) {
  Object* o = Find(world, Kind::World);
  if (!o || o->locks == 0) {
    Misuse("unlock of a graphics world that is not locked");
    return;
  }
  --o->locks;
  GlobalUnlock(o->block);
}

void DisposeGWorld(GWorld world) {
  Object* o = Find(world, Kind::World);
  if (!o) {
    Misuse("dispose of something that is not a graphics world");
    return;
  }
  // Only recorded: the world is still freed, so pixel pointers handed out earlier must not be used
  // afterwards.
  if (o->locks) Misuse("graphics world disposed while its pixels are locked");
  GlobalFree(o->block);
  TheLayer().objects.erase(world);
}

}  // namespace xkv::qt
