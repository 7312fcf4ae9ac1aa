// ChangeSaturationXKV moves each channel towards or away from the pixel's
// average; TintPictureXKV colours a weighted grey level.
#include "operations/saturation.h"

#include <cstdint>

#include "operations/frame.h"

using namespace xkv;

namespace {

// A channel's distance from its pixel's average lies in -255..255.
constexpr int kMaxDistance = 255;

// ((c - avg) * f) / 255 for every distance c - avg, truncated toward zero.
// Worked in 64 bits, so an Amount whose f or products leave 32 bits still gets
// the exact quotient; it is then limited to -256..256, which changes no
// result because avg + quotient is clamped to 0..255 and avg lies in 0..255.
struct SaturationTable {
  std::int32_t shift[2 * kMaxDistance + 1];
  std::int32_t operator[](std::int32_t distance) const { return shift[distance + kMaxDistance]; }
};

SaturationTable MakeSaturationTable(std::int32_t amount) {
  const std::int64_t f = std::int64_t{amount} + 255;
  SaturationTable t;
  for (int d = -kMaxDistance; d <= kMaxDistance; ++d) {
    std::int64_t q = d * f / 255;
    if (q > 256) q = 256;
    if (q < -256) q = -256;
    t.shift[d + kMaxDistance] = static_cast<std::int32_t>(q);
  }
  return t;
}

inline std::uint32_t Clamp255(std::int32_t n) {
  return static_cast<std::uint32_t>(n < 0 ? 0 : n > 255 ? 255 : n);
}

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
  return MapPicture(
      picture, [&t](std::uint8_t* dst, std::uint8_t* const* src, std::int32_t x0, std::int32_t x1) {
        const std::uint8_t* s = src[0];
        for (std::int32_t x = x0; x < x1; ++x) {
          const std::uint32_t p = LoadPixel(s + 4 * x);
          const std::int32_t b = p & 0xFF, g = (p >> 8) & 0xFF, r = (p >> 16) & 0xFF;
          const std::int32_t avg = (r + g + b) / 3;
          StorePixel(dst + 4 * x, PackPixel(Clamp255(avg + t[b - avg]), Clamp255(avg + t[g - avg]),
                                            Clamp255(avg + t[r - avg])));
        }
      });
}

PictureRef TintPictureXKV(PictureRef source, Color greyBase, Color sepiaBase) {
  const Weights w = ColourWeights(greyBase);
  const Weights tint = ColourWeights(sepiaBase);
  // Each product of a channel value and its weight, as the double the pixel
  // loop would compute; the loop then only adds them in the fixed order.
  struct Products {
    double red[256], green[256], blue[256];
  } products;
  for (int v = 0; v < 256; ++v) {
    products.red[v] = v * w.red;
    products.green[v] = v * w.green;
    products.blue[v] = v * w.blue;
  }
  auto tinted = [](double grey, double factor) {
    double v = grey * factor;
    if (v > 255) v = 255;
    // Every term is 0 or more and finite, so v lies in 0..255 here.
    return static_cast<std::uint32_t>(v);
  };
  return MapPicture(
      source, [&](std::uint8_t* dst, std::uint8_t* const* src, std::int32_t x0, std::int32_t x1) {
        const std::uint8_t* s = src[0];
        for (std::int32_t x = x0; x < x1; ++x) {
          const std::uint32_t p = LoadPixel(s + 4 * x);
          const double grey = (products.green[(p >> 8) & 0xFF] + products.red[(p >> 16) & 0xFF]) +
                              products.blue[p & 0xFF];
          StorePixel(dst + 4 * x, PackPixel(tinted(grey, tint.blue), tinted(grey, tint.green),
                                            tinted(grey, tint.red)));
        }
      });
}
