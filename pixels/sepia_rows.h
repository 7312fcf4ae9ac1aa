// Sepia row kernels: the grey level of a pixel is the weighted sum of its
// red, green and blue in units of 1/1024, truncated toward zero, and each
// output channel is that level plus the channel's offset, clamped to 0..255.
// The vector kernels sit beside their one-pixel-at-a-time twin, which gives
// the same bytes and serves the row tails.
#pragma once
#include <emmintrin.h>
#include <immintrin.h>

#include <cstdint>
#include <initializer_list>

#include "pixels/cpu.h"
#include "pixels/pixel_word.h"

namespace xkv {

template <class Int>
struct SepiaSettings {
  Int wR, wG, wB;
  Int offsetR, offsetG, offsetB;
};

template <class Int>
inline std::uint32_t SepiaClamp255(Int v) {
  return static_cast<std::uint32_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// One row with sums of type Int, which the caller picks so that nothing can
// overflow.
template <class Int>
void SepiaRowScalar(const SepiaSettings<Int>& k, std::uint8_t* dst, const std::uint8_t* src,
                    std::int32_t count) {
  for (std::int32_t x = 0; x < count; ++x) {
    const std::uint32_t p = LoadPixel(src + 4 * x);
    const Int b = static_cast<Int>(p & 0xFF), g = static_cast<Int>((p >> 8) & 0xFF),
              r = static_cast<Int>((p >> 16) & 0xFF);
    const Int grey = (r * k.wR + g * k.wG + b * k.wB) / 1024;
    StorePixel(dst + 4 * x,
               PackPixel(SepiaClamp255<Int>(grey + k.offsetB), SepiaClamp255<Int>(grey + k.offsetG),
                         SepiaClamp255<Int>(grey + k.offsetR)));
  }
}

// Whether the 16-bit kernels below take these weights: each must fit a
// signed 16-bit lane.
inline bool SepiaFitsSse2(const SepiaSettings<std::int32_t>& k) {
  for (std::int32_t w : {k.wR, k.wG, k.wB})
    if (w < INT16_MIN || w > INT16_MAX) return false;
  return true;
}

namespace detail {

// An offset as a 16-bit lane. The grey level of 16-bit weights lies within
// +-3 * 255 * 2^15 / 1024 < 2^15, so an offset beyond +-2^15 clamps to the
// same byte as the lane's end does, and the saturating add keeps that true.
inline std::int16_t SepiaOffset16(std::int32_t v) {
  return static_cast<std::int16_t>(v > INT16_MAX ? INT16_MAX : v < INT16_MIN ? INT16_MIN : v);
}

// The grey levels of four pixels, as four 32-bit lanes. The words of a
// pixel are blue | green << 8 and red | fourth << 8: pmaddwd of the even
// bytes by (wB, wR) and of the odd ones by (wG, 0) gives each pixel's sum in
// its own lane. With no negative weight the sum is never negative and the
// division by 1024 is a shift; otherwise a negative sum is raised by 1023
// first, so that the quotient is truncated toward zero.
template <bool kNegative>
inline __m128i SepiaGrey4(__m128i pixels, __m128i evenWeights, __m128i oddWeights) {
  const __m128i even = _mm_and_si128(pixels, _mm_set1_epi16(0x00FF));
  const __m128i odd = _mm_srli_epi16(pixels, 8);
  __m128i s = _mm_add_epi32(_mm_madd_epi16(even, evenWeights), _mm_madd_epi16(odd, oddWeights));
  if (kNegative) s = _mm_add_epi32(s, _mm_and_si128(_mm_srai_epi32(s, 31), _mm_set1_epi32(1023)));
  return _mm_srai_epi32(s, 10);
}

// Each pixel's grey level (within +-2^15, so one word holds it exactly) in
// both words of its lane. A level that is never negative has a high word of
// 0; otherwise that word is cleared first.
template <bool kNegative>
inline __m128i SepiaGreyPairs(__m128i grey) {
  if (kNegative) grey = _mm_and_si128(grey, _mm_set1_epi32(0xFFFF));
  return _mm_or_si128(grey, _mm_slli_epi32(grey, 16));
}

template <bool kNegative>
void SepiaRowSse2(const SepiaSettings<std::int32_t>& k, std::uint8_t* dst, const std::uint8_t* src,
                  std::int32_t count) {
  const auto wR = static_cast<std::int16_t>(k.wR), wG = static_cast<std::int16_t>(k.wG),
             wB = static_cast<std::int16_t>(k.wB);
  const __m128i evenWeights = _mm_setr_epi16(wB, wR, wB, wR, wB, wR, wB, wR);
  const __m128i oddWeights = _mm_setr_epi16(wG, 0, wG, 0, wG, 0, wG, 0);
  const std::int16_t oB = SepiaOffset16(k.offsetB), oG = SepiaOffset16(k.offsetG),
                     oR = SepiaOffset16(k.offsetR);
  const __m128i blueGreen = _mm_setr_epi16(oB, oG, oB, oG, oB, oG, oB, oG);
  // The fourth byte's offset takes every grey level below 0, to a byte of 0.
  const __m128i redFourth =
      _mm_setr_epi16(oR, INT16_MIN, oR, INT16_MIN, oR, INT16_MIN, oR, INT16_MIN);
  std::int32_t x = 0;
  for (; count - x >= 8; x += 8) {
    const auto* in = reinterpret_cast<const __m128i*>(src + 4 * x);
    auto* out = reinterpret_cast<__m128i*>(dst + 4 * x);
    const __m128i lo = SepiaGreyPairs<kNegative>(
        SepiaGrey4<kNegative>(_mm_loadu_si128(in), evenWeights, oddWeights));
    const __m128i hi = SepiaGreyPairs<kNegative>(
        SepiaGrey4<kNegative>(_mm_loadu_si128(in + 1), evenWeights, oddWeights));
    // Offsets added and clamped: blue, green of each pixel, then red, 0.
    const __m128i bg =
        _mm_packus_epi16(_mm_adds_epi16(lo, blueGreen), _mm_adds_epi16(hi, blueGreen));
    const __m128i r0 =
        _mm_packus_epi16(_mm_adds_epi16(lo, redFourth), _mm_adds_epi16(hi, redFourth));
    _mm_storeu_si128(out, _mm_unpacklo_epi16(bg, r0));
    _mm_storeu_si128(out + 1, _mm_unpackhi_epi16(bg, r0));
  }
  SepiaRowScalar(k, dst + 4 * x, src + 4 * x, count - x);
}

// The same steps on sixteen pixels, each 128-bit half as the SSE2 kernel
// (pmaddwd, the shifts, packs and unpacks all stay within their half).
template <bool kNegative>
__attribute__((target("avx2"))) void SepiaRowAvx2(const SepiaSettings<std::int32_t>& k,
                                                  std::uint8_t* dst, const std::uint8_t* src,
                                                  std::int32_t count) {
  const auto wR = static_cast<std::int16_t>(k.wR), wG = static_cast<std::int16_t>(k.wG),
             wB = static_cast<std::int16_t>(k.wB);
  const __m256i evenWeights = _mm256_set1_epi32(
      static_cast<std::uint16_t>(wB) | static_cast<std::uint32_t>(std::uint16_t(wR)) << 16);
  const __m256i oddWeights = _mm256_set1_epi32(static_cast<std::uint16_t>(wG));
  const std::int16_t oB = SepiaOffset16(k.offsetB), oG = SepiaOffset16(k.offsetG),
                     oR = SepiaOffset16(k.offsetR);
  const __m256i blueGreen = _mm256_set1_epi32(static_cast<std::uint16_t>(oB) |
                                              static_cast<std::uint32_t>(std::uint16_t(oG)) << 16);
  const __m256i redFourth = _mm256_set1_epi32(static_cast<std::uint16_t>(oR) | 0x80000000u);
  const __m256i lowBytes = _mm256_set1_epi16(0x00FF), lowWords = _mm256_set1_epi32(0xFFFF);
  auto grey = [&](__m256i pixels) __attribute__((target("avx2"))) {
    const __m256i even = _mm256_and_si256(pixels, lowBytes);
    const __m256i odd = _mm256_srli_epi16(pixels, 8);
    __m256i s =
        _mm256_add_epi32(_mm256_madd_epi16(even, evenWeights), _mm256_madd_epi16(odd, oddWeights));
    if (kNegative)
      s = _mm256_add_epi32(s, _mm256_and_si256(_mm256_srai_epi32(s, 31), _mm256_set1_epi32(1023)));
    __m256i g = _mm256_srai_epi32(s, 10);
    if (kNegative) g = _mm256_and_si256(g, lowWords);
    return _mm256_or_si256(g, _mm256_slli_epi32(g, 16));
  };
  std::int32_t x = 0;
  for (; count - x >= 16; x += 16) {
    const auto* in = reinterpret_cast<const __m256i*>(src + 4 * x);
    auto* out = reinterpret_cast<__m256i*>(dst + 4 * x);
    const __m256i lo = grey(_mm256_loadu_si256(in)), hi = grey(_mm256_loadu_si256(in + 1));
    const __m256i bg =
        _mm256_packus_epi16(_mm256_adds_epi16(lo, blueGreen), _mm256_adds_epi16(hi, blueGreen));
    const __m256i r0 =
        _mm256_packus_epi16(_mm256_adds_epi16(lo, redFourth), _mm256_adds_epi16(hi, redFourth));
    _mm256_storeu_si256(out, _mm256_unpacklo_epi16(bg, r0));
    _mm256_storeu_si256(out + 1, _mm256_unpackhi_epi16(bg, r0));
  }
  SepiaRowSse2<kNegative>(k, dst + 4 * x, src + 4 * x, count - x);
}

}  // namespace detail

// Eight pixels at a time for weights that SepiaFitsSse2 takes: the products
// by pmaddwd, the offsets added and clamped in saturating 16-bit lanes.
inline void SepiaRowSse2(const SepiaSettings<std::int32_t>& k, std::uint8_t* dst,
                         const std::uint8_t* src, std::int32_t count) {
  if (k.wR < 0 || k.wG < 0 || k.wB < 0)
    detail::SepiaRowSse2<true>(k, dst, src, count);
  else
    detail::SepiaRowSse2<false>(k, dst, src, count);
}

__attribute__((target("avx2"))) inline void SepiaRowAvx2(const SepiaSettings<std::int32_t>& k,
                                                         std::uint8_t* dst, const std::uint8_t* src,
                                                         std::int32_t count) {
  if (k.wR < 0 || k.wG < 0 || k.wB < 0)
    detail::SepiaRowAvx2<true>(k, dst, src, count);
  else
    detail::SepiaRowAvx2<false>(k, dst, src, count);
}

using SepiaRowKernel = void (*)(const SepiaSettings<std::int32_t>& k, std::uint8_t* dst,
                                const std::uint8_t* src, std::int32_t count);

// The fastest kernel this processor runs for weights that SepiaFitsSse2
// takes, chosen on first use.
inline SepiaRowKernel SepiaRow() {
  static const SepiaRowKernel kernel = Cpu().avx2 ? SepiaRowAvx2 : SepiaRowSse2;
  return kernel;
}

}  // namespace xkv
