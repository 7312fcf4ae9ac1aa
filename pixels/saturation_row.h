// The saturation row kernel: each channel c of a pixel becomes
// avg + ((c - avg) × f) / 255 (truncated toward zero, then clamped to 0..255),
// avg being the pixel's (R + G + B) / 3; the fourth byte becomes 0. The scalar
// twin looks the quotient up in a table; the vector kernels compute it in
// 16-bit lanes and give the same bytes.
#pragma once
#include <emmintrin.h>
#include <immintrin.h>

#include <cstdint>

#include "pixels/cpu.h"
#include "pixels/pixel_word.h"

namespace xkv {

// A channel's distance from its pixel's average lies in -255..255.
constexpr int kMaxSaturationDistance = 255;

// ((c - avg) * f) / 255 for every distance c - avg, truncated toward zero.
// Worked in 64 bits, so an Amount whose f or products leave 32 bits still gets
// the exact quotient; it is then limited to -256..256, which changes no
// result because avg + quotient is clamped to 0..255 and avg lies in 0..255.
struct SaturationTable {
  std::int32_t shift[2 * kMaxSaturationDistance + 1];
  std::int32_t operator[](std::int32_t distance) const {
    return shift[distance + kMaxSaturationDistance];
  }
};

inline SaturationTable MakeSaturationTable(std::int32_t amount) {
  const std::int64_t f = std::int64_t{amount} + 255;
  SaturationTable t;
  for (int d = -kMaxSaturationDistance; d <= kMaxSaturationDistance; ++d) {
    std::int64_t q = d * f / 255;
    if (q > 256) q = 256;
    if (q < -256) q = -256;
    t.shift[d + kMaxSaturationDistance] = static_cast<std::int32_t>(q);
  }
  return t;
}

inline std::uint32_t ClampChannel(std::int32_t n) {
  return static_cast<std::uint32_t>(n < 0 ? 0 : n > 255 ? 255 : n);
}

inline void SaturateRowScalar(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                              const SaturationTable& t) {
  for (std::int32_t x = 0; x < count; ++x) {
    const std::uint32_t p = LoadPixel(src + 4 * x);
    const std::int32_t b = p & 0xFF, g = (p >> 8) & 0xFF, r = (p >> 16) & 0xFF;
    const std::int32_t avg = (r + g + b) / 3;
    StorePixel(dst + 4 * x,
               PackPixel(ClampChannel(avg + t[b - avg]), ClampChannel(avg + t[g - avg]),
                         ClampChannel(avg + t[r - avg])));
  }
}

// The factor for 16-bit lanes: |f| = 255 × whole + part (part < 255), so
// |d × f| / 255 = |d| × whole + (|d| × part) / 255 for a distance d.
// (|d| × part) / 255 is the high half of |d| × partScaled, partScaled being
// part × 2^16 / 255 rounded up: that overshoots by less than 255 / 2^16, less
// than the 1 / 255 that any inexact quotient lies below the next integer.
// |d| × whole is worked with |d| at most wholeLimit, the fewest distances
// whose product reaches 256: a larger product moves the channel past the
// clamp either way, and the sum stays below 2^15. An |f| of 255 × 256 or more
// moves every nonzero distance past the clamp, so it is taken as 255 × 256.
struct SaturationFactor {
  std::uint16_t whole, wholeLimit, partScaled;
  bool reflect;  // f < 0: channels move to the other side of the average
};

inline SaturationFactor SplitSaturationFactor(std::int32_t amount) {
  const std::int64_t f = std::int64_t{amount} + 255;
  std::int64_t magnitude = f < 0 ? -f : f;
  if (magnitude > 255 * 256) magnitude = 255 * 256;
  const auto whole = static_cast<std::uint16_t>(magnitude / 255);
  const std::int64_t part = magnitude % 255;
  return {whole, static_cast<std::uint16_t>(whole == 0 ? 255 : (256 + whole - 1) / whole),
          static_cast<std::uint16_t>((part * 65536 + 254) / 255), f < 0};
}

// Eight pixels a step, as three vectors of one channel each in 16-bit lanes;
// the average is the channel sum times 0xAAAB, high half, halved (exact for
// every sum below 2^17). A channel's new value lies in -765..1020 before the
// pack back to bytes, which is the clamp to 0..255.
template <bool Reflect>
inline void SaturateRowSse2Steps(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                                 const SaturationFactor& f, const SaturationTable& t) {
  const __m128i low = _mm_set1_epi32(0xFF), zero = _mm_setzero_si128();
  const __m128i third = _mm_set1_epi16(static_cast<short>(0xAAAB));
  const __m128i whole = _mm_set1_epi16(static_cast<short>(f.whole));
  const __m128i wholeLimit = _mm_set1_epi16(static_cast<short>(f.wholeLimit));
  const __m128i partScaled = _mm_set1_epi16(static_cast<short>(f.partScaled));
  auto channel = [&](__m128i c, __m128i avg) {
    const __m128i d = _mm_sub_epi16(c, avg);
    const __m128i size = _mm_max_epi16(d, _mm_sub_epi16(zero, d));
    const __m128i m = _mm_add_epi16(_mm_mullo_epi16(_mm_min_epi16(size, wholeLimit), whole),
                                    _mm_mulhi_epu16(size, partScaled));
    const __m128i sign = _mm_srai_epi16(d, 15);
    const __m128i q = _mm_sub_epi16(_mm_xor_si128(m, sign), sign);
    return Reflect ? _mm_sub_epi16(avg, q) : _mm_add_epi16(avg, q);
  };
  std::int32_t x = 0;
  for (; count - x >= 8; x += 8) {
    const __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * x));
    const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * x + 16));
    const __m128i b = _mm_packs_epi32(_mm_and_si128(p0, low), _mm_and_si128(p1, low));
    const __m128i g = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(p0, 8), low),
                                      _mm_and_si128(_mm_srli_epi32(p1, 8), low));
    const __m128i r = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(p0, 16), low),
                                      _mm_and_si128(_mm_srli_epi32(p1, 16), low));
    const __m128i avg =
        _mm_srli_epi16(_mm_mulhi_epu16(_mm_add_epi16(_mm_add_epi16(b, g), r), third), 1);
    const __m128i bg = _mm_packus_epi16(channel(b, avg), channel(g, avg));
    const __m128i r0 = _mm_unpacklo_epi8(_mm_packus_epi16(channel(r, avg), zero), zero);
    const __m128i pairs = _mm_unpacklo_epi8(bg, _mm_srli_si128(bg, 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * x), _mm_unpacklo_epi16(pairs, r0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * x + 16), _mm_unpackhi_epi16(pairs, r0));
  }
  SaturateRowScalar(dst + 4 * x, src + 4 * x, count - x, t);
}

