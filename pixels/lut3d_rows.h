// The 3D look-up's row kernels: tetrahedral interpolation of each pixel of a
// row between four nodes of the table. The scalar twin works one pixel at a
// time from small per-channel tables. The block kernels first do the integer
// work for eight (SSE2), sixteen (AVX2) or 32 (AVX-512) pixels at once in
// 16-bit lanes: the four nodes and the four weights of each pixel, found by
// compares instead of look-ups. Then they work the double products, two or
// four components of one pixel a step, or (AVX-512) all of two pixels, from
// a copy of the nodes laid out for whole-vector loads. Every path makes the
// same double multiplications and additions in the same order, and clamps
// and truncates alike, so they give the same bytes.
#pragma once
#include <emmintrin.h>
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "pixels/cpu.h"
#include "pixels/lut3d_table.h"
#include "pixels/pixel_word.h"

namespace xkv {

// Distances in the table, in doubles, between neighbouring nodes on each axis.
constexpr std::uint32_t kLutStrideBlue = kLutComponents;
constexpr std::uint32_t kLutStrideGreen = kLutPositions * kLutStrideBlue;
constexpr std::uint32_t kLutStrideRed = kLutPositions * kLutStrideGreen;

// For one key (c mod 17 of red, green and blue): the axes of the largest and
// second largest fraction, and the three remainders sorted, largest first.
struct LutAxisOrder {
  std::uint8_t first, second;
  std::uint8_t m1, m2, m3;
};

// Everything about a pixel that depends on one channel value c alone: the
// lower node c div 17 as a table position, the step to the upper node (none
// at 255, where the upper index is cut to 15), and c mod 17 scaled into the
// order key.
struct LutAxisEntry {
  std::uint16_t base;
  std::uint16_t step;
  std::uint16_t key;
};

struct Lut3DTables {
  LutAxisEntry axis[3][256];  // red, green, blue
  double fraction[17];        // m / 17.0
  // By key r * 289 + g * 17 + b: the first of the six orders whose
  // comparisons hold, in the documented order.
  LutAxisOrder order[17 * 17 * 17];
  // The weights for the block kernels, each in two lanes: with f(17) = 1,
  // entry a * 18 + b is f(a) - f(b). A pixel's 1 - f1, f1 - f2, f2 - f3 and
  // f3 are entries (17, m1), (m1, m2), (m2, m3) and (m3, 0), the same
  // subtractions as the scalar twin's (f3 - 0 is f3).
  alignas(16) double weights[18 * 18][2];
};

inline Lut3DTables BuildLut3DTables() {
  Lut3DTables t{};
  constexpr std::uint32_t stride[3] = {kLutStrideRed, kLutStrideGreen, kLutStrideBlue};
  constexpr int keyScale[3] = {17 * 17, 17, 1};
  for (int c = 0; c < 256; ++c) {
    const int i0 = c / 17;
    const int i1 = i0 + 1 > 15 ? 15 : i0 + 1;
    for (int a = 0; a < 3; ++a) {
      LutAxisEntry& e = t.axis[a][c];
      e.base = static_cast<std::uint16_t>(i0 * stride[a]);
      e.step = static_cast<std::uint16_t>((i1 - i0) * stride[a]);
      e.key = static_cast<std::uint16_t>(c % 17 * keyScale[a]);
    }
  }
  for (int m = 0; m < 17; ++m) t.fraction[m] = static_cast<double>(m) / 17.0;
  // The fraction grows with c mod 17, so the order of the fractions is the
  // order of those remainders.
  for (int r = 0; r < 17; ++r)
    for (int g = 0; g < 17; ++g)
      for (int b = 0; b < 17; ++b) {
        int o[3];
        auto set = [&](int p, int q, int s) { o[0] = p, o[1] = q, o[2] = s; };
        if (r >= g && g >= b)
          set(0, 1, 2);
        else if (r >= b && b >= g)
          set(0, 2, 1);
        else if (b >= r && r >= g)
          set(2, 0, 1);
        else if (g >= r && r >= b)
          set(1, 0, 2);
        else if (g >= b && b >= r)
          set(1, 2, 0);
        else
          set(2, 1, 0);  // b >= g >= r
        const int m[3] = {r, g, b};
        LutAxisOrder& e = t.order[r * 289 + g * 17 + b];
        e.first = static_cast<std::uint8_t>(o[0]);
        e.second = static_cast<std::uint8_t>(o[1]);
        e.m1 = static_cast<std::uint8_t>(m[o[0]]);
        e.m2 = static_cast<std::uint8_t>(m[o[1]]);
        e.m3 = static_cast<std::uint8_t>(m[o[2]]);
      }
  for (int a = 0; a < 18; ++a)
    for (int b = 0; b < 18; ++b) {
      const double fa = a == 17 ? 1.0 : t.fraction[a], fb = b == 17 ? 1.0 : t.fraction[b];
      for (double& w : t.weights[a * 18 + b]) w = fa - fb;
    }
  return t;
}

inline const Lut3DTables& Lut3DInterpolation() {
  static const Lut3DTables tables = BuildLut3DTables();
  return tables;
}

// Components 0 and 1 in one register, component 2 in the low half of
// another: the same multiplications and additions in the same order, two at a
// time. Clamping by max(v, 0) then min(v, 255) gives 0 for a value that is
// not a number, and truncation is the conversion's own.
inline std::uint32_t Lut3DPixelScalar(const double* v0, const double* v1, const double* v2,
                                      const double* v3, double w0, double w1, double w2,
                                      double w3) {
  const __m128d a = _mm_set1_pd(w0), b = _mm_set1_pd(w1), c = _mm_set1_pd(w2), d = _mm_set1_pd(w3);
  __m128d rg = _mm_mul_pd(a, _mm_loadu_pd(v0));
  rg = _mm_add_pd(rg, _mm_mul_pd(b, _mm_loadu_pd(v1)));
  rg = _mm_add_pd(rg, _mm_mul_pd(c, _mm_loadu_pd(v2)));
  rg = _mm_add_pd(rg, _mm_mul_pd(d, _mm_loadu_pd(v3)));
  __m128d bl = _mm_mul_sd(a, _mm_load_sd(v0 + 2));
  bl = _mm_add_sd(bl, _mm_mul_sd(b, _mm_load_sd(v1 + 2)));
  bl = _mm_add_sd(bl, _mm_mul_sd(c, _mm_load_sd(v2 + 2)));
  bl = _mm_add_sd(bl, _mm_mul_sd(d, _mm_load_sd(v3 + 2)));
  const __m128d zero = _mm_setzero_pd(), top = _mm_set1_pd(255.0);
  rg = _mm_min_pd(_mm_max_pd(rg, zero), top);
  bl = _mm_min_sd(_mm_max_sd(bl, zero), top);
  const __m128i red_green = _mm_cvttpd_epi32(rg);  // red in lane 0, green in lane 1
  const std::uint32_t red = static_cast<std::uint32_t>(_mm_cvtsi128_si32(red_green));
  const std::uint32_t green =
      static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(red_green, 4)));
  const std::uint32_t blue = static_cast<std::uint32_t>(_mm_cvttsd_si32(bl));
  return PackPixel(blue, green, red);
}

