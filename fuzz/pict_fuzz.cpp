// The QuickTime layer's picture conversion on arbitrary bytes: copied into a
// picture handle and converted; a bitmap must be a sound packed bitmap of
// the frame's size with 0 in every fourth byte. Everything is freed.
#include <cstddef>
#include <cstdint>

#include "base/byte_order.h"
#include "platform/dib_format.h"
#include "platform/quicktime/quicktime.h"
#include "platform/win32/win32.h"

namespace {

std::int32_t Word16(const std::uint8_t* p) {
  return static_cast<std::int16_t>(xkv::base::LoadBE16(p));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace qt = xkv::qt;
  if (size > (1u << 20)) return 0;
  // Frames up to a megapixel: the drawing bound then keeps every input well
  // inside the per-input time limit, and any input that draws without bound
  // exceeds it.
  if (size >= 10 &&
      std::int64_t{Word16(data + 8) - Word16(data + 4)} * (Word16(data + 6) - Word16(data + 2)) >
          (1 << 20))
    return 0;
  qt::Handle handle = 0;
  if (qt::CopyBytesToHandle(data, &handle, static_cast<std::int32_t>(size)) != qt::kNoErr)
    __builtin_trap();
  if (void* dib = qt::PictureToDIB(handle)) {
    const std::size_t n = GlobalSize(dib);
    const auto* bytes = static_cast<const std::uint8_t*>(GlobalLock(dib));
    xkv::dib::Image image;
    if (!bytes || size < 10 || !xkv::dib::DecodePacked(bytes, n, image)) __builtin_trap();
    if (image.width != Word16(data + 8) - Word16(data + 4) ||
        image.height != Word16(data + 6) - Word16(data + 2))
      __builtin_trap();
    for (std::uint32_t pixel : image.pixels)
      if (pixel >> 24) __builtin_trap();
    GlobalUnlock(dib);
    GlobalFree(dib);
  }
  qt::DisposePicture(handle);
  if (qt::LiveObjects() != 0 || qt::ErrorCount() != 0) __builtin_trap();
  return 0;
}
