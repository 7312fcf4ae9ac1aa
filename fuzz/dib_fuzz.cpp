// Arbitrary bytes as a packed bitmap: decoded, and handed in a global block
// of exactly that size to the device-bitmap export. Nothing outside the bytes
// may be read (the sanitizers watch), every handle taken must be given back,
// and a device bitmap that is made must read back as the decoder reads the
// same bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "bridges/dibutil.h"
#include "fuzz/fuzz_support.h"
#include "platform/dib_format.h"
#include "platform/win32/native_books.h"
#include "platform/win32/win32.h"
#include "testsupport/dib_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t gdi = XkvNativeLiveGdiObjects(), blocks = XkvNativeLiveGlobalBlocks();

  xkv::dib::Image decoded;
  const bool readable = xkv::dib::DecodePacked(data, size, decoded);

  HGLOBAL block = xkvfuzz::InputBlock(data, size);
  if (!block) return 0;
  // The palette path on half the inputs.
  HPALETTE palette = size % 2 ? static_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE)) : nullptr;
  if (HBITMAP bitmap = xkv::DIBToDeviceBitmap(block, palette)) {
    // Whatever the export accepts, the decoder reads at the same place.
    if (!readable) __builtin_trap();
    BITMAP bm{};
    if (!GetObjectA(bitmap, sizeof bm, &bm) || bm.bmWidth != decoded.width ||
        bm.bmHeight != decoded.height || bm.bmBitsPixel != 32)
      __builtin_trap();
    if (xkvtest::ReadBack(bitmap, decoded.width, decoded.height) != decoded.pixels)
      __builtin_trap();
    if (!DeleteObject(bitmap)) __builtin_trap();
  }
  // The export leaves the block unlocked.
  if (GlobalLock(block) && GlobalUnlock(block)) __builtin_trap();
  if (GlobalFree(block)) __builtin_trap();
  if (XkvNativeLiveGdiObjects() != gdi || XkvNativeLiveGlobalBlocks() != blocks) __builtin_trap();
  return 0;
}
