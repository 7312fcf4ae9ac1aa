// The byte-row twins, the SSE2 kernels (the baseline of both builds) and the
// tables of the byte-row families.
#include "pixels/byte_rows.h"

#include <emmintrin.h>

#include <initializer_list>

namespace xkv {
namespace {

// Holds row kernels for 4-byte pixels and the tables from which the header's accessors choose one
// for the processor. The SSE2 kernels take eight pixels (32 bytes) a step through unaligned loads
// and stores, so rows need no alignment, and then pass the remaining 0 to 7 pixels to their scalar
// twin. A change to what one form computes must therefore be made in the other too, or the bytes
// would differ within a row and between processors.
__m128i Load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
void Store(std::uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
// The two masked values are simply joined by or, so where the masks overlap the bits of both
// inputs mix, and where neither has a bit the result is 0.
__m128i Select(__m128i a, __m128i b, __m128i ma, __m128i mb) {
  return _mm_or_si128(_mm_and_si128(a, ma), _mm_and_si128(b, mb));
}

std::uint32_t MaxChannels(std::uint32_t a, std::uint32_t b) {
  std::uint32_t out = 0;
  // The channels are compared in place: with the other bits masked off, two words order as their
  // channel bytes do, so no shift is needed. For 0x102030 and 0x201040 the result is 0x202040. The
  // fourth byte is in none of the masks and stays 0.
  for (std::uint32_t bits : {0x0000FFu, 0x00FF00u, 0xFF0000u})
    out |= (a & bits) > (b & bits) ? a & bits : b & bits;
  return out;
}

}  // namespace

// ------------------------------------------------ per-channel maximum
void MaxRowScalar(std::uint8_t* dst, const std::uint8_t* a, const std::uint8_t* b,
                  std::int32_t count) {
  for (std::int32_t x = 0; x < count; ++x)
    StorePixel(dst + 4 * std::size_t(x),
               MaxChannels(LoadPixel(a + 4 * std::size_t(x)), LoadPixel(b + 4 * std::size_t(x))));
}

void MaxRowSse2(std::uint8_t* dst, const std::uint8_t* a, const std::uint8_t* b,
                std::int32_t count) {
  // The byte maximum also yields the larger fourth byte; this mask clears it to match the scalar
  // twin.
  const __m128i colour = _mm_set1_epi32(static_cast<int>(kColorBits));
  std::int32_t x = 0;
  // Comparing the pixels left, rather than x + 8 with count, cannot overflow for a count near the
  // integer limit. A count of 0 skips this loop and the tail.
  for (; count - x >= 8; x += 8) {
    const std::size_t i = 4 * std::size_t(x);
    Store(dst + i, _mm_and_si128(_mm_max_epu8(Load(a + i), Load(b + i)), colour));
    Store(dst + i + 16, _mm_and_si128(_mm_max_epu8(Load(a + i + 16), Load(b + i + 16)), colour));
  }
  MaxRowScalar(dst + 4 * std::size_t(x), a + 4 * std::size_t(x), b + 4 * std::size_t(x), count - x);
}

// ------------------------------------------------ bits taken from several pictures
void SelectRowScalar(std::uint8_t* dst, const std::uint8_t* a, const std::uint8_t* b,
                     std::int32_t count, WordMasks m) {
  // Only m.a and m.b are read here, so a two-picture caller's m.c has no effect.
  for (std::int32_t x = 0; x < count; ++x)
    StorePixel(dst + 4 * std::size_t(x), (LoadPixel(a + 4 * std::size_t(x)) & m.a) |
                                             (LoadPixel(b + 4 * std::size_t(x)) & m.b));
}

void Select3RowScalar(std::uint8_t* dst, const std::uint8_t* a, const std::uint8_t* b,
                      const std::uint8_t* c, std::int32_t count, WordMasks m) {
  for (std::int32_t x = 0; x < count; ++x)
    StorePixel(dst + 4 * std::size_t(x), (LoadPixel(a + 4 * std::size_t(x)) & m.a) |
                                             (LoadPixel(b + 4 * std::size_t(x)) & m.b) |
                                             (LoadPixel(c + 4 * std::size_t(x)) & m.c));
}

void SelectRowSse2(std::uint8_t* dst, const std::uint8_t* a, const std::uint8_t* b,
                   std::int32_t count, WordMasks m) {
  // Each mask is repeated in all four pixel lanes; the cast to int only passes the bits on to the
  // intrinsic.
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

void Select3RowSse2(std::uint8_t* dst, const std::uint8_t* a, const std::uint8_t* b,
                    const std::uint8_t* c, std::int32_t count, WordMasks m) {
  const __m128i ma = _mm_set1_epi32(static_cast<int>(m.a));
  const __m128i mb = _mm_set1_epi32(static_cast<int>(m.b));
  const __m128i mc = _mm_set1_epi32(static_cast<int>(m.c));
  std::int32_t x = 0;
  for (; count - x >= 8; x += 8) {
    const std::size_t i = 4 * std::size_t(x);
    // Select joins the first two rows, and the third is masked and added by a further or.
    Store(dst + i,
          _mm_or_si128(Select(Load(a + i), Load(b + i), ma, mb), _mm_and_si128(Load(c + i), mc)));
    Store(dst + i + 16, _mm_or_si128(Select(Load(a + i + 16), Load(b + i + 16), ma, mb),
                                     _mm_and_si128(Load(c + i + 16), mc)));
  }
  Select3RowScalar(dst + 4 * std::size_t(x), a + 4 * std::size_t(x), b + 4 * std::size_t(x),
                   c + 4 * std::size_t(x), count - x, m);
}

// ------------------------------------------------ the fourth byte from another picture
void RedToFourthRowScalar(std::uint8_t* target, const std::uint8_t* value, std::int32_t count,
                          std::uint8_t flip) {
  // A flip of 0 copies red as it is, and 0xFF stores 255 minus red: 0x30 becomes 0xCF.
  for (std::int32_t x = 0; x < count; ++x)
    target[4 * std::size_t(x) + 3] = value[4 * std::size_t(x) + 2] ^ flip;
}

// Each word rewritten whole, with its first three bytes as they were (a pixel
// depends only on its own bytes, so a target that is the value row comes out
// the same).
void RedToFourthRowSse2(std::uint8_t* target, const std::uint8_t* value, std::int32_t count,
                        std::uint8_t flip) {
  const __m128i keep = _mm_set1_epi32(static_cast<int>(kColorBits));
  const __m128i flipped = _mm_set1_epi32(static_cast<int>(std::uint32_t{flip} << 24));
  const auto step = [&](std::size_t i) {
    // The right shift brings red to the lowest byte with the old fourth byte above it; the left
    // shift moves red to the top and pushes that byte out. 0x80402010 gives 0x8040, then
    // 0x40000000.
    const __m128i fourth =
        _mm_xor_si128(_mm_slli_epi32(_mm_srli_epi32(Load(value + i), 16), 24), flipped);
    // Both rows are loaded before this store, which is what lets target and value be the same row.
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

void PackRgbRowScalar(std::uint8_t* out, const std::uint8_t* in, std::int32_t count) {
  std::int32_t x = 0;
  // Four pixels as three words: each pixel byte-swapped, its top three bytes
  // (red, green, blue in memory order) spliced into the output words.
  for (; count - x >= 4; x += 4, out += 12) {
    // A pixel word holds red above green above blue. The swap and the shift drop the fourth byte
    // and leave red lowest, so 0x00112233 becomes 0x00332211, which is stored as red, green, blue.
    const std::uint32_t t0 = __builtin_bswap32(LoadPixel(in + 4 * std::size_t(x))) >> 8;
    const std::uint32_t t1 = __builtin_bswap32(LoadPixel(in + 4 * std::size_t(x) + 4)) >> 8;
    const std::uint32_t t2 = __builtin_bswap32(LoadPixel(in + 4 * std::size_t(x) + 8)) >> 8;
    const std::uint32_t t3 = __builtin_bswap32(LoadPixel(in + 4 * std::size_t(x) + 12)) >> 8;
    // The top byte of the first word takes the red of the second pixel. The next word starts with
    // that pixel's green and blue, and so on, until four pixels fill exactly 12 bytes.
    StorePixel(out, t0 | t1 << 24);
    StorePixel(out + 4, t1 >> 8 | t2 << 16);
    StorePixel(out + 8, t2 >> 16 | t3 << 8);
  }
  // The last one to three pixels go byte by byte, since a word store would write one byte past the
  // final 3-byte pixel.
  for (; x < count; ++x, out += 3) {
    const std::uint8_t* p = in + 4 * std::size_t(x);
    out[0] = p[2];
    out[1] = p[1];
    out[2] = p[0];
  }
}

void UnpackRgbRowScalar(std::uint8_t* out, const std::uint8_t* in, std::int32_t count) {
  std::int32_t x = 0;
  for (; count - x >= 4; x += 4, in += 12) {
    const std::uint32_t w0 = LoadPixel(in), w1 = LoadPixel(in + 4), w2 = LoadPixel(in + 8);
    // Each entry gathers one pixel's three bytes, red lowest, from the words they straddle: the
    // second takes its red from the top of w0 and its green and blue from the bottom of w1. The
    // last needs no mask, because the shift already clears its top byte.
    const std::uint32_t t[4] = {w0 & kColorBits, (w0 >> 24 | w1 << 8) & kColorBits,
                                (w1 >> 16 | w2 << 16) & kColorBits, w2 >> 8};
    // The swap and shift exchange red and blue, and leave the fourth byte 0.
    for (int k = 0; k < 4; ++k)
      StorePixel(out + 4 * (std::size_t(x) + k), __builtin_bswap32(t[k]) >> 8);
  }
  // Reading single bytes keeps the tail from loading beyond the input's last 3-byte pixel.
  for (; x < count; ++x, in += 3)
    StorePixel(out + 4 * std::size_t(x), PackPixel(in[2], in[1], in[0]));
}

// The array sizes here must match the extern declarations in the header, and both entries must
// give identical bytes, as the choice depends on the processor.
const Variant<MaxRowKernel> kMaxRowVariants[2] = {
    {"scalar", Level::kScalar, MaxRowScalar},
    {"sse2", Level::kSse2, MaxRowSse2},
};

const Variant<SelectRowKernel> kSelectRowVariants[2] = {
    {"scalar", Level::kScalar, SelectRowScalar},
    {"sse2", Level::kSse2, SelectRowSse2},
};

const Variant<Select3RowKernel> kSelect3RowVariants[2] = {
    {"scalar", Level::kScalar, Select3RowScalar},
    {"sse2", Level::kSse2, Select3RowSse2},
};

const Variant<RedToFourthRowKernel> kRedToFourthRowVariants[2] = {
    {"scalar", Level::kScalar, RedToFourthRowScalar},
    {"sse2", Level::kSse2, RedToFourthRowSse2},
};

// The two conversions between 4-byte and 3-byte pixels have no SSE2 entry, so a processor without
// SSSE3 uses the scalar form.
const Variant<ByteRowKernel> kPackRgbRowVariants[2] = {
    {"scalar", Level::kScalar, PackRgbRowScalar},
    {"ssse3", Level::kSsse3, PackRgbRowSsse3},
};

const Variant<ByteRowKernel> kUnpackRgbRowVariants[2] = {
    {"scalar", Level::kScalar, UnpackRgbRowScalar},
    {"ssse3", Level::kSsse3, UnpackRgbRowSsse3},
};

}  // namespace xkv
