/*
 * Declares three per-pixel picture methods, each as signature text followed by its C++ entry
 * point. Colours are compared and written as 24-bit values.
 */
#pragma once
#include "interface/types.h"

XKV_DECLARATION(ReplaceColorXKV,
                "ReplaceColorXKV(SearchColor as color, ReplaceWithColor as color) as picture");
// The fourth byte is masked off before comparing, so it never affects a match.
XKV_REGISTERED xkv::PictureRef ReplaceColorXKV(xkv::PictureRef picture, xkv::Color searchColor,
                                               xkv::Color replaceWithColor);
XKV_DECLARATION(ExtractColorXKV,
                "ExtractColorXKV(SearchColor as color, ReplaceWithColor as color, BackGroundColor "
                "as color) as picture");
// Unlike ReplaceColorXKV, a pixel that does not match loses its own colour.
XKV_REGISTERED xkv::PictureRef ExtractColorXKV(xkv::PictureRef picture, xkv::Color searchColor,
                                               xkv::Color replaceWithColor,
                                               xkv::Color backgroundColor);
// Tables declared red, blue, green; each serves its own channel.
XKV_DECLARATION(
    TransformColorsXKV,
    "TransformColorsXKV(red as memoryblock, blue as memoryblock, green as memoryblock) as picture");
// All three tables share one type, so swapped arguments still compile; keep the order.
XKV_REGISTERED xkv::PictureRef TransformColorsXKV(xkv::PictureRef picture, xkv::MemoryBlockRef red,
                                                  xkv::MemoryBlockRef blue,
                                                  xkv::MemoryBlockRef green);