// One row, one pixel at a time. For each component x:
// (1 - f1) T[V0][x] + (f1 - f2) T[V1][x] + (f2 - f3) T[V2][x] + f3 T[V3][x],
// summed from the left.
inline void Lut3DRowScalar(const Lut3DTables& t, const double* table, std::uint8_t* dst,
                           const std::uint8_t* src, std::int32_t count) {
  for (std::int32_t x = 0; x < count; ++x) {
    const std::uint32_t p = LoadPixel(src + 4 * x);
    const LutAxisEntry& R = t.axis[0][(p >> 16) & 0xFF];
    const LutAxisEntry& G = t.axis[1][(p >> 8) & 0xFF];
    const LutAxisEntry& B = t.axis[2][p & 0xFF];
    const std::uint32_t step[3] = {R.step, G.step, B.step};
    const LutAxisOrder o = t.order[R.key + G.key + B.key];
    const double f1 = t.fraction[o.m1], f2 = t.fraction[o.m2], f3 = t.fraction[o.m3];
    const double* v0 = table + (R.base + G.base + B.base);
    const double* v1 = v0 + step[o.first];
    const double* v2 = v1 + step[o.second];
    const double* v3 = v0 + (step[0] + step[1] + step[2]);
    StorePixel(dst + 4 * x, Lut3DPixelScalar(v0, v1, v2, v3, 1.0 - f1, f1 - f2, f2 - f3, f3));
  }
}

