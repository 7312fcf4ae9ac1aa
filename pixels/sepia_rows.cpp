// The sepia family's SSE2 variant and its table of variants.
#include "pixels/sepia_rows.h"

#include <emmintrin.h>

namespace xkv {
namespace {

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
void SepiaRowSse2Steps(const SepiaSettings<std::int32_t>& k, std::uint8_t* dst,
                       const std::uint8_t* src, std::int32_t count) {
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

}  // namespace

void SepiaRowSse2(const SepiaSettings<std::int32_t>& k, std::uint8_t* dst, const std::uint8_t* src,
                  std::int32_t count) {
  if (k.wR < 0 || k.wG < 0 || k.wB < 0)
    SepiaRowSse2Steps<true>(k, dst, src, count);
  else
    SepiaRowSse2Steps<false>(k, dst, src, count);
}

const Variant<SepiaRowKernel> kSepiaRowVariants[3] = {
    {"scalar", Level::kScalar, SepiaRowScalar<std::int32_t>},
    {"sse2", Level::kSse2, SepiaRowSse2},
    {"avx2", Level::kAvx2, SepiaRowAvx2},
};

}  // namespace xkv
