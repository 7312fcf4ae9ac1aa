// The saturation row kernel: each channel c of a pixel becomes
// avg + ((c - avg) × f) / 255 (truncated toward zero, then clamped to 0..255),
// avg being the pixel's (R + G + B) / 3; the fourth byte becomes 0. The scalar
// twin looks the quotient up in a table; the vector kernels compute it in
// 16-bit lanes and give the same bytes.
#pragma once
#include <cstdint>

#include "pixels/cpu.h"
#include "pixels/pixel_word.h"

namespace xkv {

// A channel's distance from its pixel's average lies in -255..255.
constexpr int kMaxSaturationDistance = 255;

// ((c - avg) * f) / 255 for every distance c - avg, truncated toward zero.
// Worked in 64 bits, so an Amount whose f or products leave 32 bits still gets
// the exact quotient; it is then limited to -256..256, which changes no
// result because avg + quotient is clamped to 0..255 and avg lies in 0..255.
struct SaturationTable {
  std::int32_t shift[2 * kMaxSaturationDistance + 1];
  std::int32_t operator[](std::int32_t distance) const {
    return shift[distance + kMaxSaturationDistance];
  }
};

inline SaturationTable MakeSaturationTable(std::int32_t amount) {
  const std::int64_t f = std::int64_t{amount} + 255;
  SaturationTable t;
  for (int d = -kMaxSaturationDistance; d <= kMaxSaturationDistance; ++d) {
    std::int64_t q = d * f / 255;
    if (q > 256) q = 256;
    if (q < -256) q = -256;
    t.shift[d + kMaxSaturationDistance] = static_cast<std::int32_t>(q);
  }
  return t;
}

inline std::uint32_t ClampChannel(std::int32_t n) {
  return static_cast<std::uint32_t>(n < 0 ? 0 : n > 255 ? 255 : n);
}

inline void SaturateRowScalar(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                              const SaturationTable& t) {
  for (std::int32_t x = 0; x < count; ++x) {
    const std::uint32_t p = LoadPixel(src + 4 * x);
    const std::int32_t b = p & 0xFF, g = (p >> 8) & 0xFF, r = (p >> 16) & 0xFF;
    const std::int32_t avg = (r + g + b) / 3;
    StorePixel(dst + 4 * x,
               PackPixel(ClampChannel(avg + t[b - avg]), ClampChannel(avg + t[g - avg]),
                         ClampChannel(avg + t[r - avg])));
  }
}

// The factor for 16-bit lanes: |f| = 255 × whole + part (part < 255), so
// |d × f| / 255 = |d| × whole + (|d| × part) / 255 for a distance d.
// (|d| × part) / 255 is the high half of |d| × partScaled, partScaled being
// part × 2^16 / 255 rounded up: that overshoots by less than 255 / 2^16, less
// than the 1 / 255 that any inexact quotient lies below the next integer.
// |d| × whole is worked with |d| at most wholeLimit, the fewest distances
// whose product reaches 256: a larger product moves the channel past the
// clamp either way, and the sum stays below 2^15. An |f| of 255 × 256 or more
// moves every nonzero distance past the clamp, so it is taken as 255 × 256.
struct SaturationFactor {
  std::uint16_t whole, wholeLimit, partScaled;
  bool reflect;  // f < 0: channels move to the other side of the average
};

inline SaturationFactor SplitSaturationFactor(std::int32_t amount) {
  const std::int64_t f = std::int64_t{amount} + 255;
  std::int64_t magnitude = f < 0 ? -f : f;
  if (magnitude > 255 * 256) magnitude = 255 * 256;
  const auto whole = static_cast<std::uint16_t>(magnitude / 255);
  const std::int64_t part = magnitude % 255;
  return {whole, static_cast<std::uint16_t>(whole == 0 ? 255 : (256 + whole - 1) / whole),
          static_cast<std::uint16_t>((part * 65536 + 254) / 255), f < 0};
}

// The twin in the kernels' shape: the scalar variant.
void SaturateRowScalar(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                       const SaturationFactor& f, const SaturationTable& t);
// Eight pixels a step in 16-bit lanes.
void SaturateRowSse2(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                     const SaturationFactor& f, const SaturationTable& t);
// Sixteen (kernels_avx2.cpp).
void SaturateRowAvx2(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                     const SaturationFactor& f, const SaturationTable& t);

using SaturationRowKernel = void (*)(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                                     const SaturationFactor& f, const SaturationTable& t);

extern const Variant<SaturationRowKernel> kSaturateRowVariants[3];

// The fastest kernel this processor runs, chosen on first use.
inline SaturationRowKernel SaturateRow() { return ChooseOnce<kSaturateRowVariants>(); }

}  // namespace xkv
