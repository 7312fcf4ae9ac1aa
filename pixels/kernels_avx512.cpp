// The kernels that need AVX-512 (the foundation and its byte and word
// instructions); this file alone is compiled with them. Nothing here may be
// shared with other files' code (no inline function or template from a
// header, no standard algorithm): the linker could keep this file's copy for
// every caller, on machines without AVX-512. Helpers stay in the anonymous
// namespace; row tails go to the AVX2 and SSE2 kernels, in their own files.
#include <immintrin.h>

#include "pixels/channel_lookup_blocks.h"
#include "pixels/lut3d_blocks.h"
#include "pixels/tint_rows.h"

namespace xkv {
namespace {

// GCC's plain forms of these intrinsics take the lanes that a mask would
// keep from a vector left undefined on purpose, which GCC 12 reports as maybe
// used uninitialised wherever they are inlined. Their zero-masking forms with
// every lane selected compile to the same instructions and leave nothing
// undefined.
constexpr __mmask8 kEveryLane = 0xFF;
inline __m512d ToDoubles(__m256i v) { return _mm512_maskz_cvtepi32_pd(kEveryLane, v); }
inline __m256i TruncatedToInts(__m512d v) { return _mm512_maskz_cvttpd_epi32(kEveryLane, v); }
inline __m512d Min(__m512d a, __m512d b) { return _mm512_maskz_min_pd(kEveryLane, a, b); }
inline __m512i WordsToQuads(__m128i v) { return _mm512_maskz_cvtepu16_epi64(kEveryLane, v); }
inline __m512d Permute(__m512i index, __m512d v) {
  return _mm512_maskz_permutexvar_pd(kEveryLane, index, v);
}
// Two halves in one register.
inline __m512d Halves(__m256d lower, __m256d upper) {
  const __m512d low = _mm512_maskz_insertf64x4(kEveryLane, _mm512_setzero_pd(), lower, 0);
  return _mm512_maskz_insertf64x4(kEveryLane, low, upper, 1);
}

// ------------------------------------------------ tint
// Eight pixels a step in eight double lanes.
template <bool kClamp>
void TintRowAvx512Steps(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                        const TintSettings& k) {
  const __m256i low = _mm256_set1_epi32(0xFF);
  const __m512d wR = _mm512_set1_pd(k.wR), wG = _mm512_set1_pd(k.wG), wB = _mm512_set1_pd(k.wB);
  const __m512d tR = _mm512_set1_pd(k.tR), tG = _mm512_set1_pd(k.tG), tB = _mm512_set1_pd(k.tB);
  const __m512d limit = _mm512_set1_pd(255.0);
  std::int32_t x = 0;
  for (; count - x >= 8; x += 8) {
    const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * x));
    const __m256i b = _mm256_and_si256(p, low), g = _mm256_and_si256(_mm256_srli_epi32(p, 8), low),
                  r = _mm256_and_si256(_mm256_srli_epi32(p, 16), low);
    const __m512d grey = _mm512_add_pd(
        _mm512_add_pd(_mm512_mul_pd(ToDoubles(g), wG), _mm512_mul_pd(ToDoubles(r), wR)),
        _mm512_mul_pd(ToDoubles(b), wB));
    auto channel = [&](__m512d factor) {
      const __m512d v = _mm512_mul_pd(grey, factor);
      return TruncatedToInts(kClamp ? Min(v, limit) : v);
    };
    const __m256i outB = channel(tB), outG = channel(tG), outR = channel(tR);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * x),
                        _mm256_or_si256(_mm256_or_si256(outB, _mm256_slli_epi32(outG, 8)),
                                        _mm256_slli_epi32(outR, 16)));
  }
  TintRowSse2(dst + 4 * x, src + 4 * x, count - x, k);
}

// ------------------------------------------------ 3D look-up
// The 512-bit kernel's integer work for 32 pixels, in order: each vertex's
// node position, and the remainders sorted, m1 >= m2 >= m3.
struct Lut3DBlock32 {
  alignas(64) std::uint16_t node[4][32];
  alignas(64) std::uint16_t m[3][32];
};

typedef std::int16_t Lut3DLanes32 __attribute__((vector_size(64)));

