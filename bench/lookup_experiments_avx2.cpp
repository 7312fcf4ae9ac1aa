// The per-channel look-up's AVX2 forms that lost, kept for the measurements
// in lookup_experiments: three gathers of words a step, and the tables' line
// with the 16-bit multipliers and a word multiply-add instead of the 32-bit
// multiply. Compiled with AVX2.
#include <immintrin.h>

#include "pixels/channel_tables_rows.h"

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
  const xkv::ChannelLine& l = t.narrow;
  auto word = [](const std::uint8_t* b) {
    return static_cast<int>(b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t{b[3]} << 24);
  };
  const __m256i lo = _mm256_set1_epi32(word(l.lo)), hi = _mm256_set1_epi32(word(l.hi));
  const __m256i mul = _mm256_setr_epi32(l.mul[0] & 0xFFFF, l.mul[1] & 0xFFFF, l.mul[2] & 0xFFFF, 0,
                                        l.mul[0] & 0xFFFF, l.mul[1] & 0xFFFF, l.mul[2] & 0xFFFF, 0);
  const __m256i add =
      _mm256_setr_epi32(l.add[0], l.add[1], l.add[2], 0, l.add[0], l.add[1], l.add[2], 0);
  const __m128i shift = _mm_cvtsi32_si128(l.shift);
  const __m256i spread0 =
      _mm256_setr_epi8(0, -1, -1, -1, 1, -1, -1, -1, 2, -1, -1, -1, 3, -1, -1, -1, 0, -1, -1, -1, 1,
                       -1, -1, -1, 2, -1, -1, -1, 3, -1, -1, -1);
  const __m256i four = _mm256_set1_epi32(4);
  const __m256i spread1 = _mm256_add_epi8(spread0, four);
  const __m256i spread2 = _mm256_add_epi8(spread1, four);
  const __m256i spread3 = _mm256_add_epi8(spread2, four);
  auto line = [&](__m256i p, __m256i spread) {
    const __m256i v = _mm256_shuffle_epi8(p, spread);
    return _mm256_sra_epi32(_mm256_add_epi32(_mm256_madd_epi16(v, mul), add), shift);
  };
  std::int32_t x = 0;
  for (; count - x >= 8; x += 8) {
    __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * x));
    p = _mm256_min_epu8(_mm256_max_epu8(p, lo), hi);
    const __m256i w01 = _mm256_packs_epi32(line(p, spread0), line(p, spread1));
    const __m256i w23 = _mm256_packs_epi32(line(p, spread2), line(p, spread3));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * x), _mm256_packus_epi16(w01, w23));
  }
  xkv::LookUpRowScalar(dst + 4 * x, src + 4 * x, count - x, t);
}

}  // namespace lookupx
