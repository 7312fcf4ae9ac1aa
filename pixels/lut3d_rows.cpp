// The 3D look-up's SSE2 block kernel and its table of variants.
#include "pixels/lut3d_blocks.h"

namespace xkv {
namespace {

// Channel values in eight 16-bit lanes.
typedef std::int16_t Lut3DLanes8 __attribute__((vector_size(16)));

// A block's integer work as the SSE2 kernel keeps it: the positions of V0 to
// V3 among the nodes and of the four weights, in doubles, each a 16-bit
// lane as the vector arithmetic leaves it, so that a pixel's eight numbers
// are eight plain loads.
struct Lut3DBlockSse2 {
  std::uint16_t node[4][kLutBlock];
  std::uint16_t weight[4][kLutBlock];
};

// Eight pixels, in order.
inline void Lut3DIndicesSse2(const std::uint8_t* src, Lut3DBlockSse2& out) {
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
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.node[v]), __m128i(node[v]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.weight[v]), __m128i(weight[v]));
  }
}

// One pixel as two pairs of components, blue and green, red and 0, each as
// the twin works it. The results as 32-bit lanes blue, green, red, 0. With
// kCut false (bounded nodes) the cut at 255 is left to the packs.
template <bool kCut>
inline __m128i Lut3DPixelSse2(const double* nodes, const double* weights, const Lut3DBlockSse2& k,
                              int i) {
  const __m128d a = _mm_load_pd(weights + k.weight[0][i]),
                b = _mm_load_pd(weights + k.weight[1][i]),
                c = _mm_load_pd(weights + k.weight[2][i]),
                d = _mm_load_pd(weights + k.weight[3][i]);
  const double *v0 = nodes + k.node[0][i], *v1 = nodes + k.node[1][i], *v2 = nodes + k.node[2][i],
               *v3 = nodes + k.node[3][i];
  __m128d bg = _mm_mul_pd(a, _mm_load_pd(v0));
  bg = _mm_add_pd(bg, _mm_mul_pd(b, _mm_load_pd(v1)));
  bg = _mm_add_pd(bg, _mm_mul_pd(c, _mm_load_pd(v2)));
  bg = _mm_add_pd(bg, _mm_mul_pd(d, _mm_load_pd(v3)));
  __m128d r = _mm_mul_pd(a, _mm_load_pd(v0 + 2));
  r = _mm_add_pd(r, _mm_mul_pd(b, _mm_load_pd(v1 + 2)));
  r = _mm_add_pd(r, _mm_mul_pd(c, _mm_load_pd(v2 + 2)));
  r = _mm_add_pd(r, _mm_mul_pd(d, _mm_load_pd(v3 + 2)));
  if (kCut) {
    const __m128d top = _mm_set1_pd(255.0);
    bg = _mm_min_pd(top, bg);
    r = _mm_min_pd(top, r);
  }
  return _mm_unpacklo_epi64(_mm_cvttpd_epi32(bg), _mm_cvttpd_epi32(r));
}

// The next block's integer work is done before this block's products: the
// two are then independent work that the processor overlaps, where one
// block's products would otherwise wait on its own integer work.
template <bool kCut>
void Lut3DRowSse2Steps(const double* weights, const Lut3DNodes& n, std::uint8_t* dst,
                       const std::uint8_t* src, std::int32_t blocks) {
  Lut3DBlockSse2 k[2];
  Lut3DBlockSse2 *now = &k[0], *next = &k[1];
  Lut3DIndicesSse2(src, *now);
  for (std::int32_t i = 0; i < blocks; ++i) {
    if (i + 1 < blocks) Lut3DIndicesSse2(src + 4 * kLutBlock * (i + 1), *next);
    std::uint8_t* out = dst + 4 * kLutBlock * i;
#pragma GCC unroll 2
    for (int j = 0; j < kLutBlock; j += 4)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * j),
                       Lut3DPackFour(Lut3DPixelSse2<kCut>(n.v, weights, *now, j),
                                     Lut3DPixelSse2<kCut>(n.v, weights, *now, j + 1),
                                     Lut3DPixelSse2<kCut>(n.v, weights, *now, j + 2),
                                     Lut3DPixelSse2<kCut>(n.v, weights, *now, j + 3)));
    Lut3DBlockSse2* done = now;
    now = next, next = done;
  }
}

}  // namespace

void Lut3DRowScalar(const Lut3DTables& t, const double* table, const Lut3DNodes&, std::uint8_t* dst,
                    const std::uint8_t* src, std::int32_t count) {
  Lut3DRowScalar(t, table, dst, src, count);
}

void Lut3DRowSse2(const Lut3DTables& t, const double* table, const Lut3DNodes& n, std::uint8_t* dst,
                  const std::uint8_t* src, std::int32_t count) {
  const std::int32_t blocks = count / kLutBlock;
  // The node copy is read only where a block is: a shorter row may come
  // with none made.
  if (blocks > 0) {
    if (n.bounded)
      Lut3DRowSse2Steps<false>(t.weights[0], n, dst, src, blocks);
    else
      Lut3DRowSse2Steps<true>(t.weights[0], n, dst, src, blocks);
  }
  const std::int32_t x = blocks * kLutBlock;
  Lut3DRowScalar(t, table, dst + 4 * x, src + 4 * x, count - x);
}
const Variant<Lut3DRowKernel> kLut3DRowVariants[4] = {
    {"scalar", Level::kScalar, Lut3DRowScalar},
    {"sse2", Level::kSse2, Lut3DRowSse2},
    {"avx2", Level::kAvx2, Lut3DRowAvx2},
    {"avx512", Level::kAvx512, Lut3DRowAvx512},
};

}  // namespace xkv