inline void Lut3DIndicesAvx512(const std::uint8_t* src, Lut3DBlock32& out) {
  const __m512i p0 = _mm512_loadu_si512(src), p1 = _mm512_loadu_si512(src + 64);
  // Word 2i of the pixels is blue | green << 8 of pixel i, word 2i + 1 red | alpha << 8.
  const __m512i even =
      _mm512_set_epi16(62, 60, 58, 56, 54, 52, 50, 48, 46, 44, 42, 40, 38, 36, 34, 32, 30, 28, 26,
                       24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
  const __m512i odd = _mm512_add_epi16(even, _mm512_set1_epi16(1));
  const __m512i bg = _mm512_permutex2var_epi16(p0, even, p1);
  const __m512i ra = _mm512_permutex2var_epi16(p0, odd, p1);
  const __m512i low = _mm512_set1_epi16(0xFF);
  const __m512i b = _mm512_and_si512(bg, low), g = _mm512_srli_epi16(bg, 8),
                r = _mm512_and_si512(ra, low);
  const __m512i div = _mm512_set1_epi16(3856);
  const Lut3DLanes32 c[3] = {Lut3DLanes32(r), Lut3DLanes32(g), Lut3DLanes32(b)};
  const Lut3DLanes32 q[3] = {Lut3DLanes32(_mm512_mulhi_epu16(r, div)),
                             Lut3DLanes32(_mm512_mulhi_epu16(g, div)),
                             Lut3DLanes32(_mm512_mulhi_epu16(b, div))};
  Lut3DLanes32 node[4], m[3];
  Lut3DNodesAndRemainders(c, q, node, m);
  for (int v = 0; v < 4; ++v) _mm512_store_si512(out.node[v], __m512i(node[v]));
  for (int j = 0; j < 3; ++j) _mm512_store_si512(out.m[j], __m512i(m[j]));
}

// The fractions m / 17.0 of eight pixels' remainders, from the table held
// in registers.
inline __m512d Lut3DFractionsAvx512(const std::uint16_t* m, const __m512d (&fraction)[2],
                                    __m512d sixteen) {
  const __m512i lanes = WordsToQuads(_mm_load_si128(reinterpret_cast<const __m128i*>(m)));
  const __m512d f = _mm512_permutex2var_pd(fraction[0], lanes, fraction[1]);
  return _mm512_mask_mov_pd(f, _mm512_cmpeq_epi64_mask(lanes, _mm512_set1_epi64(16)), sixteen);
}

// Two pixels, i and i + 1, in the two halves of each register: weight v of
// both from the eight pixels' weights in w[v], the same products and sums
// as the twin's. The results as 32-bit lanes blue, green, red, 0 of each.
inline __m256i Lut3DPairAvx512(const double* nodes, const Lut3DBlock32& k, int i,
                               const __m512d (&w)[4], __m512i pick) {
  auto term = [&](int v) __attribute__((always_inline)) {
    const __m512d n =
        Halves(_mm256_load_pd(nodes + k.node[v][i]), _mm256_load_pd(nodes + k.node[v][i + 1]));
    return _mm512_mul_pd(Permute(pick, w[v]), n);
  };
  const __m512d s = _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(term(0), term(1)), term(2)), term(3));
  return TruncatedToInts(Min(_mm512_set1_pd(255.0), s));
}

// Eight pixels' results, two a register, packed into 32 bytes in order with
// the saturation of Lut3DPackFour.
inline __m256i Lut3DPackEight(__m256i p01, __m256i p23, __m256i p45, __m256i p67) {
  // Within each 128-bit half: pixels 0, 2, 4, 6, then 1, 3, 5, 7.
  const __m256i bytes =
      _mm256_packus_epi16(_mm256_packs_epi32(p01, p23), _mm256_packs_epi32(p45, p67));
  return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

}  // namespace

void TintRowAvx512(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                   const TintSettings& k) {
  if (TintMayClamp(k))
    TintRowAvx512Steps<true>(dst, src, count, k);
  else
    TintRowAvx512Steps<false>(dst, src, count, k);
}

// Tables that are no line: 64 pixels a step by byte shuffles on planes, the
// rest of the row through the AVX2 kernel, which takes the lines too.
void LookUpRowAvx512(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                     const ChannelTables& t) {
  std::int32_t x = 0;
  if (!t.wide.exact) {
    x = count - count % 64;
    LookUpShuffleRow<Bytes64, PieceForm::kBlends>(dst, src, x, t);
  }
  LookUpRowAvx2(dst + 4 * x, src + 4 * x, count - x, t);
}

// Blocks of 32 pixels; the rest goes through the AVX2 kernel.
void Lut3DRowAvx512(const Lut3DTables& t, const double* table, const Lut3DNodes& n,
                    std::uint8_t* dst, const std::uint8_t* src, std::int32_t count) {
  const __m512d fraction[2] = {_mm512_loadu_pd(t.fraction), _mm512_loadu_pd(t.fraction + 8)};
  const __m512d sixteen = _mm512_set1_pd(t.fraction[16]), one = _mm512_set1_pd(1.0);
  const __m512i pick[4] = {
      _mm512_set_epi64(1, 1, 1, 1, 0, 0, 0, 0), _mm512_set_epi64(3, 3, 3, 3, 2, 2, 2, 2),
      _mm512_set_epi64(5, 5, 5, 5, 4, 4, 4, 4), _mm512_set_epi64(7, 7, 7, 7, 6, 6, 6, 6)};
  // As in the AVX2 kernel, the next block's integer work comes before this
  // block's products.
  Lut3DBlock32 blocks32[2];
  Lut3DBlock32 *now = &blocks32[0], *next = &blocks32[1];
  const std::int32_t blocks = count / 32;
  if (blocks > 0) Lut3DIndicesAvx512(src, *now);
  for (std::int32_t b = 0; b < blocks; ++b) {
    if (b + 1 < blocks) Lut3DIndicesAvx512(src + 128 * (b + 1), *next);
    const Lut3DBlock32& k = *now;
    std::uint8_t* out = dst + 128 * b;
    for (int g = 0; g < 4; ++g) {
      // 1 - f1, f1 - f2, f2 - f3 and f3, as the twin subtracts them.
      const __m512d f1 = Lut3DFractionsAvx512(k.m[0] + 8 * g, fraction, sixteen),
                    f2 = Lut3DFractionsAvx512(k.m[1] + 8 * g, fraction, sixteen),
                    f3 = Lut3DFractionsAvx512(k.m[2] + 8 * g, fraction, sixteen);
      const __m512d w[4] = {_mm512_sub_pd(one, f1), _mm512_sub_pd(f1, f2), _mm512_sub_pd(f2, f3),
                            f3};
      const int i = 8 * g;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * i),
                          Lut3DPackEight(Lut3DPairAvx512(n.v, k, i, w, pick[0]),
                                         Lut3DPairAvx512(n.v, k, i + 2, w, pick[1]),
                                         Lut3DPairAvx512(n.v, k, i + 4, w, pick[2]),
                                         Lut3DPairAvx512(n.v, k, i + 6, w, pick[3])));
    }
    Lut3DBlock32* done = now;
    now = next, next = done;
  }
  Lut3DRowAvx2(t, table, n, dst + 128 * blocks, src + 128 * blocks, count - 32 * blocks);
}

}  // namespace xkv
