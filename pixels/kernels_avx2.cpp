// The kernels that need AVX2; this file alone is compiled with it. Nothing
// here may be shared with other files' code (no inline function or template
// from a header, no standard algorithm): the linker could keep this file's
// copy for every caller, on machines without AVX2. Helpers stay in the
// anonymous namespace; row tails go to the SSE2 kernels or the twins, in
// their own files.
#include <immintrin.h>

#include "pixels/channel_lookup_blocks.h"
#include "pixels/lut3d_blocks.h"
#include "pixels/saturation_rows.h"
#include "pixels/sepia_rows.h"
#include "pixels/tint_rows.h"

namespace xkv {
namespace {

// ------------------------------------------------ saturation
// The same steps on sixteen pixels, each 128-bit half as the SSE2 kernel
// (every shuffle, unpack and pack here stays within its half), with a byte
// shuffle to split the channels and the sign instructions.
template <bool Reflect>
void SaturateRowAvx2Steps(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                          const SaturationFactor& f, const SaturationTable& t) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i split = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, -1, -1, -1, -1, 0,
                                         4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, -1, -1, -1, -1);
  const __m256i third = _mm256_set1_epi16(static_cast<short>(0xAAAB));
  const __m256i whole = _mm256_set1_epi16(static_cast<short>(f.whole));
  const __m256i wholeLimit = _mm256_set1_epi16(static_cast<short>(f.wholeLimit));
  const __m256i partScaled = _mm256_set1_epi16(static_cast<short>(f.partScaled));
  auto channel = [&](__m256i c, __m256i avg) {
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

// ------------------------------------------------ sepia
// An offset as a 16-bit lane, as the SSE2 kernel takes it.
inline std::int16_t Offset16(std::int32_t v) {
  return static_cast<std::int16_t>(v > INT16_MAX ? INT16_MAX : v < INT16_MIN ? INT16_MIN : v);
}

// The same steps on sixteen pixels, each 128-bit half as the SSE2 kernel
// (pmaddwd, the shifts, packs and unpacks all stay within their half).
template <bool kNegative>
void SepiaRowAvx2Steps(const SepiaSettings<std::int32_t>& k, std::uint8_t* dst,
                       const std::uint8_t* src, std::int32_t count) {
  const auto wR = static_cast<std::int16_t>(k.wR), wG = static_cast<std::int16_t>(k.wG),
             wB = static_cast<std::int16_t>(k.wB);
  const __m256i evenWeights = _mm256_set1_epi32(
      static_cast<std::uint16_t>(wB) | static_cast<std::uint32_t>(std::uint16_t(wR)) << 16);
  const __m256i oddWeights = _mm256_set1_epi32(static_cast<std::uint16_t>(wG));
  const std::int16_t oB = Offset16(k.offsetB), oG = Offset16(k.offsetG), oR = Offset16(k.offsetR);
  const __m256i blueGreen = _mm256_set1_epi32(static_cast<std::uint16_t>(oB) |
                                              static_cast<std::uint32_t>(std::uint16_t(oG)) << 16);
  const __m256i redFourth = _mm256_set1_epi32(static_cast<std::uint16_t>(oR) | 0x80000000u);
  const __m256i lowBytes = _mm256_set1_epi16(0x00FF), lowWords = _mm256_set1_epi32(0xFFFF);
  auto grey = [&](__m256i pixels) {
    const __m256i even = _mm256_and_si256(pixels, lowBytes);
    const __m256i odd = _mm256_srli_epi16(pixels, 8);
    __m256i s =
        _mm256_add_epi32(_mm256_madd_epi16(even, evenWeights), _mm256_madd_epi16(odd, oddWeights));
    if (kNegative)
      s = _mm256_add_epi32(s, _mm256_and_si256(_mm256_srai_epi32(s, 31), _mm256_set1_epi32(1023)));
    __m256i g = _mm256_srai_epi32(s, 10);
    if (kNegative) g = _mm256_and_si256(g, lowWords);
    return _mm256_or_si256(g, _mm256_slli_epi32(g, 16));
  };
  std::int32_t x = 0;
  for (; count - x >= 16; x += 16) {
    const auto* in = reinterpret_cast<const __m256i*>(src + 4 * x);
    auto* out = reinterpret_cast<__m256i*>(dst + 4 * x);
    const __m256i lo = grey(_mm256_loadu_si256(in)), hi = grey(_mm256_loadu_si256(in + 1));
    const __m256i bg =
        _mm256_packus_epi16(_mm256_adds_epi16(lo, blueGreen), _mm256_adds_epi16(hi, blueGreen));
    const __m256i r0 =
        _mm256_packus_epi16(_mm256_adds_epi16(lo, redFourth), _mm256_adds_epi16(hi, redFourth));
    _mm256_storeu_si256(out, _mm256_unpacklo_epi16(bg, r0));
    _mm256_storeu_si256(out + 1, _mm256_unpackhi_epi16(bg, r0));
  }
  SepiaRowSse2(k, dst + 4 * x, src + 4 * x, count - x);
}

// ------------------------------------------------ tint
// Eight pixels a step, as two groups of four double lanes.
template <bool kClamp>
void TintRowAvx2Steps(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                      const TintSettings& k) {
  const __m256i low = _mm256_set1_epi32(0xFF);
  const __m256d wR = _mm256_set1_pd(k.wR), wG = _mm256_set1_pd(k.wG), wB = _mm256_set1_pd(k.wB);
  const __m256d tR = _mm256_set1_pd(k.tR), tG = _mm256_set1_pd(k.tG), tB = _mm256_set1_pd(k.tB);
  const __m256d limit = _mm256_set1_pd(255.0);
  // Four pixels' channels as 32-bit lanes, to four finished pixel words.
  auto four = [&](__m128i b, __m128i g, __m128i r) {
    const __m256d grey = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(g), wG),
                                                     _mm256_mul_pd(_mm256_cvtepi32_pd(r), wR)),
                                       _mm256_mul_pd(_mm256_cvtepi32_pd(b), wB));
    auto channel = [&](__m256d factor) {
      const __m256d v = _mm256_mul_pd(grey, factor);
      return _mm256_cvttpd_epi32(kClamp ? _mm256_min_pd(v, limit) : v);
    };
    const __m128i outB = channel(tB), outG = channel(tG), outR = channel(tR);
    return _mm_or_si128(_mm_or_si128(outB, _mm_slli_epi32(outG, 8)), _mm_slli_epi32(outR, 16));
  };
  std::int32_t x = 0;
  for (; count - x >= 8; x += 8) {
    const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * x));
    const __m256i b = _mm256_and_si256(p, low), g = _mm256_and_si256(_mm256_srli_epi32(p, 8), low),
                  r = _mm256_and_si256(_mm256_srli_epi32(p, 16), low);
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(dst + 4 * x),
        four(_mm256_castsi256_si128(b), _mm256_castsi256_si128(g), _mm256_castsi256_si128(r)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * x + 16),
                     four(_mm256_extracti128_si256(b, 1), _mm256_extracti128_si256(g, 1),
                          _mm256_extracti128_si256(r, 1)));
  }
  TintRowSse2(dst + 4 * x, src + 4 * x, count - x, k);
}

