// A 4-byte pixel as one word: bytes blue, green, red, fourth in memory order,
// so 0x..RRGGBB on a little-endian machine.
#pragma once
#include <cstdint>
#include <cstring>

namespace xkv {

// Unaligned-safe access to one 4-byte pixel.
inline std::uint32_t LoadPixel(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void StorePixel(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
inline std::uint32_t PackPixel(std::uint32_t b, std::uint32_t g, std::uint32_t r) {
  return b | (g << 8) | (r << 16);
}
constexpr std::uint32_t kColorBits = 0x00FFFFFFu;

}  // namespace xkv
