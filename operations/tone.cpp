// Tone curves. Every curve is a function of one channel value, so each call
// evaluates it once per possible value (256 per channel, with the exact double
// formula) and the pixel loop is three table look-ups per pixel.
#include "operations/tone.h"

#include "operations/frame.h"
#include "operations/pixel_loop.h"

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

// Destination words per source byte: blue in bits 0-7, green 8-15, red 16-23.
struct ChannelTables {
  std::uint32_t blue[256], green[256], red[256];
};

// Fills one channel's table from curve(v), v = 0..255 as a double.
template <class Curve>
void FillChannel(std::uint32_t (&table)[256], int shift, Curve curve) {
  for (int v = 0; v < 256; ++v)
    table[v] = static_cast<std::uint32_t>(curve(static_cast<double>(v))) << shift;
}

template <class Curve>
ChannelTables MakeTables(Curve red, Curve green, Curve blue) {
  ChannelTables t;
  FillChannel(t.red, 16, red);
  FillChannel(t.green, 8, green);
  FillChannel(t.blue, 0, blue);
  return t;
}

PictureRef MapThroughTables(PictureRef picture, const ChannelTables& t) {
  return MapEachPixel<PixelBlocks::None>(picture, [&t](std::uint32_t p) {
    return t.blue[p & 0xFF] | t.green[(p >> 8) & 0xFF] | t.red[(p >> 16) & 0xFF];
  });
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
  return MapThroughTables(picture, MakeTables(curve, curve, curve));
}

PictureRef ChangeContrastXKV(PictureRef picture, double x) {
  return ChangeContrastRGBXKV(picture, x, x, x);
}

PictureRef ChangeContrastRGBXKV(PictureRef picture, double xr, double xg, double xb) {
  return MapThroughTables(picture,
                          MakeTables(ContrastCurve(xr), ContrastCurve(xg), ContrastCurve(xb)));
}

PictureRef ChangeBrightnessAbsoluteXKV(PictureRef picture, double x) {
  return ChangeBrightnessAbsoluteRGBXKV(picture, x, x, x);
}

PictureRef ChangeBrightnessAbsoluteRGBXKV(PictureRef picture, double r, double g, double b) {
  return MapThroughTables(picture,
                          MakeTables(AbsoluteCurve(r), AbsoluteCurve(g), AbsoluteCurve(b)));
}

PictureRef ChangeBrightnessLinearXKV(PictureRef picture, double x) {
  return ChangeBrightnessLinearRGBXKV(picture, x, x, x);
}

PictureRef ChangeBrightnessLinearRGBXKV(PictureRef picture, double r, double g, double b) {
  return MapThroughTables(picture, MakeTables(LinearCurve(r), LinearCurve(g), LinearCurve(b)));
}
