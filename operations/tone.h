// Tone curves: custom, contrast and brightness, each channel mapped through a
// function of its own value.
#pragma once
#include <cstdint>

#include "interface/types.h"

namespace xkv {

// The byte stored for a computed channel value: the low 8 bits of its integer
// part (truncated toward zero). A value whose integer part does not fit a
// 32-bit signed integer, and NaN, store 0.
std::uint8_t TruncatedLowByte(double t);

// The same after the clamp to 0..255 (strict comparisons; NaN stores 0).
std::uint8_t ClampedByte(double t);

}  // namespace xkv

XKV_DECLARATION(ChangeCustomXKV, "ChangeCustomXKV(a as double, b as double) as picture");
XKV_REGISTERED xkv::PictureRef ChangeCustomXKV(xkv::PictureRef picture, double a, double b);
XKV_DECLARATION(ChangeContrastXKV, "ChangeContrastXKV(x as double) as picture");
XKV_REGISTERED xkv::PictureRef ChangeContrastXKV(xkv::PictureRef picture, double x);
XKV_DECLARATION(ChangeContrastRGBXKV,
                "ChangeContrastXKV(xr as double, xg as double, xb as double) as picture");
XKV_REGISTERED xkv::PictureRef ChangeContrastRGBXKV(xkv::PictureRef picture, double xr, double xg,
                                                    double xb);
XKV_DECLARATION(ChangeBrightnessAbsoluteXKV, "ChangeBrightnessAbsoluteXKV(x as double) as picture");
XKV_REGISTERED xkv::PictureRef ChangeBrightnessAbsoluteXKV(xkv::PictureRef picture, double x);
XKV_DECLARATION(ChangeBrightnessAbsoluteRGBXKV,
                "ChangeBrightnessAbsoluteXKV(r as double, g as double, b as double) as picture");
XKV_REGISTERED xkv::PictureRef ChangeBrightnessAbsoluteRGBXKV(xkv::PictureRef picture, double r,
                                                              double g, double b);
XKV_DECLARATION(ChangeBrightnessLinearXKV, "ChangeBrightnessLinearXKV(x as double) as picture");
XKV_REGISTERED xkv::PictureRef ChangeBrightnessLinearXKV(xkv::PictureRef picture, double x);
XKV_DECLARATION(ChangeBrightnessLinearRGBXKV,
                "ChangeBrightnessLinearXKV(r as double, g as double, b as double) as picture");
XKV_REGISTERED xkv::PictureRef ChangeBrightnessLinearRGBXKV(xkv::PictureRef picture, double r,
                                                            double g, double b);
