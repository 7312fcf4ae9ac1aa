// The kernels that need SSSE3's byte shuffle; this file alone is compiled
// with it. Nothing here may be shared with other files' code (no inline
// function or template from a header): the linker could keep this file's
// copy for every caller. Helpers stay in the anonymous namespace.
#include <tmmintrin.h>

#include "pixels/byte_rows.h"
#include "pixels/channel_tables_rows.h"

namespace xkv {
namespace {

// ------------------------------------------------ per-channel look-up
// A channel line's bytes (blue, green, red, fourth) as one pixel word.
int LineWord(const std::uint8_t (&b)[4]) {
  return static_cast<int>(b[0] | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
                          std::uint32_t{b[3]} << 24);
}

// Four pixels a step on the tables' narrow line: the bytes clamped to each
// channel's ends, each pixel spread to one 32-bit lane a byte, multiplied by
// a word multiply-add (the byte times the 16-bit multiplier, plus 0 x 0),
// added in wrapping lanes, shifted, and packed back (the packs saturate).
void LookUpLineRowSsse3(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                        const ChannelTables& t) {
  const ChannelLine& l = t.narrow;
  const __m128i lo = _mm_set1_epi32(LineWord(l.lo)), hi = _mm_set1_epi32(LineWord(l.hi));
  const __m128i mul = _mm_setr_epi32(l.mul[0] & 0xFFFF, l.mul[1] & 0xFFFF, l.mul[2] & 0xFFFF, 0);
  const __m128i add = _mm_setr_epi32(l.add[0], l.add[1], l.add[2], 0);
  const __m128i shift = _mm_cvtsi32_si128(l.shift);
  const __m128i spread0 = _mm_setr_epi8(0, -1, -1, -1, 1, -1, -1, -1, 2, -1, -1, -1, 3, -1, -1, -1);
  const __m128i four = _mm_set1_epi32(4);
  const __m128i spread1 = _mm_add_epi8(spread0, four);
  const __m128i spread2 = _mm_add_epi8(spread1, four);
  const __m128i spread3 = _mm_add_epi8(spread2, four);
  auto line = [&](__m128i p, __m128i spread) {
    const __m128i v = _mm_shuffle_epi8(p, spread);
    return _mm_sra_epi32(_mm_add_epi32(_mm_madd_epi16(v, mul), add), shift);
  };
  std::int32_t x = 0;
  for (; count - x >= 4; x += 4) {
    __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * x));
    p = _mm_min_epu8(_mm_max_epu8(p, lo), hi);
    const __m128i w01 = _mm_packs_epi32(line(p, spread0), line(p, spread1));
    const __m128i w23 = _mm_packs_epi32(line(p, spread2), line(p, spread3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * x), _mm_packus_epi16(w01, w23));
  }
  LookUpRowScalar(dst + 4 * x, src + 4 * x, count - x, t);
}

}  // namespace

// ------------------------------------------------ RGB bytes

// Four pixels a shuffle. Each 16-byte load or store reaches 4 bytes past the
// 12 that it means, so a group is done this way only while 6 or more pixels
// remain; the rest go to the scalar twin.
void PackRgbRowSsse3(std::uint8_t* out, const std::uint8_t* in, std::int32_t count) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  std::int32_t x = 0;
  for (; count - x >= 6; x += 4, out += 12) {
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * std::size_t(x)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(p, order));
  }
  PackRgbRowScalar(out, in + 4 * std::size_t(x), count - x);
}

void UnpackRgbRowSsse3(std::uint8_t* out, const std::uint8_t* in, std::int32_t count) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
  std::int32_t x = 0;
  for (; count - x >= 6; x += 4, in += 12) {
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * std::size_t(x)),
                     _mm_shuffle_epi8(p, order));
  }
  UnpackRgbRowScalar(out + 4 * std::size_t(x), in, count - x);
}

// Tables with no narrow line go to the twin: sixteen-pixel byte shuffles on
// planes (as the AVX2 kernel's) were at best some 12 % faster, on some
// machines slower.
void LookUpRowSsse3(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                    const ChannelTables& t) {
  if (t.narrow.exact)
    LookUpLineRowSsse3(dst, src, count, t);
  else
    LookUpRowScalar(dst, src, count, t);
}

}  // namespace xkv
