// Every 24-bit colour once, as the rows of a kSide × kSide picture of 4-byte
// pixels, for holding a fast kernel to its scalar twin on every colour.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pixels/pixel_word.h"

namespace xkvtest {

constexpr std::int32_t kColourSide = 4096;  // kColourSide² = 2^24

// Row y, each pixel's fourth byte varied so that a kernel which reads or
// leaks it is caught; scramble multiplies the colour index (1: in order).
inline std::vector<std::uint8_t> ColourRow(std::int32_t y, std::uint32_t scramble = 1) {
  std::vector<std::uint8_t> row(4 * kColourSide);
  for (std::int32_t x = 0; x < kColourSide; ++x) {
    const std::uint32_t c = (std::uint32_t(y) * kColourSide + std::uint32_t(x)) * scramble;
    xkv::StorePixel(&row[4 * x], (c & xkv::kColorBits) | (c * 2654435761u & 0xFF000000u));
  }
  return row;
}

// What the blocks that kernels write into are filled with first.
constexpr std::uint8_t kGuard = 0xA5;

// Whether a kernel that wrote `used` bytes at `start` of `block` (filled with
// kGuard) left every byte before and after them as it was.
inline bool OnlyRowWritten(const std::vector<std::uint8_t>& block, std::size_t start,
                           std::size_t used) {
  const auto guard = [](std::uint8_t v) { return v == kGuard; };
  return std::all_of(block.begin(), block.begin() + start, guard) &&
         std::all_of(block.begin() + start + used, block.end(), guard);
}

}  // namespace xkvtest
