// The per-channel look-up's vector kernels, written once for every width, for
// the files that hold them (channel_tables_rows.cpp at the baseline, SSE2;
// kernels_ssse3.cpp, kernels_avx2.cpp, kernels_avx512.cpp) and the
// experiments that time their other forms. Everything here is in an
// anonymous namespace: each file compiles its own copy with its own
// instruction set, and no copy is shared between them. A width's operations
// are defined only where the file is compiled with its instructions.
#pragma once
#include <immintrin.h>

#include <cstdint>

#include "pixels/channel_tables_rows.h"

namespace xkv {
namespace {

// The vector operations the kernels are written in: 16 bytes (SSE2 and
// SSSE3), 32 (AVX2) or 64 (AVX-512). Every shuffle, unpack and pack works
// within 128-bit quarters or halves, and Halves repeats one such 16-byte
// value in each. SSE2 has no byte shuffle: its set has unpacks instead.
#if defined(__SSE2__)
struct Bytes16Sse2 {
  using V = __m128i;
  static constexpr int kBytes = 16;
  static V Halves(__m128i h) { return h; }
  static V Load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
  static void Store(std::uint8_t* p, V v) { _mm_storeu_si128(reinterpret_cast<V*>(p), v); }
  static V Zero() { return _mm_setzero_si128(); }
  static V Set32(int v) { return _mm_set1_epi32(v); }
  static V MinU8(V a, V b) { return _mm_min_epu8(a, b); }
  static V MaxU8(V a, V b) { return _mm_max_epu8(a, b); }
  static V Add32(V a, V b) { return _mm_add_epi32(a, b); }
  static V ShiftRight32(V a, __m128i n) { return _mm_sra_epi32(a, n); }
  static V MultiplyAdd16(V a, V b) { return _mm_madd_epi16(a, b); }
  static V Pack32(V a, V b) { return _mm_packs_epi32(a, b); }
  static V PackU16(V a, V b) { return _mm_packus_epi16(a, b); }
  static V UnpackLo8(V a, V b) { return _mm_unpacklo_epi8(a, b); }
  static V UnpackHi8(V a, V b) { return _mm_unpackhi_epi8(a, b); }
  static V UnpackLo16(V a, V b) { return _mm_unpacklo_epi16(a, b); }
  static V UnpackHi16(V a, V b) { return _mm_unpackhi_epi16(a, b); }
};
#endif

#if defined(__SSSE3__)
// SSSE3 adds the byte shuffle to SSE2's set.
struct Bytes16 : Bytes16Sse2 {
  static V Set8(char v) { return _mm_set1_epi8(v); }
  static V Shuffle8(V a, V order) { return _mm_shuffle_epi8(a, order); }
  static V Xor(V a, V b) { return _mm_xor_si128(a, b); }
  static V Add8(V a, V b) { return _mm_add_epi8(a, b); }
  static V SubSaturated8(V a, V b) { return _mm_subs_epi8(a, b); }
  static V UnpackLo32(V a, V b) { return _mm_unpacklo_epi32(a, b); }
  static V UnpackHi32(V a, V b) { return _mm_unpackhi_epi32(a, b); }
  static V UnpackLo64(V a, V b) { return _mm_unpacklo_epi64(a, b); }
  static V UnpackHi64(V a, V b) { return _mm_unpackhi_epi64(a, b); }
};
#endif

#if defined(__AVX2__)
struct Bytes32 {
  using V = __m256i;
  static constexpr int kBytes = 32;
  static V Halves(__m128i h) { return _mm256_broadcastsi128_si256(h); }
  static V Load(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }
  static void Store(std::uint8_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<V*>(p), v); }
  static V Zero() { return _mm256_setzero_si256(); }
  static V Set8(char v) { return _mm256_set1_epi8(v); }
  static V Set32(int v) { return _mm256_set1_epi32(v); }
  static V Shuffle8(V a, V order) { return _mm256_shuffle_epi8(a, order); }
  static V Blend8(V a, V b, V select) { return _mm256_blendv_epi8(a, b, select); }
  static V ShiftLeft16(V a, int n) { return _mm256_slli_epi16(a, n); }
  static V Or(V a, V b) { return _mm256_or_si256(a, b); }
  static V Xor(V a, V b) { return _mm256_xor_si256(a, b); }
  static V Add8(V a, V b) { return _mm256_add_epi8(a, b); }
  static V SubSaturated8(V a, V b) { return _mm256_subs_epi8(a, b); }
  static V MinU8(V a, V b) { return _mm256_min_epu8(a, b); }
  static V MaxU8(V a, V b) { return _mm256_max_epu8(a, b); }
  static V Add32(V a, V b) { return _mm256_add_epi32(a, b); }
  static V ShiftRight32(V a, __m128i n) { return _mm256_sra_epi32(a, n); }
  static V MultiplyAdd16(V a, V b) { return _mm256_madd_epi16(a, b); }
  static V Multiply32(V a, V b) { return _mm256_mullo_epi32(a, b); }
  static V Pack32(V a, V b) { return _mm256_packs_epi32(a, b); }
  static V PackU16(V a, V b) { return _mm256_packus_epi16(a, b); }
  static V UnpackLo32(V a, V b) { return _mm256_unpacklo_epi32(a, b); }
  static V UnpackHi32(V a, V b) { return _mm256_unpackhi_epi32(a, b); }
  static V UnpackLo64(V a, V b) { return _mm256_unpacklo_epi64(a, b); }
  static V UnpackHi64(V a, V b) { return _mm256_unpackhi_epi64(a, b); }
};
#endif

#if defined(__AVX512BW__)
// 64 bytes, for the shuffles on planes alone: the byte blend is a mask blend
// on the bytes' bit 7. GCC's plain forms of some of these take the lanes a
// mask would keep from a vector left undefined on purpose, which GCC 12
// reports as maybe used uninitialised; their zero-masking forms with every
// lane selected compile to the same instructions.
struct Bytes64 {
  using V = __m512i;
  static constexpr int kBytes = 64;
  static V Halves(__m128i h) { return _mm512_maskz_broadcast_i32x4(0xFFFF, h); }
  static V Load(const std::uint8_t* p) { return _mm512_loadu_si512(p); }
  static void Store(std::uint8_t* p, V v) { _mm512_storeu_si512(p, v); }
  static V Zero() { return _mm512_setzero_si512(); }
  static V Set8(char v) { return _mm512_set1_epi8(v); }
  static V Shuffle8(V a, V order) { return _mm512_shuffle_epi8(a, order); }
  static V Blend8(V a, V b, V select) {
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(select), a, b);
  }
  static V ShiftLeft16(V a, int n) { return _mm512_slli_epi16(a, n); }
  static V Or(V a, V b) { return _mm512_or_si512(a, b); }
  static V Xor(V a, V b) { return _mm512_xor_si512(a, b); }
  static V Add8(V a, V b) { return _mm512_add_epi8(a, b); }
  static V UnpackLo32(V a, V b) { return _mm512_maskz_unpacklo_epi32(0xFFFF, a, b); }
  static V UnpackHi32(V a, V b) { return _mm512_maskz_unpackhi_epi32(0xFFFF, a, b); }
  static V UnpackLo64(V a, V b) { return _mm512_maskz_unpacklo_epi64(0xFF, a, b); }
  static V UnpackHi64(V a, V b) { return _mm512_maskz_unpackhi_epi64(0xFF, a, b); }
};
#endif

