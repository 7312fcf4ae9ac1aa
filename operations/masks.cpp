// HasMaskXKV and EmbeddedMaskXKV (read and assign).
#include "operations/masks.h"

#include "pixels/byte_rows.h"
#include "pixels/pixel_loop.h"

using namespace xkv;

RBBoolean HasMaskXKV(PictureRef picture) {
  if (!picture) return false;
  PictureRef mask = host::REALGetPictureMask(picture, 0);
  if (!mask) return false;
  host::REALUnlockObject(mask);
  return true;
}

PictureRef EmbeddedMaskXKV(PictureRef picture, RBBoolean swap) {
  const std::uint8_t flip = IsTrue(swap) ? 0xFF : 0x00;  // v ^ 0xFF == 255 - v
  return NewPicturePerPixel(picture, [flip](std::uint32_t p) {
    const std::uint32_t v = (p >> 24) ^ flip;
    return PackPixel(v, v, v);
  });
}

void SetEmbeddedMaskXKV(PictureRef picture, RBBoolean swap, PictureRef value) {
  if (!value) return;
  // A picture that is not 32 bits deep is locked as a converted copy, which
  // takes the values and is dropped: the picture itself stays as it was.
  constexpr FrameOptions kInPlace{
      .lock = LockSourcePixels, .sizes = SizeRule::AtLeastFirst, .destination = false};
  FrameScope frame;
  if (!frame.Open({picture, value}, kInPlace)) return;
  const std::uint8_t flip = IsTrue(swap) ? 0xFF : 0x00;
  frame.ForEachRow(frame.Whole(),
                   [flip](std::uint8_t*, std::uint8_t* const* src, std::int32_t count) {
                     RedToFourthRow()(src[0], src[1], count, flip);
                   });
}
