// The per-channel look-up's AVX2 forms that lost, kept for the measurements
// in lookup_experiments: three gathers of words a step, and the tables' line
// with the 16-bit multipliers and a word multiply-add instead of the 32-bit
// multiply. Compiled with AVX2.
#include <immintrin.h>

#include "pixels/channel_lookup_blocks.h"

namespace lookupx {

using xkv::ChannelTables;

// Eight pixels a step: each channel's word looked up by a gather.
void GatherRowAvx2(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                   const ChannelTables& t) {
  const __m256i low = _mm256_set1_epi32(0xFF);
  const int* blue = reinterpret_cast<const int*>(t.blue);
  const int* green = reinterpret_cast<const int*>(t.green);
  const int* red = reinterpret_cast<const int*>(t.red);
  std::int32_t x = 0;
  for (; count - x >= 8; x += 8) {
    const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * x));
    const __m256i b = _mm256_i32gather_epi32(blue, _mm256_and_si256(p, low), 4);
    const __m256i g =
        _mm256_i32gather_epi32(green, _mm256_and_si256(_mm256_srli_epi32(p, 8), low), 4);
    const __m256i r =
        _mm256_i32gather_epi32(red, _mm256_and_si256(_mm256_srli_epi32(p, 16), low), 4);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * x),
                        _mm256_or_si256(_mm256_or_si256(b, g), r));
  }
  xkv::LookUpRowScalar(dst + 4 * x, src + 4 * x, count - x, t);
}

// The kernel's line steps with the narrow line and a word multiply-add.
void NarrowLineRowAvx2(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                       const ChannelTables& t) {
  if (!t.narrow.exact) return xkv::LookUpRowAvx2(dst, src, count, t);
  xkv::LookUpLineRow<xkv::Bytes32, xkv::LineForm::kNarrow>(dst, src, count, t);
}

}  // namespace lookupx