// ------------------------------------------------ the tables' line
// A channel line's bytes (blue, green, red, fourth) as one pixel word.
inline int LineWord(const std::uint8_t (&b)[4]) {
  return static_cast<int>(b[0] | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
                          std::uint32_t{b[3]} << 24);
}

// The line a kernel takes: the wide one (32-bit multipliers, multiplied in
// 32-bit lanes) or the narrow one (16-bit multipliers, by a word
// multiply-add: the byte times the multiplier, plus 0 x 0).
enum class LineForm { kWide, kNarrow };

// A vector of pixels a step on the tables' line: the bytes clamped to each
// channel's ends, each 128-bit half's four pixels spread to one 32-bit lane
// a byte (pixels 0 and 4 of a 32-byte step in the first vector, 1 and 5 in
// the next, and so on), multiplied and added in wrapping lanes, shifted, and
// packed back in pixel order: the packs (which saturate) work within halves,
// so lanes 0-3 of the four vectors give pixels 0-3 and lanes 4-7 pixels 4-7.
template <class B, LineForm kForm>
void LookUpLineRow(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                   const ChannelTables& t) {
  using V = typename B::V;
  constexpr bool kNarrow = kForm == LineForm::kNarrow;
  const ChannelLine& l = kNarrow ? t.narrow : t.wide;
  const int mask = kNarrow ? 0xFFFF : -1;
  const V lo = B::Set32(LineWord(l.lo)), hi = B::Set32(LineWord(l.hi));
  const V mul = B::Halves(_mm_setr_epi32(l.mul[0] & mask, l.mul[1] & mask, l.mul[2] & mask, 0));
  const V add = B::Halves(_mm_setr_epi32(l.add[0], l.add[1], l.add[2], 0));
  const __m128i shift = _mm_cvtsi32_si128(l.shift);
  const V spread0 =
      B::Halves(_mm_setr_epi8(0, -1, -1, -1, 1, -1, -1, -1, 2, -1, -1, -1, 3, -1, -1, -1));
  const V four = B::Set32(4);
  const V spread1 = B::Add8(spread0, four);
  const V spread2 = B::Add8(spread1, four);
  const V spread3 = B::Add8(spread2, four);
  auto line = [&](V p, V spread) {
    const V v = B::Shuffle8(p, spread);
    V product;
    if constexpr (kNarrow)
      product = B::MultiplyAdd16(v, mul);
    else
      product = B::Multiply32(v, mul);
    return B::ShiftRight32(B::Add32(product, add), shift);
  };
  constexpr int kPixels = B::kBytes / 4;
  std::int32_t x = 0;
  for (; count - x >= kPixels; x += kPixels) {
    V p = B::Load(src + 4 * x);
    p = B::MinU8(B::MaxU8(p, lo), hi);
    const V w01 = B::Pack32(line(p, spread0), line(p, spread1));
    const V w23 = B::Pack32(line(p, spread2), line(p, spread3));
    B::Store(dst + 4 * x, B::PackU16(w01, w23));
  }
  LookUpRowScalar(dst + 4 * x, src + 4 * x, count - x, t);
}

