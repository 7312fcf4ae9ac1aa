// The per-channel look-up's SSSE3 form that lost, kept for the measurements
// in lookup_experiments: tables with no narrow line looked up by 16-entry
// byte shuffles on planes, as the AVX2 kernel's, sixteen pixels a step
// (at best some 12 % faster than the twin, which the plugin uses instead,
// and slower on some machines).
// Compiled with SSSE3.
#include <tmmintrin.h>

#include "pixels/channel_tables_rows.h"

namespace lookupx {

using xkv::ChannelTables;

namespace {

// Any tables: sixteen pixels a step, as the AVX2 kernel's 32 (see there):
// planes of blue, green and red bytes, each looked up by sixteen byte
// shuffles of the differences of its table's 16-entry pieces.
struct Pieces {
  __m128i step[3][16];
};

void CutPieces(const ChannelTables& t, Pieces& p) {
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 16; ++k) {
      __m128i piece = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.bytes[c] + 16 * k));
      if (k % 8)
        piece = _mm_xor_si128(
            piece, _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.bytes[c] + 16 * (k - 1))));
      p.step[c][k] = piece;
    }
}

__m128i LookUp(const __m128i (&step)[16], __m128i v) {
  const __m128i sixteen = _mm_set1_epi8(16);
  __m128i low = v, high = _mm_xor_si128(v, _mm_set1_epi8(-128));
  __m128i r = _mm_xor_si128(_mm_shuffle_epi8(step[0], low), _mm_shuffle_epi8(step[8], high));
  for (int k = 1; k < 8; ++k) {
    low = _mm_subs_epi8(low, sixteen);
    high = _mm_subs_epi8(high, sixteen);
    r = _mm_xor_si128(
        r, _mm_xor_si128(_mm_shuffle_epi8(step[k], low), _mm_shuffle_epi8(step[8 + k], high)));
  }
  return r;
}

}  // namespace

void ShuffleRowSsse3(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                     const ChannelTables& t) {
  if (count < 16) {
    xkv::LookUpRowScalar(dst, src, count, t);
    return;
  }
  Pieces p;
  CutPieces(t, p);
  const __m128i group = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  const __m128i zero = _mm_setzero_si128();
  std::int32_t x = 0;
  for (; count - x >= 16; x += 16) {
    const auto* in = reinterpret_cast<const __m128i*>(src + 4 * x);
    const __m128i a0 = _mm_shuffle_epi8(_mm_loadu_si128(in), group);
    const __m128i a1 = _mm_shuffle_epi8(_mm_loadu_si128(in + 1), group);
    const __m128i a2 = _mm_shuffle_epi8(_mm_loadu_si128(in + 2), group);
    const __m128i a3 = _mm_shuffle_epi8(_mm_loadu_si128(in + 3), group);
    const __m128i bg01 = _mm_unpacklo_epi32(a0, a1), bg23 = _mm_unpacklo_epi32(a2, a3);
    const __m128i r01 = _mm_unpackhi_epi32(a0, a1), r23 = _mm_unpackhi_epi32(a2, a3);
    const __m128i b = LookUp(p.step[0], _mm_unpacklo_epi64(bg01, bg23));
    const __m128i g = LookUp(p.step[1], _mm_unpackhi_epi64(bg01, bg23));
    const __m128i r = LookUp(p.step[2], _mm_unpacklo_epi64(r01, r23));
    const __m128i bg0 = _mm_unpacklo_epi32(b, g), bg1 = _mm_unpackhi_epi32(b, g);
    const __m128i r0 = _mm_unpacklo_epi32(r, zero), r1 = _mm_unpackhi_epi32(r, zero);
    auto* out = reinterpret_cast<__m128i*>(dst + 4 * x);
    _mm_storeu_si128(out, _mm_shuffle_epi8(_mm_unpacklo_epi64(bg0, r0), group));
    _mm_storeu_si128(out + 1, _mm_shuffle_epi8(_mm_unpackhi_epi64(bg0, r0), group));
    _mm_storeu_si128(out + 2, _mm_shuffle_epi8(_mm_unpacklo_epi64(bg1, r1), group));
    _mm_storeu_si128(out + 3, _mm_shuffle_epi8(_mm_unpackhi_epi64(bg1, r1), group));
  }
  xkv::LookUpRowScalar(dst + 4 * x, src + 4 * x, count - x, t);
}

}  // namespace lookupx
