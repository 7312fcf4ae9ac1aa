// InvertXKV: a colour-inverted copy of the picture, whole or in a rectangle.
#include "operations/inversion.h"

#include "pixels/pixel_loop.h"

using namespace xkv;

namespace {

const auto kInvertRow = PerPixelKernel<1>([](std::uint32_t p) { return ~p & kColorBits; });

}  // namespace

PictureRef InvertXKV(PictureRef picture) { return NewPicturePerRow(picture, kInvertRow); }

PictureRef InvertRectXKV(PictureRef picture, std::int32_t left, std::int32_t top,
                         std::int32_t width, std::int32_t height) {
  // The far edges come from the unclipped left and top, summed in 64 bits so
  // that they never wrap: a huge width or height reaches the picture's far
  // edge (2147483647 reads as "to the edge" from any start), and a negative
  // one leaves the rectangle empty however far left or up it starts.
  auto region = [=](const FrameScope&) {
    return Region{left, top, std::int64_t{left} + width, std::int64_t{top} + height};
  };
  return NewPicturePerRow({picture}, {}, region, kInvertRow);
}