inline void SaturateRowSse2(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                            const SaturationFactor& f, const SaturationTable& t) {
  if (f.reflect)
    SaturateRowSse2Steps<true>(dst, src, count, f, t);
  else
    SaturateRowSse2Steps<false>(dst, src, count, f, t);
}

// The same steps on sixteen pixels, each 128-bit half as the SSE2 kernel
// (every shuffle, unpack and pack here stays within its half), with a byte
// shuffle to split the channels and the sign instructions.
template <bool Reflect>
__attribute__((target("avx2"))) inline void SaturateRowAvx2Steps(std::uint8_t* dst,
                                                                 const std::uint8_t* src,
                                                                 std::int32_t count,
                                                                 const SaturationFactor& f,
                                                                 const SaturationTable& t) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i split = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, -1, -1, -1, -1, 0,
                                         4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, -1, -1, -1, -1);
  const __m256i third = _mm256_set1_epi16(static_cast<short>(0xAAAB));
  const __m256i whole = _mm256_set1_epi16(static_cast<short>(f.whole));
  const __m256i wholeLimit = _mm256_set1_epi16(static_cast<short>(f.wholeLimit));
  const __m256i partScaled = _mm256_set1_epi16(static_cast<short>(f.partScaled));
  auto channel = [&](__m256i c, __m256i avg) __attribute__((target("avx2"))) {
    const __m256i d = _mm256_sub_epi16(c, avg);
    const __m256i size = _mm256_abs_epi16(d);
    const __m256i m =
        _mm256_add_epi16(_mm256_mullo_epi16(_mm256_min_epi16(size, wholeLimit), whole),
                         _mm256_mulhi_epu16(size, partScaled));
    const __m256i q = _mm256_sign_epi16(m, d);
    return Reflect ? _mm256_sub_epi16(avg, q) : _mm256_add_epi16(avg, q);
  };
  std::int32_t x = 0;
  for (; count - x >= 16; x += 16) {
    const __m256i s0 = _mm256_shuffle_epi8(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * x)), split);
    const __m256i s1 = _mm256_shuffle_epi8(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * x + 32)), split);
    const __m256i bg8 = _mm256_unpacklo_epi32(s0, s1), r8 = _mm256_unpackhi_epi32(s0, s1);
    const __m256i b = _mm256_unpacklo_epi8(bg8, zero), g = _mm256_unpackhi_epi8(bg8, zero);
    const __m256i r = _mm256_unpacklo_epi8(r8, zero);
    const __m256i avg = _mm256_srli_epi16(
        _mm256_mulhi_epu16(_mm256_add_epi16(_mm256_add_epi16(b, g), r), third), 1);
    const __m256i bg = _mm256_packus_epi16(channel(b, avg), channel(g, avg));
    const __m256i r0 = _mm256_unpacklo_epi8(_mm256_packus_epi16(channel(r, avg), zero), zero);
    const __m256i pairs = _mm256_unpacklo_epi8(bg, _mm256_srli_si256(bg, 8));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * x), _mm256_unpacklo_epi16(pairs, r0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * x + 32),
                        _mm256_unpackhi_epi16(pairs, r0));
  }
  SaturateRowSse2(dst + 4 * x, src + 4 * x, count - x, f, t);
}

__attribute__((target("avx2"))) inline void SaturateRowAvx2(std::uint8_t* dst,
                                                            const std::uint8_t* src,
                                                            std::int32_t count,
                                                            const SaturationFactor& f,
                                                            const SaturationTable& t) {
  if (f.reflect)
    SaturateRowAvx2Steps<true>(dst, src, count, f, t);
  else
    SaturateRowAvx2Steps<false>(dst, src, count, f, t);
}

using SaturationRowKernel = void (*)(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                                     const SaturationFactor& f, const SaturationTable& t);

// The fastest kernel this processor runs, chosen on first use.
inline SaturationRowKernel SaturateRow() {
  static const SaturationRowKernel kernel = Cpu().avx2 ? SaturateRowAvx2 : SaturateRowSse2;
  return kernel;
}

}  // namespace xkv
