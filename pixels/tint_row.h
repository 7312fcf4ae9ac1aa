// The tint row kernel: a pixel's grey level is (G × wG + R × wR) + B × wB in
// doubles, summed in that order; each output channel is grey × its tint
// factor, 255 when above, truncated; the fourth byte becomes 0. The vector
// kernels do the same double operations in the same order, a lane a pixel,
// so every path gives the same bytes (no fused multiply-add anywhere).
#pragma once
#include <emmintrin.h>
#include <immintrin.h>

#include <cstdint>

#include "pixels/cpu.h"
#include "pixels/pixel_word.h"

namespace xkv {

struct TintSettings {
  double wR, wG, wB;  // grey weights
  double tR, tG, tB;  // tint factors
};

inline std::uint32_t TintChannel(double grey, double factor) {
  double v = grey * factor;
  if (v > 255) v = 255;
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
}

inline void TintRowScalar(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                          const TintSettings& k) {
  for (std::int32_t x = 0; x < count; ++x) {
    const std::uint32_t p = LoadPixel(src + 4 * x);
    const double b = p & 0xFF, g = (p >> 8) & 0xFF, r = (p >> 16) & 0xFF;
    const double grey = (g * k.wG + r * k.wR) + b * k.wB;
    StorePixel(dst + 4 * x, PackPixel(TintChannel(grey, k.tB), TintChannel(grey, k.tG),
                                      TintChannel(grey, k.tR)));
  }
}

// Whether some channel can pass 255. Products and sums of values that are at
// least 0 grow with their operands also when rounded, so no grey level is
// above that of white, nor any tinted channel above white's.
inline bool TintMayClamp(const TintSettings& k) {
  const double white = (255.0 * k.wG + 255.0 * k.wR) + 255.0 * k.wB;
  return white * k.tR > 255 || white * k.tG > 255 || white * k.tB > 255;
}

namespace detail {

// Four pixels a step, as two pairs of double lanes. Every grey level is
// finite and at least 0, so the minimum with 255 is the clamp (left out
// where no channel can pass 255), and the truncating conversion of 0..255 is
// exact.
template <bool kClamp>
void TintRowSse2(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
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

// Eight pixels a step, as two groups of four double lanes.
template <bool kClamp>
__attribute__((target("avx2"))) void TintRowAvx2(std::uint8_t* dst, const std::uint8_t* src,
                                                 std::int32_t count, const TintSettings& k) {
  const __m256i low = _mm256_set1_epi32(0xFF);
  const __m256d wR = _mm256_set1_pd(k.wR), wG = _mm256_set1_pd(k.wG), wB = _mm256_set1_pd(k.wB);
  const __m256d tR = _mm256_set1_pd(k.tR), tG = _mm256_set1_pd(k.tG), tB = _mm256_set1_pd(k.tB);
  const __m256d limit = _mm256_set1_pd(255.0);
  // Four pixels' channels as 32-bit lanes, to four finished pixel words.
  auto four = [&](__m128i b, __m128i g, __m128i r) __attribute__((target("avx2"))) {
    const __m256d grey = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(g), wG),
                                                     _mm256_mul_pd(_mm256_cvtepi32_pd(r), wR)),
                                       _mm256_mul_pd(_mm256_cvtepi32_pd(b), wB));
    auto channel = [&](__m256d factor) __attribute__((target("avx2"))) {
      const __m256d v = _mm256_mul_pd(grey, factor);
      return _mm256_cvttpd_epi32(kClamp ? _mm256_min_pd(v, limit) : v);
    };
    const __m128i outB = channel(tB), outG = channel(tG), outR = channel(tR);
    return _mm_or_si128(_mm_or_si128(outB, _mm_slli_epi32(outG, 8)), _mm_slli_epi32(outR, 16));
  };
  std::int32_t x = 0;
  for (; count - x >= 8; x += 8) {
    const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * x));
    const __m256i b = _mm256_and_si256(p, low), g = _mm256_and_si256(_mm256_srli_epi32(p, 8), low),
                  r = _mm256_and_si256(_mm256_srli_epi32(p, 16), low);
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(dst + 4 * x),
        four(_mm256_castsi256_si128(b), _mm256_castsi256_si128(g), _mm256_castsi256_si128(r)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * x + 16),
                     four(_mm256_extracti128_si256(b, 1), _mm256_extracti128_si256(g, 1),
                          _mm256_extracti128_si256(r, 1)));
  }
  TintRowSse2<kClamp>(dst + 4 * x, src + 4 * x, count - x, k);
}