// The used nodes, 16 per axis, for the block kernels: four doubles each,
// components 2, 1, 0 (blue, green, red as the pixel's bytes go) and 0, on
// 32-byte boundaries, so that a node is one aligned load whose results come
// out in byte order, and the fourth lane stays 0.
constexpr std::uint32_t kNodeStrideBlue = 4;
constexpr std::uint32_t kNodeStrideGreen = 16 * kNodeStrideBlue;
constexpr std::uint32_t kNodeStrideRed = 16 * kNodeStrideGreen;
struct Lut3DNodes {
  alignas(32) double v[16 * 16 * 16 * 4];
};

inline void FillLut3DNodes(const double* table, Lut3DNodes& n) {
  for (int r = 0; r < 16; ++r)
    for (int g = 0; g < 16; ++g)
      for (int b = 0; b < 16; ++b) {
        const double* from = table + r * kLutStrideRed + g * kLutStrideGreen + b * kLutStrideBlue;
        double* to = n.v + r * kNodeStrideRed + g * kNodeStrideGreen + b * kNodeStrideBlue;
        to[0] = from[2], to[1] = from[1], to[2] = from[0], to[3] = 0.0;
      }
}

// The fewest pixels a block kernel works at once; shorter rows, and a row's
// last pixels, go through the scalar twin, which reads no node copy.
constexpr int kLutBlock = 8;

// A block's integer work: for each pixel the positions of V0 to V3 among the
// nodes and of its four weights, in doubles.
template <int N>
struct Lut3DBlock {
  std::uint32_t entry[4][N];  // V0 to V3: the node's position | its weight's << 16
};

// Channel values in eight or sixteen 16-bit lanes.
typedef std::int16_t Lut3DLanes8 __attribute__((vector_size(16)));
typedef std::int16_t Lut3DLanes16 __attribute__((vector_size(32)));

// c div 17 is (c × 3856) >> 16 for every c from 0 to 255.
constexpr bool DivisionBy17Holds() {
  for (int c = 0; c < 256; ++c)
    if ((c * 3856) >> 16 != c / 17) return false;
  return true;
}
static_assert(DivisionBy17Holds(), "the multiply and shift is c div 17");

// The integer work from the channel values c and their c div 17, written
// once for every width as vector arithmetic and compiled inline into each
// kernel with that kernel's instructions. The largest fraction's axis is the
// first of red, green, blue whose remainder is the largest, the smallest's
// the last of them whose remainder is the smallest: these are the axes that
// the six orders, tried in the documented sequence, pick. V1 is one step on
// the first axis from V0, V2 every step but the smallest fraction's, V3
// every step.
// The instruction sets of the 512-bit kernel.
#define XKV_LUT3D_AVX512 __attribute__((target("avx2,avx512f,avx512bw")))

