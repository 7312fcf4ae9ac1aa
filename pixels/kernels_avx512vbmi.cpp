// The kernels that need AVX-512's byte permutes (VBMI); this file alone is
// compiled with them. Nothing here may be shared with other files' code (no
// inline function or template from a header): the linker could keep this
// file's copy for every caller. Helpers stay in the anonymous namespace.
#include <immintrin.h>

#include "pixels/channel_tables_rows.h"

namespace xkv {

// Sixteen pixels a step. A two-table byte permute looks up 128 entries by
// the low 7 bits of each index byte; each channel's table is two such
// halves. Each permute writes only the bytes of its channel and half (chosen
// by the position in the pixel and by bit 7), and takes its indices from the
// vector the previous permutes wrote: the bytes it reads are ones no permute
// has written yet, so they are still the source's. The fourth bytes, never
// written, are cleared at the end. The channels' masks come from vector
// constants: a 32-bit build would assemble 64-bit mask constants from two
// 32-bit stores and a 64-bit load, a stalled store forward, in every step.
void LookUpRowAvx512Vbmi(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                         const ChannelTables& t) {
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
    auto look = [&](int c) {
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

}  // namespace xkv
