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
// A node value no larger than this in size keeps every sum of four products
// with weights of at most 1 below 2^30, well inside the conversion to 32-bit
// integers.
constexpr double kLutBoundedNode = 268435456.0;  // 2^28
struct Lut3DNodes {
  alignas(32) double v[16 * 16 * 16 * 4];
  // Every used value finite and within kLutBoundedNode: a sum then converts
  // to its truncated value, and the packs' saturation alone clamps it to
  // 0..255 as the twin does, so a kernel may leave out its cut at 255.
  bool bounded;
};

inline void FillLut3DNodes(const double* table, Lut3DNodes& n) {
  bool bounded = true;
  for (int r = 0; r < 16; ++r)
    for (int g = 0; g < 16; ++g)
      for (int b = 0; b < 16; ++b) {
        const double* from = table + r * kLutStrideRed + g * kLutStrideGreen + b * kLutStrideBlue;
        double* to = n.v + r * kNodeStrideRed + g * kNodeStrideGreen + b * kNodeStrideBlue;
        to[0] = from[2], to[1] = from[1], to[2] = from[0], to[3] = 0.0;
        // False for a value that is not a number.
        for (int x = 0; x < 3; ++x)
          bounded &= from[x] >= -kLutBoundedNode && from[x] <= kLutBoundedNode;
      }
  n.bounded = bounded;
}

// The fewest pixels a block kernel works at once; shorter rows, and a row's
// last pixels, go through the scalar twin, which reads no node copy.
constexpr int kLutBlock = 8;

// The twin in the kernels' shape (it reads no node copy): the scalar variant.
void Lut3DRowScalar(const Lut3DTables& t, const double* table, const Lut3DNodes& n,
                    std::uint8_t* dst, const std::uint8_t* src, std::int32_t count);
// The block kernels take the nodes as FillLut3DNodes lays them out; the
// scalar twin takes the instance's table. Rows shorter than a block, and a
// row's last pixels, go through the twin. Eight pixels a block; sixteen and
// 32 in kernels_avx2.cpp and kernels_avx512.cpp.
void Lut3DRowSse2(const Lut3DTables& t, const double* table, const Lut3DNodes& n, std::uint8_t* dst,
                  const std::uint8_t* src, std::int32_t count);
void Lut3DRowAvx2(const Lut3DTables& t, const double* table, const Lut3DNodes& n, std::uint8_t* dst,
                  const std::uint8_t* src, std::int32_t count);
void Lut3DRowAvx512(const Lut3DTables& t, const double* table, const Lut3DNodes& n,
                    std::uint8_t* dst, const std::uint8_t* src, std::int32_t count);

using Lut3DRowKernel = void (*)(const Lut3DTables& t, const double* table, const Lut3DNodes& n,
                                std::uint8_t* dst, const std::uint8_t* src, std::int32_t count);

extern const Variant<Lut3DRowKernel> kLut3DRowVariants[4];

// The fastest kernel this processor runs, chosen on first use.
inline Lut3DRowKernel Lut3DRow() { return ChooseOnce<kLut3DRowVariants>(); }

}  // namespace xkv