// The compiler works vector arithmetic in the instructions of the function
// it is written in, before inlining, so the 512-bit kernel has a copy of its
// own made from the same text with that kernel's instruction set. The
// remainders come out sorted, m1 >= m2 >= m3.
#define XKV_LUT3D_NODES_AND_REMAINDERS(NAME, ...)                                             \
  template <class W>                                                                          \
  __attribute__((always_inline)) __VA_ARGS__ inline void NAME(const W(&c)[3], const W(&q)[3], \
                                                              W(&node)[4], W(&m)[3]) {        \
    const W mR = c[0] - q[0] * 17, mG = c[1] - q[1] * 17, mB = c[2] - q[2] * 17;              \
    const W sR = ~(c[0] == 255) & std::int16_t{kNodeStrideRed};                               \
    const W sG = ~(c[1] == 255) & std::int16_t{kNodeStrideGreen};                             \
    const W sB = ~(c[2] == 255) & std::int16_t{kNodeStrideBlue};                              \
    const W gOverR = mG > mR, bOverR = mB > mR, bOverG = mB > mG;                             \
    const W notRed = gOverR | bOverR, notBlue = bOverR | bOverG;                              \
    const W firstNotRed = (bOverG & sB) | (~bOverG & sG);                                     \
    const W first = (notRed & firstNotRed) | (~notRed & sR);                                  \
    const W lastNotBlue = (gOverR & sR) | (~gOverR & sG);                                     \
    const W last = (notBlue & lastNotBlue) | (~notBlue & sB);                                 \
    const W v0 = (q[0] << 10) + (q[1] << 6) + (q[2] << 2);                                    \
    const W v3 = v0 + sR + sG + sB;                                                           \
    node[0] = v0, node[1] = v0 + first, node[2] = v3 - last, node[3] = v3;                    \
    const W maxRG = mR > mG ? mR : mG, minRG = mR < mG ? mR : mG;                             \
    const W upper = maxRG < mB ? maxRG : mB;                                                  \
    m[0] = maxRG > mB ? maxRG : mB, m[2] = minRG < mB ? minRG : mB;                           \
    m[1] = minRG > upper ? minRG : upper;                                                     \
  }
XKV_LUT3D_NODES_AND_REMAINDERS(Lut3DNodesAndRemainders)
XKV_LUT3D_NODES_AND_REMAINDERS(Lut3DNodesAndRemainders512, XKV_LUT3D_AVX512)

// The nodes, and the positions of the four weights in the weights table.
template <class W>
__attribute__((always_inline)) inline void Lut3DIndices(const W (&c)[3], const W (&q)[3],
                                                        W (&node)[4], W (&weight)[4]) {
  W m[3];
  Lut3DNodesAndRemainders(c, q, node, m);
  const W m2x2 = m[1] << 1, m3x2 = m[2] << 1;
  weight[0] = (m[0] << 1) + 17 * 18 * 2, weight[1] = m[0] * 36 + m2x2;
  weight[2] = m2x2 * 18 + m3x2, weight[3] = m3x2 * 18;
}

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

// Four pixels' results as 32-bit lanes packed into 16 bytes, with
// saturation. The values were cut to at most 255 before their conversion,
// and a value that is not a number was kept, so a lane is the truncated
// value, or a negative number for everything below 0 and for a value that
// is not a number: the packs clamp it to 0 to 255 as the twin does.
inline __m128i Lut3DPackFour(__m128i p0, __m128i p1, __m128i p2, __m128i p3) {
  return _mm_packus_epi16(_mm_packs_epi32(p0, p1), _mm_packs_epi32(p2, p3));
}

// The block kernels take the nodes as FillLut3DNodes lays them out; the
// scalar twin takes the instance's table. Rows shorter than a block, and a
// row's last pixels, go through the twin.
inline void Lut3DRowSse2(const Lut3DTables& t, const double* table, const Lut3DNodes& n,
                         std::uint8_t* dst, const std::uint8_t* src, std::int32_t count) {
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

// Sixteen pixels: bytes split into channels within each 128-bit half, so the
// 16-bit lanes hold pixels 0-3, 8-11, 4-7, 12-15.
__attribute__((target("avx2"))) inline void Lut3DIndicesAvx2(const std::uint8_t* src,
                                                             Lut3DBlock<16>& out) {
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
__attribute__((target("avx2"))) inline __m128i Lut3DPixelAvx2(const double* nodes,
                                                              const double* weights,
                                                              const Lut3DBlock<16>& k, int i) {
  auto term = [&](int v) __attribute__((target("avx2"), always_inline)) {
    const std::uint32_t e = k.entry[v][i];
    return _mm256_mul_pd(_mm256_broadcast_pd(reinterpret_cast<const __m128d*>(weights + (e >> 16))),
                         _mm256_load_pd(nodes + (e & 0xFFFF)));
  };
  const __m256d s = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(term(0), term(1)), term(2)), term(3));
  return _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_set1_pd(255.0), s));
}

