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
void TintRowSse2Steps(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                      const TintSettings& k) {
  const __m128i low = _mm_set1_epi32(0xFF);
  const __m128d wR = _mm_set1_pd(k.wR), wG = _mm_set1_pd(k.wG), wB = _mm_set1_pd(k.wB);
  const __m128d tR = _mm_set1_pd(k.tR), tG = _mm_set1_pd(k.tG), tB = _mm_set1_pd(k.tB);
  const __m128d limit = _mm_set1_pd(255.0);
  // The channels of the two pixels in the low lanes of b, g, r, as 32-bit
  // lanes 0-1 of each result.
  auto pair = [&](__m128i b, __m128i g, __m128i r, __m128i& outB, __m128i& outG, __m128i& outR) {
    const __m128d grey = _mm_add_pd(
        _mm_add_pd(_mm_mul_pd(_mm_cvtepi32_pd(g), wG), _mm_mul_pd(_mm_cvtepi32_pd(r), wR)),
        _mm_mul_pd(_mm_cvtepi32_pd(b), wB));
    auto channel = [&](__m128d factor) {
      const __m128d v = _mm_mul_pd(grey, factor);
      return _mm_cvttpd_epi32(kClamp ? _mm_min_pd(v, limit) : v);
    };
    outB = channel(tB);
    outG = channel(tG);
    outR = channel(tR);
  };
  std::int32_t x = 0;
  for (; count - x >= 4; x += 4) {
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * x));
    const __m128i b = _mm_and_si128(p, low), g = _mm_and_si128(_mm_srli_epi32(p, 8), low),
                  r = _mm_and_si128(_mm_srli_epi32(p, 16), low);
    __m128i b0, g0, r0, b1, g1, r1;
    pair(b, g, r, b0, g0, r0);
    pair(_mm_srli_si128(b, 8), _mm_srli_si128(g, 8), _mm_srli_si128(r, 8), b1, g1, r1);
    const __m128i outB = _mm_unpacklo_epi64(b0, b1), outG = _mm_unpacklo_epi64(g0, g1),
                  outR = _mm_unpacklo_epi64(r0, r1);
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(dst + 4 * x),
        _mm_or_si128(_mm_or_si128(outB, _mm_slli_epi32(outG, 8)), _mm_slli_epi32(outR, 16)));
  }
  TintRowScalar(dst + 4 * x, src + 4 * x, count - x, k);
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