// The narrow line without byte shuffles: the bytes unpacked with zero to
// words, two pixels a vector (blue, green, red, fourth each), and each such
// vector multiplied twice by a word multiply-add, once by blue's and red's
// multipliers in the even words (blue and red of both pixels in its lanes)
// and once by green's in the odd (green and 0); added, shifted, packed to
// words, the even and odd words are interleaved back in pixel order.
template <class B>
void LookUpNarrowLineRowByWords(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                                const ChannelTables& t) {
  using V = typename B::V;
  const ChannelLine& l = t.narrow;
  const V lo = B::Set32(LineWord(l.lo)), hi = B::Set32(LineWord(l.hi));
  const int mulBlue = l.mul[0] & 0xFFFF, mulRed = l.mul[2] & 0xFFFF,
            mulGreen = static_cast<int>(static_cast<std::uint32_t>(l.mul[1]) << 16);
  const V mulEven = B::Halves(_mm_setr_epi32(mulBlue, mulRed, mulBlue, mulRed));
  const V mulOdd = B::Halves(_mm_setr_epi32(mulGreen, 0, mulGreen, 0));
  const V addEven = B::Halves(_mm_setr_epi32(l.add[0], l.add[2], l.add[0], l.add[2]));
  const V addOdd = B::Halves(_mm_setr_epi32(l.add[1], 0, l.add[1], 0));
  const __m128i shift = _mm_cvtsi32_si128(l.shift);
  const V zero = B::Zero();
  auto line = [&](V words, V mul, V add) {
    return B::ShiftRight32(B::Add32(B::MultiplyAdd16(words, mul), add), shift);
  };
  constexpr int kPixels = B::kBytes / 4;
  std::int32_t x = 0;
  for (; count - x >= kPixels; x += kPixels) {
    V p = B::Load(src + 4 * x);
    p = B::MinU8(B::MaxU8(p, lo), hi);
    const V w01 = B::UnpackLo8(p, zero), w23 = B::UnpackHi8(p, zero);
    const V even = B::Pack32(line(w01, mulEven, addEven), line(w23, mulEven, addEven));
    const V odd = B::Pack32(line(w01, mulOdd, addOdd), line(w23, mulOdd, addOdd));
    B::Store(dst + 4 * x, B::PackU16(B::UnpackLo16(even, odd), B::UnpackHi16(even, odd)));
  }
  LookUpRowScalar(dst + 4 * x, src + 4 * x, count - x, t);
}

// ------------------------------------------------ any tables
// Four vectors of pixels a step, split into planes of blue, green and red
// bytes, each looked up in its channel's table by byte shuffles, which look
// up 16 entries by the low 4 bits of an index and give 0 where its bit 7 is
// set. Two ways of choosing among the table's sixteen 16-entry pieces:
//
// By differences (SSSE3): for values below 128, the k-th shuffle takes the
// index v - 16k (saturating), which keeps the low 4 bits and has bit 7 clear
// exactly for k up to v's upper 4 bits h; so the shuffles give entries of
// the differences (by exclusive or) of successive pieces of the table,
// whose exclusive or up to piece h is piece h. The same with v ^ 128 for
// values from 128, whose shuffles give 0 below 128 and the other way round.
//
// By blends (AVX2, which has a byte blend on bit 7): every piece is looked
// up, pieces 0-7 by v and 8-15 by v ^ 128, so that each half gives 0 where
// the value lies in the other; within a half, a tree of blends on bits 4, 5
// and 6 of v (each moved up to bit 7 by a shift) keeps piece h's bytes; the
// halves are joined by or: 35 steps a vector against the differences' 46.
enum class PieceForm { kDifferences, kBlends };

template <class B>
struct TablePieces {
  typename B::V step[3][16];  // per channel: the pieces, or their differences, for each half
};

