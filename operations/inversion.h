#pragma once
#include "plugin/types.h"

XKV_REGISTERED xkv::PictureRef InvertXKV(xkv::PictureRef picture);
XKV_REGISTERED xkv::PictureRef InvertRectXKV(xkv::PictureRef picture, std::int32_t left,
                                             std::int32_t top, std::int32_t width,
                                             std::int32_t height);
