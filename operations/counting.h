#pragma once
#include <cstdint>

#include "plugin/types.h"

XKV_DECLARATION(CountColorXKV, "CountColorXKV(col as color) as integer");
XKV_REGISTERED std::int32_t CountColorXKV(xkv::PictureRef picture, xkv::Color col);
// Byref: each argument is the address of the caller's variable. The block
// given as blue receives the green histogram and the one given as green the
// blue histogram.
XKV_DECLARATION(CountColorsXKV,
                "CountColorsXKV(byref red as memoryblock, byref blue as memoryblock, byref green "
                "as memoryblock, byref count as integer)");
XKV_REGISTERED void CountColorsXKV(xkv::PictureRef picture, xkv::MemoryBlockRef* red,
                                   xkv::MemoryBlockRef* blue, xkv::MemoryBlockRef* green,
                                   std::int32_t* count);
