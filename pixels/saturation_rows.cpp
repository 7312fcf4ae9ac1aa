// The saturation family's baseline variants and its table of variants.
#include "pixels/saturation_rows.h"

#include <emmintrin.h>

namespace xkv {
namespace {

// Eight pixels a step, as three vectors of one channel each in 16-bit lanes;
// the average is the channel sum times 0xAAAB, high half, halved (exact for
// every sum below 2^17). A channel's new value lies in -765..1020 before the
// pack back to bytes, which is the clamp to 0..255.
template <bool Reflect>
void SaturateRowSse2Steps(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                          const SaturationFactor& f, const SaturationTable& t) {
  const __m128i low = _mm_set1_epi32(0xFF), zero = _mm_setzero_si128();
  const __m128i third = _mm_set1_epi16(static_cast<short>(0xAAAB));
  const __m128i whole = _mm_set1_epi16(static_cast<short>(f.whole));
  const __m128i wholeLimit = _mm_set1_epi16(static_cast<short>(f.wholeLimit));
  // partScaled can exceed 32767, so the cast keeps only its bit pattern; the unsigned high
  // multiply below reads it back as 0..65535.
  const __m128i partScaled = _mm_set1_epi16(static_cast<short>(f.partScaled));
  auto channel = [&](__m128i c, __m128i avg) {
    const __m128i d = _mm_sub_epi16(c, avg);
    const __m128i size = _mm_max_epi16(d, _mm_sub_epi16(zero, d));
    // With f = 355, whole is 1 and partScaled 25701: a distance of -60 gives 60 × 1 + (60 × 25701
    // >> 16) = 60 + 23 = 83, as 60 × 355 / 255 truncates to.
    const __m128i m = _mm_add_epi16(_mm_mullo_epi16(_mm_min_epi16(size, wholeLimit), whole),
                                    _mm_mulhi_epu16(size, partScaled));
    // sign is 0 or -1 per lane, so the xor and subtraction negate m just where d is negative.
    // Dividing the magnitude first is what makes the result truncate toward zero.
    const __m128i sign = _mm_srai_epi16(d, 15);
    const __m128i q = _mm_sub_epi16(_mm_xor_si128(m, sign), sign);
    return Reflect ? _mm_sub_epi16(avg, q) : _mm_add_epi16(avg, q);
  };
  std::int32_t x = 0;
  for (; count - x >= 8; x += 8) {
    const __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * x));
    const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * x + 16));
    // The signed pack is harmless here because the mask leaves each lane in 0..255.
    const __m128i b = _mm_packs_epi32(_mm_and_si128(p0, low), _mm_and_si128(p1, low));
    const __m128i g = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(p0, 8), low),
                                      _mm_and_si128(_mm_srli_epi32(p1, 8), low));
    const __m128i r = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(p0, 16), low),
                                      _mm_and_si128(_mm_srli_epi32(p1, 16), low));
    const __m128i avg =
        _mm_srli_epi16(_mm_mulhi_epu16(_mm_add_epi16(_mm_add_epi16(b, g), r), third), 1);
    const __m128i bg = _mm_packus_epi16(channel(b, avg), channel(g, avg));
    // Red alternates with zero bytes, which become each pixel's fourth byte.
    const __m128i r0 = _mm_unpacklo_epi8(_mm_packus_epi16(channel(r, avg), zero), zero);
    // The shift brings the eight greens down beside the eight blues.
    const __m128i pairs = _mm_unpacklo_epi8(bg, _mm_srli_si128(bg, 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * x), _mm_unpacklo_epi16(pairs, r0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * x + 16), _mm_unpackhi_epi16(pairs, r0));
  }
  // At most seven pixels remain; the table gives them the same bytes as the lanes would.
  SaturateRowScalar(dst + 4 * x, src + 4 * x, count - x, t);
}

}  // namespace

void SaturateRowScalar(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                       const SaturationFactor&, const SaturationTable& t) {
  // Four arguments select the header's inline overload, so this does not call itself.
  SaturateRowScalar(dst, src, count, t);
}

void SaturateRowSse2(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                     const SaturationFactor& f, const SaturationTable& t) {
  // The sign of f is tested once per row, keeping the branch out of the pixel loop.
  if (f.reflect)
    SaturateRowSse2Steps<true>(dst, src, count, f, t);
  else
    SaturateRowSse2Steps<false>(dst, src, count, f, t);
}

// The kernel pointer type selects the five-argument SaturateRowScalar from the two overloads.
const Variant<SaturationRowKernel> kSaturateRowVariants[3] = {
    {"scalar", Level::kScalar, SaturateRowScalar},
    {"sse2", Level::kSse2, SaturateRowSse2},
    {"avx2", Level::kAvx2, SaturateRowAvx2},
};

}  // namespace xkv