// Eight pixels a step in eight double lanes.
template <bool kClamp>
__attribute__((target("avx512f"))) void TintRowAvx512(std::uint8_t* dst, const std::uint8_t* src,
                                                      std::int32_t count, const TintSettings& k) {
  const __m256i low = _mm256_set1_epi32(0xFF);
  const __m512d wR = _mm512_set1_pd(k.wR), wG = _mm512_set1_pd(k.wG), wB = _mm512_set1_pd(k.wB);
  const __m512d tR = _mm512_set1_pd(k.tR), tG = _mm512_set1_pd(k.tG), tB = _mm512_set1_pd(k.tB);
  const __m512d limit = _mm512_set1_pd(255.0);
  std::int32_t x = 0;
  for (; count - x >= 8; x += 8) {
    const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * x));
    const __m256i b = _mm256_and_si256(p, low), g = _mm256_and_si256(_mm256_srli_epi32(p, 8), low),
                  r = _mm256_and_si256(_mm256_srli_epi32(p, 16), low);
    const __m512d grey = _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(_mm512_cvtepi32_pd(g), wG),
                                                     _mm512_mul_pd(_mm512_cvtepi32_pd(r), wR)),
                                       _mm512_mul_pd(_mm512_cvtepi32_pd(b), wB));
    auto channel = [&](__m512d factor) __attribute__((target("avx512f"))) {
      const __m512d v = _mm512_mul_pd(grey, factor);
      return _mm512_cvttpd_epi32(kClamp ? _mm512_min_pd(v, limit) : v);
    };
    const __m256i outB = channel(tB), outG = channel(tG), outR = channel(tR);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * x),
                        _mm256_or_si256(_mm256_or_si256(outB, _mm256_slli_epi32(outG, 8)),
                                        _mm256_slli_epi32(outR, 16)));
  }
  TintRowSse2<kClamp>(dst + 4 * x, src + 4 * x, count - x, k);
}

}  // namespace detail

inline void TintRowSse2(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                        const TintSettings& k) {
  if (TintMayClamp(k))
    detail::TintRowSse2<true>(dst, src, count, k);
  else
    detail::TintRowSse2<false>(dst, src, count, k);
}

__attribute__((target("avx2"))) inline void TintRowAvx2(std::uint8_t* dst, const std::uint8_t* src,
                                                        std::int32_t count, const TintSettings& k) {
  if (TintMayClamp(k))
    detail::TintRowAvx2<true>(dst, src, count, k);
  else
    detail::TintRowAvx2<false>(dst, src, count, k);
}

__attribute__((target("avx512f"))) inline void TintRowAvx512(std::uint8_t* dst,
                                                             const std::uint8_t* src,
                                                             std::int32_t count,
                                                             const TintSettings& k) {
  if (TintMayClamp(k))
    detail::TintRowAvx512<true>(dst, src, count, k);
  else
    detail::TintRowAvx512<false>(dst, src, count, k);
}

using TintRowKernel = void (*)(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                               const TintSettings& k);

// The fastest kernel this processor runs, chosen on first use.
inline TintRowKernel TintRow() {
  static const TintRowKernel kernel = Cpu().avx512 ? TintRowAvx512
                                      : Cpu().avx2 ? TintRowAvx2
                                                   : TintRowSse2;
  return kernel;
}

}  // namespace xkv
