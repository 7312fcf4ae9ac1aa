// ChangeSaturationXKV moves each channel towards or away from the pixel's
// average; TintPictureXKV colours a weighted grey level.
#include "operations/saturation.h"

#include <emmintrin.h>

#include <cstdint>

#include "operations/frame.h"
#include "operations/pixel_loop.h"
#include "pixels/saturation_row.h"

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
  return MapPicture(picture, [&](std::uint8_t* dst, std::uint8_t* const* src, std::int32_t count) {
    kernel(dst, src[0], count, f, t);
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
  // v = grey × factor, 255 when above, truncated: two pixels at a time with the
  // same double products (min with 255 is the clamp, since every v is finite
  // and at least 0; truncation of 0..255 is exact).
  const __m128d limit = _mm_set1_pd(255.0);
  const __m128d tr = _mm_set1_pd(tint.red), tg = _mm_set1_pd(tint.green),
                tb = _mm_set1_pd(tint.blue);
  auto greyOf = [&products](std::uint32_t p) {
    return (products.green[(p >> 8) & 0xFF] + products.red[(p >> 16) & 0xFF]) +
           products.blue[p & 0xFF];
  };
  auto channel = [&limit](__m128d grey, __m128d factor) {
    return _mm_cvttpd_epi32(_mm_min_pd(_mm_mul_pd(grey, factor), limit));
  };
  return MapPicture(source, [&](std::uint8_t* dst, std::uint8_t* const* src, std::int32_t count) {
    const std::uint8_t* s = src[0];
    for (std::int32_t x = 0; x < count; x += 2) {
      const bool pair = x + 1 < count;
      const double g0 = greyOf(LoadPixel(s + 4 * x));
      const double g1 = pair ? greyOf(LoadPixel(s + 4 * (x + 1))) : 0.0;
      const __m128d grey = _mm_set_pd(g1, g0);
      // Each lane's channel in bits 0-7 of its 32-bit result.
      const __m128i r = channel(grey, tr), g = channel(grey, tg), b = channel(grey, tb);
      const __m128i packed =
          _mm_or_si128(_mm_or_si128(b, _mm_slli_epi32(g, 8)), _mm_slli_epi32(r, 16));
      StorePixel(dst + 4 * x, static_cast<std::uint32_t>(_mm_cvtsi128_si32(packed)));
      if (pair)
        StorePixel(dst + 4 * (x + 1),
                   static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(packed, 4))));
    }
  });
}
