#include "bridges/dibutil.h"

#include <initializer_list>

#include "base/byte_order.h"

namespace xkv {
namespace {

constexpr std::uint32_t kInfoHeaderSize = 40;  // BITMAPINFOHEADER
constexpr std::uint32_t kCoreHeaderSize = 12;  // BITMAPCOREHEADER
constexpr std::uint32_t kUncompressed = 0;     // BI_RGB

// Little-endian fields, read byte by byte: a block's header need not be aligned.
const std::uint8_t* Bytes(const void* p) { return static_cast<const std::uint8_t*>(p); }

// Bytes from the header's start to the first byte of the bits.
std::uint64_t BitsOffset(const void* header) {
  return std::uint64_t{base::LoadLE32(Bytes(header))} +
         static_cast<std::uint16_t>(DIBColorTableSize(header));
}

bool OneOf(unsigned v, std::initializer_list<unsigned> set) {
  for (unsigned s : set)
    if (v == s) return true;
  return false;
}

// Whether everything that CreateDIBitmap reads of the packed bitmap (header,
// colour table and the bits where DIBBits puts them) lies within the block's
// size bytes. The header fields are checked against size before they are read.
bool FitsBlock(const std::uint8_t* h, std::uint64_t size) {
  if (size < 4) return false;  // not even a header size
  const std::uint32_t headerSize = base::LoadLE32(h);
  std::int64_t width, height;
  unsigned bitCount;
  if (headerSize == kInfoHeaderSize) {
    if (size < kInfoHeaderSize) return false;
    width = static_cast<std::int32_t>(base::LoadLE32(h + 4));
    const std::int32_t rows = static_cast<std::int32_t>(base::LoadLE32(h + 8));
    height = rows < 0 ? -std::int64_t{rows} : rows;  // negative: top-down
    if (base::LoadLE16(h + 12) != 1) return false;   // planes
    bitCount = base::LoadLE16(h + 14);
    if (!OneOf(bitCount, {1, 4, 8, 16, 24, 32})) return false;
    // Compressed bits have no size that the block can be checked against, and
    // bit-field masks would lie where DIBBits puts the bits.
    if (base::LoadLE32(h + 16) != kUncompressed) return false;
    // A table longer than the depth can index (which also keeps it within the
    // 16 bits that DIBBits counts it in).
    if (base::LoadLE32(h + 32) > (bitCount <= 8 ? 1u << bitCount : 256u)) return false;
  } else if (headerSize == kCoreHeaderSize) {
    if (size < kCoreHeaderSize) return false;
    width = base::LoadLE16(h + 4);
    height = base::LoadLE16(h + 6);
    if (base::LoadLE16(h + 8) != 1) return false;
    bitCount = base::LoadLE16(h + 10);
    if (!OneOf(bitCount, {1, 4, 8, 24})) return false;
  } else {
    // Larger information headers are read as core headers here, which does
    // not tell where GDI will look for their colour table and bits.
    return false;
  }
  if (width <= 0 || height <= 0) return false;
  if (headerSize + DIBColorTableSize(h) > size) return false;
  const std::uint64_t bitsOffset = BitsOffset(h);
  if (bitsOffset > size) return false;
  // Rows padded to 4 bytes, in 64 bits: a row is at most 2^33 bytes and
  // there are at most 2^31 rows, so neither the row nor the product can wrap.
  const std::uint64_t rowBytes = ((static_cast<std::uint64_t>(width) * bitCount + 31) / 32) * 4;
  return rowBytes * static_cast<std::uint64_t>(height) <= size - bitsOffset;
}

}  // namespace

std::uint32_t DIBColorCount(const void* header) {
  const std::uint8_t* h = Bytes(header);
  unsigned bitCount;
  if (base::LoadLE32(h) == kInfoHeaderSize) {
    if (const std::uint32_t used = base::LoadLE32(h + 32)) return used;
    bitCount = base::LoadLE16(h + 14);
  } else {
    bitCount = base::LoadLE16(h + 10);
  }
  switch (bitCount) {
    case 1:
      return 2;
    case 4:
      return 16;
    case 8:
      return 256;
    default:
      return 0;
  }
}

std::uint64_t DIBColorTableSize(const void* header) {
  const std::uint64_t entry = base::LoadLE32(Bytes(header)) == kInfoHeaderSize ? 4 : 3;
  return DIBColorCount(header) * entry;
}

const std::uint8_t* DIBBits(const void* header) { return Bytes(header) + BitsOffset(header); }

HBITMAP DIBToDeviceBitmap(HGLOBAL block, HPALETTE palette) {
  if (!block) return nullptr;
  const std::uint8_t* header = static_cast<const std::uint8_t*>(GlobalLock(block));
  if (!header) return nullptr;
  if (!FitsBlock(header, GlobalSize(block))) {
    GlobalUnlock(block);
    return nullptr;
  }
  const std::uint8_t* bits = DIBBits(header);
  HDC screen = GetDC(nullptr);
  if (!screen) {
    GlobalUnlock(block);
    return nullptr;
  }
  HPALETTE displaced = nullptr;
  if (palette) displaced = SelectPalette(screen, palette, 0);
  RealizePalette(screen);
  HBITMAP bitmap =
      CreateDIBitmap(screen, reinterpret_cast<const BITMAPINFOHEADER*>(header), CBM_INIT, bits,
                     reinterpret_cast<const BITMAPINFO*>(header), DIB_RGB_COLORS);
  if (displaced) SelectPalette(screen, displaced, 0);
  ReleaseDC(nullptr, screen);
  GlobalUnlock(block);
  return bitmap;
}

}  // namespace xkv
