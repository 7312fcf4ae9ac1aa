// The block kernels' shared integer work, for the files that hold them
// (lut3d_rows.cpp, kernels_avx2.cpp, kernels_avx512.cpp). Everything here
// is in an anonymous namespace: each file compiles its own copy with its
// own instruction set, and no copy is shared between them.
#pragma once
#include <emmintrin.h>

#include <cstdint>

#include "pixels/lut3d_rows.h"

namespace xkv {
namespace {

// A block's integer work: for each pixel the positions of V0 to V3 among the
// nodes and of its four weights, in doubles.
template <int N>
struct Lut3DBlock {
  std::uint32_t entry[4][N];  // V0 to V3: the node's position | its weight's << 16
};

// c div 17 is (c × 3856) >> 16 for every c from 0 to 255.
constexpr bool DivisionBy17Holds() {
  for (int c = 0; c < 256; ++c)
    if ((c * 3856) >> 16 != c / 17) return false;
  return true;
}
static_assert(DivisionBy17Holds(), "the multiply and shift is c div 17");

// The integer work from the channel values c and their c div 17, written
// once for every width as vector arithmetic (W: 16-bit lanes) and compiled
// inline into each kernel with that kernel's instructions. The largest
// fraction's axis is the first of red, green, blue whose remainder is the
// largest, the smallest's the last of them whose remainder is the smallest:
// these are the axes that the six orders, tried in the documented sequence,
// pick. V1 is one step on the first axis from V0, V2 every step but the
// smallest fraction's, V3 every step. The remainders come out sorted,
// m1 >= m2 >= m3.
template <class W>
__attribute__((always_inline)) inline void Lut3DNodesAndRemainders(const W (&c)[3], const W (&q)[3],
                                                                   W (&node)[4], W (&m)[3]) {
  const W mR = c[0] - q[0] * 17, mG = c[1] - q[1] * 17, mB = c[2] - q[2] * 17;
  const W sR = ~(c[0] == 255) & std::int16_t{kNodeStrideRed};
  const W sG = ~(c[1] == 255) & std::int16_t{kNodeStrideGreen};
  const W sB = ~(c[2] == 255) & std::int16_t{kNodeStrideBlue};
  const W gOverR = mG > mR, bOverR = mB > mR, bOverG = mB > mG;
  const W notRed = gOverR | bOverR, notBlue = bOverR | bOverG;
  const W firstNotRed = (bOverG & sB) | (~bOverG & sG);
  const W first = (notRed & firstNotRed) | (~notRed & sR);
  const W lastNotBlue = (gOverR & sR) | (~gOverR & sG);
  const W last = (notBlue & lastNotBlue) | (~notBlue & sB);
  const W v0 = (q[0] << 10) + (q[1] << 6) + (q[2] << 2);
  const W v3 = v0 + sR + sG + sB;
  node[0] = v0, node[1] = v0 + first, node[2] = v3 - last, node[3] = v3;
  const W maxRG = mR > mG ? mR : mG, minRG = mR < mG ? mR : mG;
  const W upper = maxRG < mB ? maxRG : mB;
  m[0] = maxRG > mB ? maxRG : mB, m[2] = minRG < mB ? minRG : mB;
  m[1] = minRG > upper ? minRG : upper;
}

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

// Four pixels' results as 32-bit lanes packed into 16 bytes, with
// saturation. The values were cut to at most 255 before their conversion,
// and a value that is not a number was kept, so a lane is the truncated
// value, or a negative number for everything below 0 and for a value that
// is not a number: the packs clamp it to 0 to 255 as the twin does.
__attribute__((always_inline)) inline __m128i Lut3DPackFour(__m128i p0, __m128i p1, __m128i p2,
                                                            __m128i p3) {
  return _mm_packus_epi16(_mm_packs_epi32(p0, p1), _mm_packs_epi32(p2, p3));
}

}  // namespace
}  // namespace xkv