// ------------------------------------------------ 3D look-up
// Channel values in sixteen 16-bit lanes.
typedef std::int16_t Lut3DLanes16 __attribute__((vector_size(32)));

// Sixteen pixels: bytes split into channels within each 128-bit half, so the
// 16-bit lanes hold pixels 0-3, 8-11, 4-7, 12-15.
inline void Lut3DIndicesAvx2(const std::uint8_t* src, Lut3DBlock<16>& out) {
  const __m256i split = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, -1, -1, -1, -1, 0,
                                         4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, -1, -1, -1, -1);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i s0 =
      _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)), split);
  const __m256i s1 =
      _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32)), split);
  const __m256i bg = _mm256_unpacklo_epi32(s0, s1), rr = _mm256_unpackhi_epi32(s0, s1);
  const __m256i r = _mm256_unpacklo_epi8(rr, zero), g = _mm256_unpackhi_epi8(bg, zero),
                b = _mm256_unpacklo_epi8(bg, zero);
  const __m256i div = _mm256_set1_epi16(3856);
  const Lut3DLanes16 c[3] = {Lut3DLanes16(r), Lut3DLanes16(g), Lut3DLanes16(b)};
  const Lut3DLanes16 q[3] = {Lut3DLanes16(_mm256_mulhi_epu16(r, div)),
                             Lut3DLanes16(_mm256_mulhi_epu16(g, div)),
                             Lut3DLanes16(_mm256_mulhi_epu16(b, div))};
  Lut3DLanes16 node[4], weight[4];
  Lut3DIndices(c, q, node, weight);
  // Lanes 0-3 and 8-11 hold pixels 0-7, lanes 4-7 and 12-15 pixels 8-15.
  for (int v = 0; v < 4; ++v) {
    const __m256i n = __m256i(node[v]), w = __m256i(weight[v]);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.entry[v]), _mm256_unpacklo_epi16(n, w));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.entry[v] + 8), _mm256_unpackhi_epi16(n, w));
  }
}

