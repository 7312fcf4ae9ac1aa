// Row loops for 32-bit pixel kernels that the compiler can vectorise.
//
// Pixels are handled in blocks of a fixed length: a loop whose trip count is
// a known constant becomes vector code even at the default optimisation level
// (which will not vectorise a loop that needs a scalar remainder); the last
// pixels of a row then go one by one. Kernels work on whole pixel words
// (bytes B, G, R, 4th in memory order, so 0x..RRGGBB on a little-endian
// machine) with masks and selects rather than byte branches.
#pragma once
#include <cstdint>
#include <utility>

#include "pixels/frame.h"
#include "pixels/pixel_word.h"

namespace xkv {

constexpr std::int32_t kPixelBlock = 8;

// Destination pixel x = op(pixel x of each source row) for x in [0, count).
// The destination never overlaps a source; sources may be the same picture,
// since they are only read.
template <class Op, class... Rows>
inline void MapPixelsOfRow(std::uint8_t* __restrict dst, std::int32_t count, Op op,
                           const Rows* __restrict... rows) {
  std::int32_t x = 0;
  for (; count - x >= kPixelBlock; x += kPixelBlock)
    for (std::int32_t k = 0; k < kPixelBlock; ++k)
      StorePixel(dst + 4 * (x + k), op(LoadPixel(rows + 4 * (x + k))...));
  for (; x < count; ++x) StorePixel(dst + 4 * x, op(LoadPixel(rows + 4 * x)...));
}

// The row kernel of a per-pixel operation: each destination pixel is
// op(the pixel words at the same place in the first Sources sources).
template <int Sources, class Op>
auto PerPixelKernel(Op op) {
  return [op](std::uint8_t* dst, std::uint8_t* const* src, std::int32_t count) {
    [&]<std::size_t... I>(std::index_sequence<I...>) { MapPixelsOfRow(dst, count, op, src[I]...); }
    (std::make_index_sequence<Sources>{});
  };
}

// A new picture whose every pixel is op(the source's pixel word): the
// per-pixel form of NewPicturePerRow.
template <class Op>
PictureRef NewPicturePerPixel(PictureRef source, Op op) {
  return NewPicturePerRow(source, PerPixelKernel<1>(op));
}

// How many of the count pixels of a 4-byte row pass test(pixel word).
template <class Test>
inline std::int64_t CountRow(const std::uint8_t* __restrict row, std::int32_t count, Test test) {
  std::int64_t n = 0;
  std::int32_t x = 0;
  for (; count - x >= kPixelBlock; x += kPixelBlock) {
    std::uint32_t block = 0;
    for (std::int32_t k = 0; k < kPixelBlock; ++k)
      block += test(LoadPixel(row + 4 * (x + k))) ? 1u : 0u;
    n += block;
  }
  for (; x < count; ++x) n += test(LoadPixel(row + 4 * x)) ? 1 : 0;
  return n;
}

}  // namespace xkv
