// ChangeSaturationXKV moves each channel towards or away from the pixel's
// average; TintPictureXKV colours a weighted grey level.
#include "operations/saturation.h"

#include <cstdint>

#include "pixels/frame.h"
#include "pixels/saturation_rows.h"
#include "pixels/tint_rows.h"

using namespace xkv;

namespace {

// The six per-call doubles of a tint: channel / 255.0 of each colour.
struct Weights {
  double red, green, blue;
};
Weights ColourWeights(Color c) {
  const ColorBytes b = SplitColor(c);
  return {b.red / 255.0, b.green / 255.0, b.blue / 255.0};
}

}  // namespace

PictureRef ChangeSaturationXKV(PictureRef picture, std::int32_t amount) {
  const SaturationTable t = MakeSaturationTable(amount);
  const SaturationFactor f = SplitSaturationFactor(amount);
  const SaturationRowKernel kernel = SaturateRow();
  return NewPicturePerRow(picture, [&](std::uint8_t* dst, std::uint8_t* const* src,
                                       std::int32_t count) { kernel(dst, src[0], count, f, t); });
}

PictureRef TintPictureXKV(PictureRef source, Color greyBase, Color sepiaBase) {
  const Weights w = ColourWeights(greyBase);
  const Weights tint = ColourWeights(sepiaBase);
  const TintSettings k{w.red, w.green, w.blue, tint.red, tint.green, tint.blue};
  const TintRowKernel kernel = TintRow();
  return NewPicturePerRow(source, [&](std::uint8_t* dst, std::uint8_t* const* src,
                                      std::int32_t count) { kernel(dst, src[0], count, k); });
}
