// The pictures' contents that the tests and the benchmarks make: a hash of a
// pixel's position for random words, and the benchmark's photo-like picture.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace xkvtest {

// A well-mixed word from any word: every input bit reaches every output bit.
inline std::uint32_t Mix(std::uint32_t v) {
  v ^= v >> 16;
  v *= 0x7FEB352Du;
  v ^= v >> 15;
  v *= 0x846CA68Bu;
  return v ^ (v >> 16);
}

// The random content's word (all four bytes) for the pixel at `index` in
// reading order; each seed gives another picture.
inline std::uint32_t RandomWord(std::size_t index, int seed = 0) {
  return Mix(static_cast<std::uint32_t>(index * 4 + std::size_t(seed) + 1));
}

// The photo-like content of a size × size picture: smooth gradients in steps,
// so that few distinct colours occur, in runs along each row; opaque. Each
// seed shifts the blue gradient.
inline std::uint32_t PhotoWord(int x, int y, int size, int seed = 0) {
  const int d = std::max(1, size - 1);
  const std::uint32_t r = (x * 255 / d) & 0xF0, g = (y * 255 / d) & 0xF0;
  const std::uint32_t b = (((x + y) * 255 / (2 * d) + 64 * seed) & 0xFF) & 0xE0;
  return 0xFF000000u | r << 16 | g << 8 | b;
}

}  // namespace xkvtest
