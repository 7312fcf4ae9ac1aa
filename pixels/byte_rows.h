// Row kernels that work on the bytes of many pixels at once, each next to
// its one-pixel-at-a-time twin, which gives the same bytes and serves the
// row tails (and the tests, which hold every fast path to its twin).
#pragma once
#include <emmintrin.h>
#include <tmmintrin.h>

#include <cstdint>
#include <initializer_list>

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
    StorePixel(dst + 4 * std::size_t(x),
               MaxChannels(LoadPixel(a + 4 * std::size_t(x)), LoadPixel(b + 4 * std::size_t(x))));
}

// Four pixels at a time with the unsigned byte maximum.
inline void MaxRowSse2(std::uint8_t* dst, const std::uint8_t* a, const std::uint8_t* b,
                       std::int32_t count) {
  const __m128i colour = _mm_set1_epi32(static_cast<int>(kColorBits));
  std::int32_t x = 0;
  for (; count - x >= 8; x += 8) {
    const auto* pa = reinterpret_cast<const __m128i*>(a + 4 * std::size_t(x));
    const auto* pb = reinterpret_cast<const __m128i*>(b + 4 * std::size_t(x));
    auto* pd = reinterpret_cast<__m128i*>(dst + 4 * std::size_t(x));
    const __m128i m0 = _mm_max_epu8(_mm_loadu_si128(pa), _mm_loadu_si128(pb));
    const __m128i m1 = _mm_max_epu8(_mm_loadu_si128(pa + 1), _mm_loadu_si128(pb + 1));
    _mm_storeu_si128(pd, _mm_and_si128(m0, colour));
    _mm_storeu_si128(pd + 1, _mm_and_si128(m1, colour));
  }
  MaxRowScalar(dst + 4 * std::size_t(x), a + 4 * std::size_t(x), b + 4 * std::size_t(x), count - x);
}

// ------------------------------------------------ bits taken from several pictures
// Each output word is (a & masks.a) | (b & masks.b), or with a third row
// (c & masks.c) as well: a channel from one picture and the rest from another,
// or three pictures' channels in one.

struct WordMasks {
  std::uint32_t a, b, c;
};

inline void SelectRowScalar(std::uint8_t* dst, const std::uint8_t* a, const std::uint8_t* b,
                            std::int32_t count, WordMasks m) {
  for (std::int32_t x = 0; x < count; ++x)
    StorePixel(dst + 4 * std::size_t(x), (LoadPixel(a + 4 * std::size_t(x)) & m.a) |
                                             (LoadPixel(b + 4 * std::size_t(x)) & m.b));
}

inline void SelectRowScalar(std::uint8_t* dst, const std::uint8_t* a, const std::uint8_t* b,
                            const std::uint8_t* c, std::int32_t count, WordMasks m) {
  for (std::int32_t x = 0; x < count; ++x)
    StorePixel(dst + 4 * std::size_t(x), (LoadPixel(a + 4 * std::size_t(x)) & m.a) |
                                             (LoadPixel(b + 4 * std::size_t(x)) & m.b) |
                                             (LoadPixel(c + 4 * std::size_t(x)) & m.c));
}