// The next block's integer work is done before this block's products, so
// that its stores have long been made when they are read.
__attribute__((target("avx2"))) inline void Lut3DRowAvx2(const Lut3DTables& t, const double* table,
                                                         const Lut3DNodes& n, std::uint8_t* dst,
                                                         const std::uint8_t* src,
                                                         std::int32_t count) {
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

// The compiler's own intrinsics leave the unused lanes of their results
// undefined on purpose, which its inliner then reports as uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

// The 512-bit kernel's integer work for 32 pixels, in order: each vertex's
// node position, and the remainders sorted, m1 >= m2 >= m3.
struct Lut3DBlock32 {
  alignas(64) std::uint16_t node[4][32];
  alignas(64) std::uint16_t m[3][32];
};

typedef std::int16_t Lut3DLanes32 __attribute__((vector_size(64)));

XKV_LUT3D_AVX512 inline void Lut3DIndicesAvx512(const std::uint8_t* src, Lut3DBlock32& out) {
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
  Lut3DNodesAndRemainders512(c, q, node, m);
  for (int v = 0; v < 4; ++v) _mm512_store_si512(out.node[v], __m512i(node[v]));
  for (int j = 0; j < 3; ++j) _mm512_store_si512(out.m[j], __m512i(m[j]));
}

// The fractions m / 17.0 of eight pixels' remainders, from the table held
// in registers.
XKV_LUT3D_AVX512 inline __m512d Lut3DFractionsAvx512(const std::uint16_t* m,
                                                     const __m512d (&fraction)[2],
                                                     __m512d sixteen) {
  const __m512i lanes = _mm512_cvtepu16_epi64(_mm_load_si128(reinterpret_cast<const __m128i*>(m)));
  const __m512d f = _mm512_permutex2var_pd(fraction[0], lanes, fraction[1]);
  return _mm512_mask_mov_pd(f, _mm512_cmpeq_epi64_mask(lanes, _mm512_set1_epi64(16)), sixteen);
}

// Two pixels, i and i + 1, in the two halves of each register: weight v of
// both from the eight pixels' weights in w[v], the same products and sums
// as the twin's. The results as 32-bit lanes blue, green, red, 0 of each.
XKV_LUT3D_AVX512 inline __m256i Lut3DPairAvx512(const double* nodes, const Lut3DBlock32& k, int i,
                                                const __m512d (&w)[4], __m512i pick) {
  auto term = [&](int v) __attribute__((target("avx2,avx512f,avx512bw"), always_inline)) {
    const __m512d n =
        _mm512_insertf64x4(_mm512_zextpd256_pd512(_mm256_load_pd(nodes + k.node[v][i])),
                           _mm256_load_pd(nodes + k.node[v][i + 1]), 1);
    return _mm512_mul_pd(_mm512_permutexvar_pd(pick, w[v]), n);
  };
  const __m512d s = _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(term(0), term(1)), term(2)), term(3));
  return _mm512_cvttpd_epi32(_mm512_min_pd(_mm512_set1_pd(255.0), s));
}

// Eight pixels' results, two a register, packed into 32 bytes in order with
// the saturation of Lut3DPackFour.
XKV_LUT3D_AVX512 inline __m256i Lut3DPackEight(__m256i p01, __m256i p23, __m256i p45, __m256i p67) {
  // Within each 128-bit half: pixels 0, 2, 4, 6, then 1, 3, 5, 7.
  const __m256i bytes =
      _mm256_packus_epi16(_mm256_packs_epi32(p01, p23), _mm256_packs_epi32(p45, p67));
  return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Blocks of 32 pixels; the rest goes through the AVX2 kernel.
XKV_LUT3D_AVX512 inline void Lut3DRowAvx512(const Lut3DTables& t, const double* table,
                                            const Lut3DNodes& n, std::uint8_t* dst,
                                            const std::uint8_t* src, std::int32_t count) {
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

#pragma GCC diagnostic pop

using Lut3DRowKernel = void (*)(const Lut3DTables& t, const double* table, const Lut3DNodes& n,
                                std::uint8_t* dst, const std::uint8_t* src, std::int32_t count);

// The fastest kernel this processor runs, chosen on first use.
inline Lut3DRowKernel Lut3DRow() {
  static const Lut3DRowKernel kernel = Cpu().avx512 ? Lut3DRowAvx512
                                       : Cpu().avx2 ? Lut3DRowAvx2
                                                    : Lut3DRowSse2;
  return kernel;
}

}  // namespace xkv
