// Row kernels that work on the bytes of many pixels at once, each next to
// its one-pixel-at-a-time twin, which gives the same bytes and serves the
// row tails (and the tests, which hold every fast path to its twin).
#pragma once
#include <emmintrin.h>
#include <tmmintrin.h>

#include <cstdint>

#include "pixels/cpu.h"
#include "pixels/pixel_word.h"

namespace xkv {

// ------------------------------------------------ per-channel maximum
// Each of blue, green and red is the larger of the two pixels' bytes; the
// fourth byte is 0.

inline std::uint32_t MaxChannels(std::uint32_t a, std::uint32_t b) {
  std::uint32_t out = 0;
  for (std::uint32_t bits : {0x0000FFu, 0x00FF00u, 0xFF0000u})
    out |= (a & bits) > (b & bits) ? a & bits : b & bits;
  return out;
}

inline void MaxRowScalar(std::uint8_t* dst, const std::uint8_t* a, const std::uint8_t* b,
                         std::int32_t count) {
  for (std::int32_t x = 0; x < count; ++x)
    StorePixel(dst + 4 * x, MaxChannels(LoadPixel(a + 4 * x), LoadPixel(b + 4 * x)));
}

// Four pixels at a time with the unsigned byte maximum.
inline void MaxRowSse2(std::uint8_t* dst, const std::uint8_t* a, const std::uint8_t* b,
                       std::int32_t count) {
  const __m128i colour = _mm_set1_epi32(static_cast<int>(kColorBits));
  std::int32_t x = 0;
  for (; count - x >= 8; x += 8) {
    const auto* pa = reinterpret_cast<const __m128i*>(a + 4 * x);
    const auto* pb = reinterpret_cast<const __m128i*>(b + 4 * x);
    auto* pd = reinterpret_cast<__m128i*>(dst + 4 * x);
    const __m128i m0 = _mm_max_epu8(_mm_loadu_si128(pa), _mm_loadu_si128(pb));
    const __m128i m1 = _mm_max_epu8(_mm_loadu_si128(pa + 1), _mm_loadu_si128(pb + 1));
    _mm_storeu_si128(pd, _mm_and_si128(m0, colour));
    _mm_storeu_si128(pd + 1, _mm_and_si128(m1, colour));
  }
  MaxRowScalar(dst + 4 * x, a + 4 * x, b + 4 * x, count - x);
}

// ------------------------------------------------ 4-byte pixels <-> red, green, blue
// A 4-byte pixel (blue, green, red, fourth) becomes 3 bytes red, green, blue,
// and back with a fourth byte of 0.

inline void PackRgbRowScalar(std::uint8_t* out, const std::uint8_t* in, std::int32_t count) {
  std::int32_t x = 0;
  // Four pixels as three words: each pixel byte-swapped, its top three bytes
  // (red, green, blue in memory order) spliced into the output words.
  for (; count - x >= 4; x += 4, out += 12) {
    const std::uint32_t t0 = __builtin_bswap32(LoadPixel(in + 4 * x)) >> 8;
    const std::uint32_t t1 = __builtin_bswap32(LoadPixel(in + 4 * x + 4)) >> 8;
    const std::uint32_t t2 = __builtin_bswap32(LoadPixel(in + 4 * x + 8)) >> 8;
    const std::uint32_t t3 = __builtin_bswap32(LoadPixel(in + 4 * x + 12)) >> 8;
    StorePixel(out, t0 | t1 << 24);
    StorePixel(out + 4, t1 >> 8 | t2 << 16);
    StorePixel(out + 8, t2 >> 16 | t3 << 8);
  }
  for (; x < count; ++x, out += 3) {
    out[0] = in[4 * x + 2];
    out[1] = in[4 * x + 1];
    out[2] = in[4 * x + 0];
  }
}

inline void UnpackRgbRowScalar(std::uint8_t* out, const std::uint8_t* in, std::int32_t count) {
  std::int32_t x = 0;
  for (; count - x >= 4; x += 4, in += 12) {
    const std::uint32_t w0 = LoadPixel(in), w1 = LoadPixel(in + 4), w2 = LoadPixel(in + 8);
    const std::uint32_t t[4] = {w0 & kColorBits, (w0 >> 24 | w1 << 8) & kColorBits,
                                (w1 >> 16 | w2 << 16) & kColorBits, w2 >> 8};
    for (int k = 0; k < 4; ++k) StorePixel(out + 4 * (x + k), __builtin_bswap32(t[k]) >> 8);
  }
  for (; x < count; ++x, in += 3) StorePixel(out + 4 * x, PackPixel(in[2], in[1], in[0]));
}

// Four pixels a shuffle. Each 16-byte load or store reaches 4 bytes past the
// 12 that it means, so a group is done this way only while 6 or more pixels
// remain; the rest go to the scalar twin.
__attribute__((target("ssse3"))) inline void PackRgbRowSsse3(std::uint8_t* out,
                                                             const std::uint8_t* in,
                                                             std::int32_t count) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  std::int32_t x = 0;
  for (; count - x >= 6; x += 4, out += 12) {
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(p, order));
  }
  PackRgbRowScalar(out, in + 4 * x, count - x);
}

__attribute__((target("ssse3"))) inline void UnpackRgbRowSsse3(std::uint8_t* out,
                                                               const std::uint8_t* in,
                                                               std::int32_t count) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
  std::int32_t x = 0;
  for (; count - x >= 6; x += 4, in += 12) {
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x), _mm_shuffle_epi8(p, order));
  }
  UnpackRgbRowScalar(out + 4 * x, in, count - x);
}

using ByteRowKernel = void (*)(std::uint8_t* out, const std::uint8_t* in, std::int32_t count);

// The fastest kernel this processor runs, chosen on first use.
inline ByteRowKernel PackRgbRow() {
  static const ByteRowKernel kernel = Cpu().ssse3 ? PackRgbRowSsse3 : PackRgbRowScalar;
  return kernel;
}
inline ByteRowKernel UnpackRgbRow() {
  static const ByteRowKernel kernel = Cpu().ssse3 ? UnpackRgbRowSsse3 : UnpackRgbRowScalar;
  return kernel;
}

}  // namespace xkv