namespace detail {
inline __m128i Load(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void Store(std::uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
inline __m128i Select(__m128i a, __m128i b, __m128i ma, __m128i mb) {
  return _mm_or_si128(_mm_and_si128(a, ma), _mm_and_si128(b, mb));
}
}  // namespace detail

// Eight pixels a step, in two vectors.
inline void SelectRowSse2(std::uint8_t* dst, const std::uint8_t* a, const std::uint8_t* b,
                          std::int32_t count, WordMasks m) {
  using namespace detail;
  const __m128i ma = _mm_set1_epi32(static_cast<int>(m.a));
  const __m128i mb = _mm_set1_epi32(static_cast<int>(m.b));
  std::int32_t x = 0;
  for (; count - x >= 8; x += 8) {
    const std::size_t i = 4 * std::size_t(x);
    Store(dst + i, Select(Load(a + i), Load(b + i), ma, mb));
    Store(dst + i + 16, Select(Load(a + i + 16), Load(b + i + 16), ma, mb));
  }
  SelectRowScalar(dst + 4 * std::size_t(x), a + 4 * std::size_t(x), b + 4 * std::size_t(x),
                  count - x, m);
}

inline void SelectRowSse2(std::uint8_t* dst, const std::uint8_t* a, const std::uint8_t* b,
                          const std::uint8_t* c, std::int32_t count, WordMasks m) {
  using namespace detail;
  const __m128i ma = _mm_set1_epi32(static_cast<int>(m.a));
  const __m128i mb = _mm_set1_epi32(static_cast<int>(m.b));
  const __m128i mc = _mm_set1_epi32(static_cast<int>(m.c));
  std::int32_t x = 0;
  for (; count - x >= 8; x += 8) {
    const std::size_t i = 4 * std::size_t(x);
    Store(dst + i,
          _mm_or_si128(Select(Load(a + i), Load(b + i), ma, mb), _mm_and_si128(Load(c + i), mc)));
    Store(dst + i + 16, _mm_or_si128(Select(Load(a + i + 16), Load(b + i + 16), ma, mb),
                                     _mm_and_si128(Load(c + i + 16), mc)));
  }
  SelectRowScalar(dst + 4 * std::size_t(x), a + 4 * std::size_t(x), b + 4 * std::size_t(x),
                  c + 4 * std::size_t(x), count - x, m);
}

// ------------------------------------------------ the fourth byte from another picture
// Each target pixel's fourth byte becomes the value pixel's red byte XOR
// flip; its other bytes stay. Target and value may be the same row.

inline void RedToFourthRowScalar(std::uint8_t* target, const std::uint8_t* value,
                                 std::int32_t count, std::uint8_t flip) {
  for (std::int32_t x = 0; x < count; ++x)
    target[4 * std::size_t(x) + 3] = value[4 * std::size_t(x) + 2] ^ flip;
}

// Four pixels a vector: each word rewritten whole, with its first three
// bytes as they were (a pixel depends only on its own bytes, so a target
// that is the value row comes out the same).
inline void RedToFourthRowSse2(std::uint8_t* target, const std::uint8_t* value, std::int32_t count,
                               std::uint8_t flip) {
  using namespace detail;
  const __m128i keep = _mm_set1_epi32(static_cast<int>(kColorBits));
  const __m128i flipped = _mm_set1_epi32(static_cast<int>(std::uint32_t{flip} << 24));
  const auto step = [&](std::size_t i) {
    const __m128i fourth =
        _mm_xor_si128(_mm_slli_epi32(_mm_srli_epi32(Load(value + i), 16), 24), flipped);
    Store(target + i, _mm_or_si128(_mm_and_si128(Load(target + i), keep), fourth));
  };
  std::int32_t x = 0;
  for (; count - x >= 8; x += 8) {
    step(4 * std::size_t(x));
    step(4 * std::size_t(x) + 16);
  }
  RedToFourthRowScalar(target + 4 * std::size_t(x), value + 4 * std::size_t(x), count - x, flip);
}

// ------------------------------------------------ 4-byte pixels <-> red, green, blue
// A 4-byte pixel (blue, green, red, fourth) becomes 3 bytes red, green, blue,
// and back with a fourth byte of 0.

inline void PackRgbRowScalar(std::uint8_t* out, const std::uint8_t* in, std::int32_t count) {
  std::int32_t x = 0;
  // Four pixels as three words: each pixel byte-swapped, its top three bytes
  // (red, green, blue in memory order) spliced into the output words.
  for (; count - x >= 4; x += 4, out += 12) {
    const std::uint32_t t0 = __builtin_bswap32(LoadPixel(in + 4 * std::size_t(x))) >> 8;
    const std::uint32_t t1 = __builtin_bswap32(LoadPixel(in + 4 * std::size_t(x) + 4)) >> 8;
    const std::uint32_t t2 = __builtin_bswap32(LoadPixel(in + 4 * std::size_t(x) + 8)) >> 8;
    const std::uint32_t t3 = __builtin_bswap32(LoadPixel(in + 4 * std::size_t(x) + 12)) >> 8;
    StorePixel(out, t0 | t1 << 24);
    StorePixel(out + 4, t1 >> 8 | t2 << 16);
    StorePixel(out + 8, t2 >> 16 | t3 << 8);
  }
  for (; x < count; ++x, out += 3) {
    const std::uint8_t* p = in + 4 * std::size_t(x);
    out[0] = p[2];
    out[1] = p[1];
    out[2] = p[0];
  }
}

inline void UnpackRgbRowScalar(std::uint8_t* out, const std::uint8_t* in, std::int32_t count) {
  std::int32_t x = 0;
  for (; count - x >= 4; x += 4, in += 12) {
    const std::uint32_t w0 = LoadPixel(in), w1 = LoadPixel(in + 4), w2 = LoadPixel(in + 8);
    const std::uint32_t t[4] = {w0 & kColorBits, (w0 >> 24 | w1 << 8) & kColorBits,
                                (w1 >> 16 | w2 << 16) & kColorBits, w2 >> 8};
    for (int k = 0; k < 4; ++k)
      StorePixel(out + 4 * (std::size_t(x) + k), __builtin_bswap32(t[k]) >> 8);
  }
  for (; x < count; ++x, in += 3)
    StorePixel(out + 4 * std::size_t(x), PackPixel(in[2], in[1], in[0]));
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
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * std::size_t(x)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(p, order));
  }
  PackRgbRowScalar(out, in + 4 * std::size_t(x), count - x);
}

__attribute__((target("ssse3"))) inline void UnpackRgbRowSsse3(std::uint8_t* out,
                                                               const std::uint8_t* in,
                                                               std::int32_t count) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
  std::int32_t x = 0;
  for (; count - x >= 6; x += 4, in += 12) {
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * std::size_t(x)),
                     _mm_shuffle_epi8(p, order));
  }
  UnpackRgbRowScalar(out + 4 * std::size_t(x), in, count - x);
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
