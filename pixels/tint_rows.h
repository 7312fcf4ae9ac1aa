// The tint row kernel: a pixel's grey level is (G × wG + R × wR) + B × wB in
// doubles, summed in that order; each output channel is grey × its tint
// factor, 255 when above, truncated; the fourth byte becomes 0. The vector
// kernels do the same double operations in the same order, a lane a pixel,
// so every path gives the same bytes (no fused multiply-add anywhere).
#pragma once
#include <cstdint>

#include "pixels/cpu.h"
#include "pixels/pixel_word.h"

namespace xkv {

struct TintSettings {
  double wR, wG, wB;  // grey weights
  double tR, tG, tB;  // tint factors
};

inline std::uint32_t TintChannel(double grey, double factor) {
  double v = grey * factor;
  if (v > 255) v = 255;
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
}

inline void TintRowScalar(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                          const TintSettings& k) {
  for (std::int32_t x = 0; x < count; ++x) {
    const std::uint32_t p = LoadPixel(src + 4 * x);
    const double b = p & 0xFF, g = (p >> 8) & 0xFF, r = (p >> 16) & 0xFF;
    const double grey = (g * k.wG + r * k.wR) + b * k.wB;
    StorePixel(dst + 4 * x, PackPixel(TintChannel(grey, k.tB), TintChannel(grey, k.tG),
                                      TintChannel(grey, k.tR)));
  }
}

// Whether some channel can pass 255: the vector kernels leave out the clamp
// where none can.
bool TintMayClamp(const TintSettings& k);

// Four pixels a step in double lanes; in rows of some length the products of
// each channel value and its weight come from tables made for the row by the
// same multiplications.
void TintRowSse2(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                 const TintSettings& k);
// Eight, in four or eight double lanes (kernels_avx2.cpp, kernels_avx512.cpp).
void TintRowAvx2(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                 const TintSettings& k);
void TintRowAvx512(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                   const TintSettings& k);

using TintRowKernel = void (*)(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count,
                               const TintSettings& k);

extern const Variant<TintRowKernel> kTintRowVariants[4];

// The fastest kernel this processor runs, chosen on first use.
inline TintRowKernel TintRow() { return ChooseOnce<kTintRowVariants>(); }

}  // namespace xkv
