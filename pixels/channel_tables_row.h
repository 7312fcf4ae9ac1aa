// The per-channel look-up row kernel: blue, green and red of each pixel go
// through a 256-byte table of their own and the fourth byte becomes 0. The
// one-pixel twin looks up words with the byte already in its channel's
// place; the vector kernel looks up 64 bytes at once with byte permutes.
// (Neither SSE2 nor AVX2 has a byte look-up that beats the twin: gathers and
// 16-entry shuffles both come out slower, measured.)
#pragma once
#include <immintrin.h>

#include <cstdint>

#include "pixels/cpu.h"
#include "pixels/pixel_word.h"

namespace xkv {

constexpr std::int32_t kChannelTableSize = 256;

struct ChannelTables {
  // Words for the twin: blue in bits 0-7, green 8-15, red 16-23.
  std::uint32_t blue[kChannelTableSize], green[kChannelTableSize], red[kChannelTableSize];
  // The bytes themselves, for the vector kernel: blue, green, red.
  std::uint8_t bytes[3][kChannelTableSize];
};

inline ChannelTables MakeChannelTables(const std::uint8_t* red, const std::uint8_t* green,
                                       const std::uint8_t* blue) {
  ChannelTables t;
  for (std::int32_t v = 0; v < kChannelTableSize; ++v) {
    t.blue[v] = blue[v];
    t.green[v] = std::uint32_t{green[v]} << 8;
    t.red[v] = std::uint32_t{red[v]} << 16;
    t.bytes[0][v] = blue[v];
    t.bytes[1][v] = green[v];
    t.bytes[2][v] = red[v];
  }
  return t;
}

inline void LookUpRowScalar(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                            const ChannelTables& t) {
  for (std::int32_t x = 0; x < count; ++x) {
    const std::uint32_t p = LoadPixel(src + 4 * x);
    StorePixel(dst + 4 * x, t.blue[p & 0xFF] | t.green[(p >> 8) & 0xFF] | t.red[(p >> 16) & 0xFF]);
  }
}

// Sixteen pixels a step. A two-table byte permute looks up 128 entries by
// the low 7 bits of each index byte; each channel's table is two such
// halves. Each permute writes only the bytes of its channel and half (chosen
// by the position in the pixel and by bit 7), and takes its indices from the
// vector the previous permutes wrote: the bytes it reads are ones no permute
// has written yet, so they are still the source's. The fourth bytes, never
// written, are cleared at the end. The channels' masks come from vector
// constants: a 32-bit build would assemble 64-bit mask constants from two
// 32-bit stores and a 64-bit load, a stalled store forward, in every step.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) inline void LookUpRowAvx512(
    std::uint8_t* dst, const std::uint8_t* src, std::int32_t count, const ChannelTables& t) {
  __m512i half[3][4];
  for (int c = 0; c < 3; ++c)
    for (int q = 0; q < 4; ++q) half[c][q] = _mm512_loadu_si512(t.bytes[c] + 64 * q);
  // The bytes of each channel, as masks taken from vector constants once.
  const __mmask64 channel[3] = {_mm512_movepi8_mask(_mm512_set1_epi32(0x80)),
                                _mm512_movepi8_mask(_mm512_set1_epi32(0x8000)),
                                _mm512_movepi8_mask(_mm512_set1_epi32(0x800000))};
  const __m512i colour = _mm512_set1_epi32(static_cast<int>(kColorBits));
  std::int32_t x = 0;
  for (; count - x >= 16; x += 16) {
    const __m512i in = _mm512_loadu_si512(src + 4 * x);
    const __mmask64 upper = _mm512_movepi8_mask(in);
    __m512i v = in;
    // Written out per channel: a loop here is not always unrolled, and then
    // reloads the tables every step.
    auto look = [&](int c) __attribute__((target("avx512f,avx512bw,avx512vbmi"))) {
      v = _mm512_mask2_permutex2var_epi8(half[c][0], v, _kandn_mask64(upper, channel[c]),
                                         half[c][1]);
      v = _mm512_mask2_permutex2var_epi8(half[c][2], v, _kand_mask64(upper, channel[c]),
                                         half[c][3]);
    };
    look(0);
    look(1);
    look(2);
    _mm512_storeu_si512(dst + 4 * x, _mm512_and_si512(v, colour));
  }
  LookUpRowScalar(dst + 4 * x, src + 4 * x, count - x, t);
}

using LookUpRowKernel = void (*)(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                                 const ChannelTables& t);

// The fastest kernel this processor runs, chosen on first use.
inline LookUpRowKernel LookUpRow() {
  static const LookUpRowKernel kernel = Cpu().avx512vbmi ? LookUpRowAvx512 : LookUpRowScalar;
  return kernel;
}

}  // namespace xkv
