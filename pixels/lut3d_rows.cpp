// The 3D look-up's SSE2 block kernel and its table of variants.
#include "pixels/lut3d_blocks.h"

namespace xkv {
namespace {

// Channel values in eight 16-bit lanes.
typedef std::int16_t Lut3DLanes8 __attribute__((vector_size(16)));

// Eight pixels, in order.
inline void Lut3DIndicesSse2(const std::uint8_t* src, Lut3DBlock<kLutBlock>& out) {
  const __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
  const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
  const __m128i low = _mm_set1_epi32(0xFF);
  const __m128i b = _mm_packs_epi32(_mm_and_si128(p0, low), _mm_and_si128(p1, low));
  const __m128i g = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(p0, 8), low),
                                    _mm_and_si128(_mm_srli_epi32(p1, 8), low));
  const __m128i r = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(p0, 16), low),
                                    _mm_and_si128(_mm_srli_epi32(p1, 16), low));
  const __m128i div = _mm_set1_epi16(3856);
  const Lut3DLanes8 c[3] = {Lut3DLanes8(r), Lut3DLanes8(g), Lut3DLanes8(b)};
  const Lut3DLanes8 q[3] = {Lut3DLanes8(_mm_mulhi_epu16(r, div)),
                            Lut3DLanes8(_mm_mulhi_epu16(g, div)),
                            Lut3DLanes8(_mm_mulhi_epu16(b, div))};
  Lut3DLanes8 node[4], weight[4];
  Lut3DIndices(c, q, node, weight);
  for (int v = 0; v < 4; ++v) {
    const __m128i n = __m128i(node[v]), w = __m128i(weight[v]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.entry[v]), _mm_unpacklo_epi16(n, w));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.entry[v] + 4), _mm_unpackhi_epi16(n, w));
  }
}

// One pixel as two pairs of components, blue and green, red and 0, each as
// the twin works it. The results as 32-bit lanes blue, green, red, 0.
inline __m128i Lut3DPixelSse2(const double* nodes, const double* weights,
                              const Lut3DBlock<kLutBlock>& k, int i) {
  const std::uint32_t e0 = k.entry[0][i], e1 = k.entry[1][i], e2 = k.entry[2][i],
                      e3 = k.entry[3][i];
  const __m128d a = _mm_load_pd(weights + (e0 >> 16)), b = _mm_load_pd(weights + (e1 >> 16)),
                c = _mm_load_pd(weights + (e2 >> 16)), d = _mm_load_pd(weights + (e3 >> 16));
  const double *v0 = nodes + (e0 & 0xFFFF), *v1 = nodes + (e1 & 0xFFFF),
               *v2 = nodes + (e2 & 0xFFFF), *v3 = nodes + (e3 & 0xFFFF);
  __m128d bg = _mm_mul_pd(a, _mm_load_pd(v0));
  bg = _mm_add_pd(bg, _mm_mul_pd(b, _mm_load_pd(v1)));
  bg = _mm_add_pd(bg, _mm_mul_pd(c, _mm_load_pd(v2)));
  bg = _mm_add_pd(bg, _mm_mul_pd(d, _mm_load_pd(v3)));
  __m128d r = _mm_mul_pd(a, _mm_load_pd(v0 + 2));
  r = _mm_add_pd(r, _mm_mul_pd(b, _mm_load_pd(v1 + 2)));
  r = _mm_add_pd(r, _mm_mul_pd(c, _mm_load_pd(v2 + 2)));
  r = _mm_add_pd(r, _mm_mul_pd(d, _mm_load_pd(v3 + 2)));
  const __m128d top = _mm_set1_pd(255.0);
  return _mm_unpacklo_epi64(_mm_cvttpd_epi32(_mm_min_pd(top, bg)),
                            _mm_cvttpd_epi32(_mm_min_pd(top, r)));
}

}  // namespace

void Lut3DRowScalar(const Lut3DTables& t, const double* table, const Lut3DNodes&, std::uint8_t* dst,
                    const std::uint8_t* src, std::int32_t count) {
  Lut3DRowScalar(t, table, dst, src, count);
}

void Lut3DRowSse2(const Lut3DTables& t, const double* table, const Lut3DNodes& n, std::uint8_t* dst,
                  const std::uint8_t* src, std::int32_t count) {
  const double* weights = t.weights[0];
  Lut3DBlock<kLutBlock> k;
  std::int32_t x = 0;
  for (; count - x >= kLutBlock; x += kLutBlock) {
    Lut3DIndicesSse2(src + 4 * x, k);
#pragma GCC unroll 2
    for (int i = 0; i < 8; i += 4)
      _mm_storeu_si128(
          reinterpret_cast<__m128i*>(dst + 4 * (x + i)),
          Lut3DPackFour(Lut3DPixelSse2(n.v, weights, k, i), Lut3DPixelSse2(n.v, weights, k, i + 1),
                        Lut3DPixelSse2(n.v, weights, k, i + 2),
                        Lut3DPixelSse2(n.v, weights, k, i + 3)));
  }
  Lut3DRowScalar(t, table, dst + 4 * x, src + 4 * x, count - x);
}
const Variant<Lut3DRowKernel> kLut3DRowVariants[4] = {
    {"scalar", Level::kScalar, Lut3DRowScalar},
    {"sse2", Level::kSse2, Lut3DRowSse2},
    {"avx2", Level::kAvx2, Lut3DRowAvx2},
    {"avx512", Level::kAvx512, Lut3DRowAvx512},
};

}  // namespace xkv
