// Sepia row kernels: the grey level of a pixel is the weighted sum of its
// red, green and blue in units of 1/1024, truncated toward zero, and each
// output channel is that level plus the channel's offset, clamped to 0..255.
// The vector kernels sit beside their one-pixel-at-a-time twin, which gives
// the same bytes and serves the row tails.
#pragma once
#include <cstdint>
#include <initializer_list>

#include "pixels/cpu.h"
#include "pixels/pixel_word.h"

namespace xkv {

template <class Int>
struct SepiaSettings {
  Int wR, wG, wB;
  Int offsetR, offsetG, offsetB;
};

template <class Int>
inline std::uint32_t SepiaClamp255(Int v) {
  return static_cast<std::uint32_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// One row with sums of type Int, which the caller picks so that nothing can
// overflow.
template <class Int>
void SepiaRowScalar(const SepiaSettings<Int>& k, std::uint8_t* dst, const std::uint8_t* src,
                    std::int32_t count) {
  for (std::int32_t x = 0; x < count; ++x) {
    const std::uint32_t p = LoadPixel(src + 4 * x);
    const Int b = static_cast<Int>(p & 0xFF), g = static_cast<Int>((p >> 8) & 0xFF),
              r = static_cast<Int>((p >> 16) & 0xFF);
    const Int grey = (r * k.wR + g * k.wG + b * k.wB) / 1024;
    StorePixel(dst + 4 * x,
               PackPixel(SepiaClamp255<Int>(grey + k.offsetB), SepiaClamp255<Int>(grey + k.offsetG),
                         SepiaClamp255<Int>(grey + k.offsetR)));
  }
}

// Whether the 16-bit kernels below take these weights: each must fit a
// signed 16-bit lane.
inline bool SepiaFitsSse2(const SepiaSettings<std::int32_t>& k) {
  for (std::int32_t w : {k.wR, k.wG, k.wB})
    if (w < INT16_MIN || w > INT16_MAX) return false;
  return true;
}

// Eight pixels at a time for weights that SepiaFitsSse2 takes: the products
// by pmaddwd, the offsets added and clamped in saturating 16-bit lanes.
void SepiaRowSse2(const SepiaSettings<std::int32_t>& k, std::uint8_t* dst, const std::uint8_t* src,
                  std::int32_t count);
// Sixteen (kernels_avx2.cpp).
void SepiaRowAvx2(const SepiaSettings<std::int32_t>& k, std::uint8_t* dst, const std::uint8_t* src,
                  std::int32_t count);

using SepiaRowKernel = void (*)(const SepiaSettings<std::int32_t>& k, std::uint8_t* dst,
                                const std::uint8_t* src, std::int32_t count);

// For weights that SepiaFitsSse2 takes; the first entry is the twin.
extern const Variant<SepiaRowKernel> kSepiaRowVariants[3];

// The fastest kernel this processor runs for weights that SepiaFitsSse2
// takes, chosen on first use.
inline SepiaRowKernel SepiaRow() { return ChooseOnce<kSepiaRowVariants>(); }

}  // namespace xkv
