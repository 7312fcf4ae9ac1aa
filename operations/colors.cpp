// Colour replacement, extraction, and per-channel look-up through the
// caller's 256-byte tables.
#include "operations/colors.h"

#include "operations/frame.h"
#include "operations/pixel_loop.h"

using namespace xkv;

namespace {

constexpr std::int32_t kTableBytes = 256;

// One channel's table widened to pixel words with the value in its channel's
// place, so a pixel is three look-ups and two ORs.
struct WordTable {
  std::uint32_t at[kTableBytes];
  WordTable(const std::uint8_t* bytes, int shift) {
    for (std::int32_t i = 0; i < kTableBytes; ++i) at[i] = std::uint32_t{bytes[i]} << shift;
  }
};

}  // namespace

PictureRef ReplaceColorXKV(PictureRef picture, Color searchColor, Color replaceWithColor) {
  const std::uint32_t key = searchColor & kColorBits, with = replaceWithColor & kColorBits;
  return MapEachPixel(picture, [=](std::uint32_t v) {
    v &= kColorBits;
    return v == key ? with : v;
  });
}

PictureRef ExtractColorXKV(PictureRef picture, Color searchColor, Color replaceWithColor,
                           Color backgroundColor) {
  const std::uint32_t key = searchColor & kColorBits, with = replaceWithColor & kColorBits,
                      background = backgroundColor & kColorBits;
  return MapEachPixel(picture,
                      [=](std::uint32_t v) { return (v & kColorBits) == key ? with : background; });
}

PictureRef TransformColorsXKV(PictureRef picture, MemoryBlockRef red, MemoryBlockRef blue,
                              MemoryBlockRef green) {
  // Nil tables are refused before any host call, then tables that the host
  // says are shorter than 256 bytes, all before the picture is touched.
  if (!red || !blue || !green) return 0;
  for (MemoryBlockRef table : {red, blue, green})
    if (!BlockMayHold(table, kTableBytes)) return 0;
  FrameScope frame;
  if (!frame.Open({picture})) return 0;
  const auto* redBytes = static_cast<const std::uint8_t*>(host::memoryBlockGetPtr(red));
  const auto* greenBytes = static_cast<const std::uint8_t*>(host::memoryBlockGetPtr(green));
  const auto* blueBytes = static_cast<const std::uint8_t*>(host::memoryBlockGetPtr(blue));
  if (!redBytes || !greenBytes || !blueBytes) return 0;  // the frame frees the destination
  const WordTable r(redBytes, 16), g(greenBytes, 8), b(blueBytes, 0);
  frame.ForEachRow(frame.Whole(), PixelMap<1, PixelBlocks::None>([&](std::uint32_t v) {
                     return r.at[(v >> 16) & 0xFF] | g.at[(v >> 8) & 0xFF] | b.at[v & 0xFF];
                   }));
  return frame.Finish();
}
