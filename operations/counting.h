#pragma once
#include <cstdint>

#include "interface/types.h"

XKV_DECLARATION(CountColorXKV, "CountColorXKV(col as color) as integer");
XKV_REGISTERED std::int32_t CountColorXKV(xkv::PictureRef picture, xkv::Color col);
// Byref: each argument is the address of the caller's variable. The block
// given as blue receives the green histogram and the one given as green the
// blue histogram; count receives the pixel count, or -1 when nothing was
// counted.
XKV_DECLARATION(CountColorsXKV,
                "CountColorsXKV(byref red as memoryblock, byref blue as memoryblock, byref green "
                "as memoryblock, byref count as integer)");
namespace xkv {
using PixelCount = ByrefResult<std::int32_t, -1>;
static_assert(sizeof(PixelCount) == sizeof(std::int32_t));
}  // namespace xkv
XKV_REGISTERED void CountColorsXKV(xkv::PictureRef picture, xkv::MemoryBlockRef* red,
                                   xkv::MemoryBlockRef* blue, xkv::MemoryBlockRef* green,
                                   xkv::PixelCount* count);
