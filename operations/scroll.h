// Scrolling a picture (and its host mask) in place, with wrap-around or with
// white fill.
#pragma once
#include <cstdint>

#include "interface/types.h"

XKV_DECLARATION(
    ScrollVerticalXKV,
    "ScrollVerticalXKV(delta as integer, wrap as boolean, scrollmask as boolean) as boolean");
XKV_REGISTERED xkv::RBBoolean ScrollVerticalXKV(xkv::PictureRef picture, std::int32_t delta,
                                                xkv::RBBoolean wrap, xkv::RBBoolean scrollmask);
XKV_DECLARATION(
    ScrollHorizontalXKV,
    "ScrollHorizontalXKV(delta as integer, wrap as boolean, scrollmask as boolean) as boolean");
XKV_REGISTERED xkv::RBBoolean ScrollHorizontalXKV(xkv::PictureRef picture, std::int32_t delta,
                                                  xkv::RBBoolean wrap, xkv::RBBoolean scrollmask);
XKV_DECLARATION(ScrollXKV,
                "ScrollXKV(deltaX as integer, deltaY as integer, wrap as boolean, scrollmask as "
                "boolean) as boolean");
XKV_REGISTERED xkv::RBBoolean ScrollXKV(xkv::PictureRef picture, std::int32_t deltaX,
                                        std::int32_t deltaY, xkv::RBBoolean wrap,
                                        xkv::RBBoolean scrollmask);

namespace xkv {

// The in-place primitives. A positive delta moves the content down (rows) or
// right (columns). The Shift forms drop what leaves the picture and fill what
// it vacates with 0xFF bytes; the Rotate forms bring it back at the opposite
// edge. Rows work on any depth; columns only on 32-bit pictures. False when the
// picture cannot be locked or a work buffer cannot be had; the picture is then
// unchanged. A delta of 0 is true without touching the picture.
bool ShiftRows(PictureRef picture, std::int32_t delta);
bool ShiftColumns(PictureRef picture, std::int32_t delta);
bool RotateRows(PictureRef picture, std::int32_t delta);
bool RotateColumns(PictureRef picture, std::int32_t delta);

}  // namespace xkv
