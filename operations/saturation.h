// Saturation (integer, around each pixel's own grey level) and grey tinting.
#pragma once
#include <cstdint>

#include "interface/types.h"

XKV_DECLARATION(ChangeSaturationXKV, "ChangeSaturationXKV(Amount as integer) as picture");
XKV_REGISTERED xkv::PictureRef ChangeSaturationXKV(xkv::PictureRef picture, std::int32_t amount);
XKV_DECLARATION(
    TintPictureXKV,
    "TintPictureXKV(source as picture, GreyBase as color, SepiaBase as color) as picture");
XKV_REGISTERED xkv::PictureRef TintPictureXKV(xkv::PictureRef source, xkv::Color greyBase,
                                              xkv::Color sepiaBase);
