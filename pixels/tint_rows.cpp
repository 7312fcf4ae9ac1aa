// The tint family's SSE2 variant and its table of variants.
#include "pixels/tint_rows.h"

#include <emmintrin.h>

namespace xkv {

// Whether some channel can pass 255. Products and sums of values that are at
// least 0 grow with their operands also when rounded, so no grey level is
// above that of white, nor any tinted channel above white's.
bool TintMayClamp(const TintSettings& k) {
  const double white = (255.0 * k.wG + 255.0 * k.wR) + 255.0 * k.wB;
  return white * k.tR > 255 || white * k.tG > 255 || white * k.tB > 255;
}

namespace {

// Four pixels a step, as two pairs of double lanes. Every grey level is
// finite and at least 0, so the minimum with 255 is the clamp (left out
// where no channel can pass 255), and the truncating conversion of 0..255 is
// exact.
template <bool kClamp>
struct TintSse2Channels {
  __m128d tR, tG, tB, limit;
  explicit TintSse2Channels(const TintSettings& k)
      : tR(_mm_set1_pd(k.tR)),
        tG(_mm_set1_pd(k.tG)),
        tB(_mm_set1_pd(k.tB)),
        limit(_mm_set1_pd(255.0)) {}
  // The two pixels' grey levels to their channels, as 32-bit lanes 0-1.
  void Tint(__m128d grey, __m128i& outB, __m128i& outG, __m128i& outR) const {
    auto channel = [&](__m128d factor) {
      const __m128d v = _mm_mul_pd(grey, factor);
      return _mm_cvttpd_epi32(kClamp ? _mm_min_pd(v, limit) : v);
    };
    outB = channel(tB);
    outG = channel(tG);
    outR = channel(tR);
  }
};

// Four pixels' channels, 32-bit lanes 0-1 of each for two pixels, as four
// finished pixel words.
inline __m128i TintPackFour(__m128i b0, __m128i g0, __m128i r0, __m128i b1, __m128i g1,
                            __m128i r1) {
  const __m128i outB = _mm_unpacklo_epi64(b0, b1), outG = _mm_unpacklo_epi64(g0, g1),
                outR = _mm_unpacklo_epi64(r0, r1);
  return _mm_or_si128(_mm_or_si128(outB, _mm_slli_epi32(outG, 8)), _mm_slli_epi32(outR, 16));
}

// The products channel value x weight made by conversion and multiplication
// in the lanes, for short rows.
template <bool kClamp>
void TintRowSse2Converted(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                          const TintSettings& k) {
  const __m128i low = _mm_set1_epi32(0xFF);
  const __m128d wR = _mm_set1_pd(k.wR), wG = _mm_set1_pd(k.wG), wB = _mm_set1_pd(k.wB);
  const TintSse2Channels<kClamp> tint(k);
  // The channels of the two pixels in the low lanes of b, g, r.
  auto pair = [&](__m128i b, __m128i g, __m128i r, __m128i& outB, __m128i& outG, __m128i& outR) {
    const __m128d grey = _mm_add_pd(
        _mm_add_pd(_mm_mul_pd(_mm_cvtepi32_pd(g), wG), _mm_mul_pd(_mm_cvtepi32_pd(r), wR)),
        _mm_mul_pd(_mm_cvtepi32_pd(b), wB));
    tint.Tint(grey, outB, outG, outR);
  };
  std::int32_t x = 0;
  for (; count - x >= 4; x += 4) {
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * x));
    const __m128i b = _mm_and_si128(p, low), g = _mm_and_si128(_mm_srli_epi32(p, 8), low),
                  r = _mm_and_si128(_mm_srli_epi32(p, 16), low);
    __m128i b0, g0, r0, b1, g1, r1;
    pair(b, g, r, b0, g0, r0);
    pair(_mm_srli_si128(b, 8), _mm_srli_si128(g, 8), _mm_srli_si128(r, 8), b1, g1, r1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * x), TintPackFour(b0, g0, r0, b1, g1, r1));
  }
  TintRowScalar(dst + 4 * x, src + 4 * x, count - x, k);
}

// The same products looked up: each channel's 256 products are made once a
// row by the same conversion and multiplication, and a pixel's three are
// loaded by its bytes, two pixels to a pair of lanes. This leaves out the
// conversions and the first multiplications, most of the lanes' work.
template <bool kClamp>
void TintRowSse2Looked(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                       const TintSettings& k) {
  alignas(16) double byGreen[256], byRed[256], byBlue[256];
  const __m128d wR = _mm_set1_pd(k.wR), wG = _mm_set1_pd(k.wG), wB = _mm_set1_pd(k.wB);
  const __m128i two = _mm_set1_epi32(2);
  __m128i values = _mm_setr_epi32(0, 1, 0, 0);
  for (int v = 0; v < 256; v += 2) {
    const __m128d d = _mm_cvtepi32_pd(values);
    _mm_store_pd(byGreen + v, _mm_mul_pd(d, wG));
    _mm_store_pd(byRed + v, _mm_mul_pd(d, wR));
    _mm_store_pd(byBlue + v, _mm_mul_pd(d, wB));
    values = _mm_add_epi32(values, two);
  }
  const TintSse2Channels<kClamp> tint(k);
  // Pixels p and p + 1 (bytes blue, green, red, fourth).
  auto pair = [&](const std::uint8_t* p, __m128i& outB, __m128i& outG, __m128i& outR) {
    const __m128d g = _mm_loadh_pd(_mm_load_sd(byGreen + p[1]), byGreen + p[5]);
    const __m128d r = _mm_loadh_pd(_mm_load_sd(byRed + p[2]), byRed + p[6]);
    const __m128d b = _mm_loadh_pd(_mm_load_sd(byBlue + p[0]), byBlue + p[4]);
    tint.Tint(_mm_add_pd(_mm_add_pd(g, r), b), outB, outG, outR);
  };
  std::int32_t x = 0;
  for (; count - x >= 4; x += 4) {
    __m128i b0, g0, r0, b1, g1, r1;
    pair(src + 4 * x, b0, g0, r0);
    pair(src + 4 * x + 8, b1, g1, r1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * x), TintPackFour(b0, g0, r0, b1, g1, r1));
  }
  TintRowScalar(dst + 4 * x, src + 4 * x, count - x, k);
}

// Rows from this long make their tables: below it, making them costs more
// than it saves.
constexpr std::int32_t kTintLookedRow = 128;

template <bool kClamp>
void TintRowSse2Steps(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                      const TintSettings& k) {
  if (count >= kTintLookedRow)
    TintRowSse2Looked<kClamp>(dst, src, count, k);
  else
    TintRowSse2Converted<kClamp>(dst, src, count, k);
}

}  // namespace

void TintRowSse2(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                 const TintSettings& k) {
  if (TintMayClamp(k))
    TintRowSse2Steps<true>(dst, src, count, k);
  else
    TintRowSse2Steps<false>(dst, src, count, k);
}

const Variant<TintRowKernel> kTintRowVariants[4] = {
    {"scalar", Level::kScalar, TintRowScalar},
    {"sse2", Level::kSse2, TintRowSse2},
    {"avx2", Level::kAvx2, TintRowAvx2},
    {"avx512", Level::kAvx512, TintRowAvx512},
};

}  // namespace xkv