// All three components of a pixel and the 0 in one register.
inline __m128i Lut3DPixelAvx2(const double* nodes, const double* weights, const Lut3DBlock<16>& k,
                              int i) {
  auto term = [&](int v) __attribute__((always_inline)) {
    const std::uint32_t e = k.entry[v][i];
    return _mm256_mul_pd(_mm256_broadcast_pd(reinterpret_cast<const __m128d*>(weights + (e >> 16))),
                         _mm256_load_pd(nodes + (e & 0xFFFF)));
  };
  const __m256d s = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(term(0), term(1)), term(2)), term(3));
  return _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_set1_pd(255.0), s));
}

}  // namespace

void LookUpRowAvx2(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                   const ChannelTables& t) {
  if (t.wide.exact)
    LookUpLineRow<Bytes32, LineForm::kWide>(dst, src, count, t);
  else
    LookUpShuffleRow<Bytes32, PieceForm::kBlends>(dst, src, count, t);
}

void SaturateRowAvx2(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                     const SaturationFactor& f, const SaturationTable& t) {
  if (f.reflect)
    SaturateRowAvx2Steps<true>(dst, src, count, f, t);
  else
    SaturateRowAvx2Steps<false>(dst, src, count, f, t);
}

void SepiaRowAvx2(const SepiaSettings<std::int32_t>& k, std::uint8_t* dst, const std::uint8_t* src,
                  std::int32_t count) {
  if (k.wR < 0 || k.wG < 0 || k.wB < 0)
    SepiaRowAvx2Steps<true>(k, dst, src, count);
  else
    SepiaRowAvx2Steps<false>(k, dst, src, count);
}

void TintRowAvx2(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                 const TintSettings& k) {
  if (TintMayClamp(k))
    TintRowAvx2Steps<true>(dst, src, count, k);
  else
    TintRowAvx2Steps<false>(dst, src, count, k);
}

// The next block's integer work is done before this block's products, so
// that its stores have long been made when they are read.
void Lut3DRowAvx2(const Lut3DTables& t, const double* table, const Lut3DNodes& n, std::uint8_t* dst,
                  const std::uint8_t* src, std::int32_t count) {
  const double* weights = t.weights[0];
  Lut3DBlock<16> k[2];
  Lut3DBlock<16>*now = &k[0], *next = &k[1];
  const std::int32_t blocks = count / 16;
  if (blocks > 0) Lut3DIndicesAvx2(src, *now);
  for (std::int32_t i = 0; i < blocks; ++i) {
    if (i + 1 < blocks) Lut3DIndicesAvx2(src + 64 * (i + 1), *next);
    std::uint8_t* out = dst + 64 * i;
#pragma GCC unroll 4
    for (int j = 0; j < 16; j += 4)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * j),
                       Lut3DPackFour(Lut3DPixelAvx2(n.v, weights, *now, j),
                                     Lut3DPixelAvx2(n.v, weights, *now, j + 1),
                                     Lut3DPixelAvx2(n.v, weights, *now, j + 2),
                                     Lut3DPixelAvx2(n.v, weights, *now, j + 3)));
    Lut3DBlock<16>* done = now;
    now = next, next = done;
  }
  Lut3DRowSse2(t, table, n, dst + 64 * blocks, src + 64 * blocks, count - 16 * blocks);
}
}  // namespace xkv
