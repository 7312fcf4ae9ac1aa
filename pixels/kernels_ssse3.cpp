// The kernels that need SSSE3's byte shuffle; this file alone is compiled
// with it. Nothing here may be shared with other files' code (no inline
// function or template from a header): the linker could keep this file's
// copy for every caller. Helpers stay in the anonymous namespace.
#include <tmmintrin.h>

#include "pixels/byte_rows.h"
#include "pixels/channel_lookup_blocks.h"

namespace xkv {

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
    LookUpLineRow<Bytes16, LineForm::kNarrow>(dst, src, count, t);
  else
    LookUpRowScalar(dst, src, count, t);
}

}  // namespace xkv
