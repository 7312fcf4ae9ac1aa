// Colour replacement, extraction, and per-channel look-up through the
// caller's 256-byte tables.
#include "operations/colors.h"

#include "pixels/channel_tables_rows.h"
#include "pixels/frame.h"
#include "pixels/pixel_loop.h"

using namespace xkv;

PictureRef ReplaceColorXKV(PictureRef picture, Color searchColor, Color replaceWithColor) {
  const std::uint32_t key = searchColor & kColorBits, with = replaceWithColor & kColorBits;
  return NewPicturePerPixel(picture, [=](std::uint32_t v) {
    v &= kColorBits;
    return v == key ? with : v;
  });
}

PictureRef ExtractColorXKV(PictureRef picture, Color searchColor, Color replaceWithColor,
                           Color backgroundColor) {
  const std::uint32_t key = searchColor & kColorBits, with = replaceWithColor & kColorBits,
                      background = backgroundColor & kColorBits;
  return NewPicturePerPixel(
      picture, [=](std::uint32_t v) { return (v & kColorBits) == key ? with : background; });
}

PictureRef TransformColorsXKV(PictureRef picture, MemoryBlockRef red, MemoryBlockRef blue,
                              MemoryBlockRef green) {
  // Nil tables are refused before any host call, then tables that the host
  // says are shorter than 256 bytes, all before the picture is touched.
  if (!red || !blue || !green) return 0;
  for (MemoryBlockRef table : {red, blue, green})
    if (!BlockMayHold(table, kChannelTableSize)) return 0;
  FrameScope frame;
  if (!frame.Open({picture})) return 0;
  const auto* redBytes = static_cast<const std::uint8_t*>(host::memoryBlockGetPtr(red));
  const auto* greenBytes = static_cast<const std::uint8_t*>(host::memoryBlockGetPtr(green));
  const auto* blueBytes = static_cast<const std::uint8_t*>(host::memoryBlockGetPtr(blue));
  if (!redBytes || !greenBytes || !blueBytes) return 0;  // the frame frees the destination
  const ChannelTables t = MakeChannelTables(redBytes, greenBytes, blueBytes);
  const LookUpRowKernel kernel = LookUpRow();
  frame.ForEachRow(frame.Whole(), [&](std::uint8_t* dst, std::uint8_t* const* src,
                                      std::int32_t count) { kernel(dst, src[0], count, t); });
  return frame.Finish();
}
