// Tone curves. Every curve is a function of one channel value, so each call
// evaluates it once per possible value (256 per channel, with the exact double
// formula) and the pixel loop is three table look-ups per pixel.
#include "operations/tone.h"

#include "pixels/channel_tables_rows.h"
#include "pixels/frame.h"

using namespace xkv;

namespace xkv {

std::uint8_t TruncatedLowByte(double t) {
  // The range test comes first: converting a double whose integer part does
  // not fit the integer type is undefined. NaN fails both comparisons.
  if (!(t > -2147483649.0 && t < 2147483648.0)) return 0;
  return static_cast<std::uint8_t>(static_cast<std::int32_t>(t));
}

std::uint8_t ClampedByte(double t) {
  if (t > 255)
    t = 255;
  else if (t < 0)
    t = 0;
  return TruncatedLowByte(t);
}

}  // namespace xkv

namespace {

// One channel's curve at every value v = 0..255, taken as a double.
template <class Curve>
void FillChannel(std::uint8_t (&table)[kChannelTableSize], Curve curve) {
  for (int v = 0; v < kChannelTableSize; ++v) table[v] = curve(static_cast<double>(v));
}

template <class Curve>
PictureRef MapThroughCurves(PictureRef picture, Curve red, Curve green, Curve blue) {
  std::uint8_t r[kChannelTableSize], g[kChannelTableSize], b[kChannelTableSize];
  FillChannel(r, red);
  FillChannel(g, green);
  FillChannel(b, blue);
  const ChannelTables t = MakeChannelTables(r, g, b);
  const LookUpRowKernel kernel = LookUpRow();
  return NewPicturePerRow(picture, [&](std::uint8_t* dst, std::uint8_t* const* src,
                                       std::int32_t count) { kernel(dst, src[0], count, t); });
}

auto CustomCurve(double a, double b) {
  return [a, b](double v) { return ClampedByte(v * a + b); };
}

// The pivot is 127: it maps to itself whatever the parameter.
auto ContrastCurve(double p) {
  const double k = p + 1;
  return [k](double v) { return ClampedByte((v - 127) * k + 127); };
}

auto AbsoluteCurve(double p) {
  return [p](double v) { return ClampedByte(v + p); };
}

// Unclamped: beyond -255..255 the low 8 bits of the truncated value are kept.
auto LinearCurve(double p) {
  double offset, factor;
  if (p < 0) {
    offset = 0;
    factor = (p + 255) / 255;
  } else {
    offset = p;
    factor = (255 - p) / 255;
  }
  return [offset, factor](double v) { return TruncatedLowByte(v * factor + offset); };
}

}  // namespace

PictureRef ChangeCustomXKV(PictureRef picture, double a, double b) {
  const auto curve = CustomCurve(a, b);
  return MapThroughCurves(picture, curve, curve, curve);
}

PictureRef ChangeContrastXKV(PictureRef picture, double x) {
  return ChangeContrastRGBXKV(picture, x, x, x);
}

PictureRef ChangeContrastRGBXKV(PictureRef picture, double xr, double xg, double xb) {
  return MapThroughCurves(picture, ContrastCurve(xr), ContrastCurve(xg), ContrastCurve(xb));
}

PictureRef ChangeBrightnessAbsoluteXKV(PictureRef picture, double x) {
  return ChangeBrightnessAbsoluteRGBXKV(picture, x, x, x);
}

PictureRef ChangeBrightnessAbsoluteRGBXKV(PictureRef picture, double r, double g, double b) {
  return MapThroughCurves(picture, AbsoluteCurve(r), AbsoluteCurve(g), AbsoluteCurve(b));
}

PictureRef ChangeBrightnessLinearXKV(PictureRef picture, double x) {
  return ChangeBrightnessLinearRGBXKV(picture, x, x, x);
}

PictureRef ChangeBrightnessLinearRGBXKV(PictureRef picture, double r, double g, double b) {
  return MapThroughCurves(picture, LinearCurve(r), LinearCurve(g), LinearCurve(b));
}