template <class B>
void CutTablePieces(const ChannelTables& t, TablePieces<B>& p, PieceForm form) {
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 16; ++k) {
      __m128i piece = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.bytes[c] + 16 * k));
      if (form == PieceForm::kDifferences && k % 8)
        piece = _mm_xor_si128(
            piece, _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.bytes[c] + 16 * (k - 1))));
      p.step[c][k] = B::Halves(piece);
    }
}

template <class B>
typename B::V LookUpPieces(const typename B::V (&step)[16], typename B::V v) {
  using V = typename B::V;
  const V sixteen = B::Set8(16);
  V low = v, high = B::Xor(v, B::Set8(-128));
  V r = B::Xor(B::Shuffle8(step[0], low), B::Shuffle8(step[8], high));
  for (int k = 1; k < 8; ++k) {
    low = B::SubSaturated8(low, sixteen);
    high = B::SubSaturated8(high, sixteen);
    r = B::Xor(r, B::Xor(B::Shuffle8(step[k], low), B::Shuffle8(step[8 + k], high)));
  }
  return r;
}

template <class B>
__attribute__((always_inline)) inline typename B::V LookUpBlendedPieces(
    const typename B::V (&piece)[16], typename B::V v) {
  using V = typename B::V;
  const V bit4 = B::ShiftLeft16(v, 3), bit5 = B::ShiftLeft16(v, 2), bit6 = B::Add8(v, v);
  V half[2];
  for (int h = 0; h < 2; ++h) {
    const V index = h ? B::Xor(v, B::Set8(-128)) : v;
    const V* q = piece + 8 * h;
    V pair[4];
    for (int j = 0; j < 4; ++j)
      pair[j] = B::Blend8(B::Shuffle8(q[2 * j], index), B::Shuffle8(q[2 * j + 1], index), bit4);
    half[h] = B::Blend8(B::Blend8(pair[0], pair[1], bit5), B::Blend8(pair[2], pair[3], bit5), bit6);
  }
  return B::Or(half[0], half[1]);
}

// The planes: each vector's pixels grouped by channel within its halves (a
// 4 x 4 byte transpose), then the 32-bit groups gathered so that the blue
// plane holds, in each half, the blue groups of the four vectors in order;
// the way back is the same steps reversed, with zero for the fourth bytes.
template <class B, PieceForm kForm = PieceForm::kDifferences>
void LookUpShuffleRow(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                      const ChannelTables& t) {
  using V = typename B::V;
  constexpr int kPixels = B::kBytes;  // four vectors
  if (count < kPixels) {
    LookUpRowScalar(dst, src, count, t);
    return;
  }
  TablePieces<B> p;
  CutTablePieces(t, p, kForm);
  const auto look = [](const V(&step)[16], V v) {
    if constexpr (kForm == PieceForm::kBlends)
      return LookUpBlendedPieces<B>(step, v);
    else
      return LookUpPieces<B>(step, v);
  };
  const V group = B::Halves(_mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15));
  const V zero = B::Zero();
  std::int32_t x = 0;
  for (; count - x >= kPixels; x += kPixels) {
    const std::uint8_t* in = src + 4 * x;
    const V a0 = B::Shuffle8(B::Load(in), group);
    const V a1 = B::Shuffle8(B::Load(in + B::kBytes), group);
    const V a2 = B::Shuffle8(B::Load(in + 2 * B::kBytes), group);
    const V a3 = B::Shuffle8(B::Load(in + 3 * B::kBytes), group);
    const V bg01 = B::UnpackLo32(a0, a1), bg23 = B::UnpackLo32(a2, a3);
    const V r01 = B::UnpackHi32(a0, a1), r23 = B::UnpackHi32(a2, a3);
    const V b = look(p.step[0], B::UnpackLo64(bg01, bg23));
    const V g = look(p.step[1], B::UnpackHi64(bg01, bg23));
    const V r = look(p.step[2], B::UnpackLo64(r01, r23));
    const V bg0 = B::UnpackLo32(b, g), bg1 = B::UnpackHi32(b, g);
    const V r0 = B::UnpackLo32(r, zero), r1 = B::UnpackHi32(r, zero);
    std::uint8_t* out = dst + 4 * x;
    B::Store(out, B::Shuffle8(B::UnpackLo64(bg0, r0), group));
    B::Store(out + B::kBytes, B::Shuffle8(B::UnpackHi64(bg0, r0), group));
    B::Store(out + 2 * B::kBytes, B::Shuffle8(B::UnpackLo64(bg1, r1), group));
    B::Store(out + 3 * B::kBytes, B::Shuffle8(B::UnpackHi64(bg1, r1), group));
  }
  LookUpRowScalar(dst + 4 * x, src + 4 * x, count - x, t);
}

}  // namespace
}  // namespace xkv
