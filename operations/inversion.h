/*
 * Declares the whole-picture and rectangle inversions, each as signature text and C++ entry point.
 */
#pragma once
#include "interface/types.h"

XKV_DECLARATION(InvertXKV, "InvertXKV as picture");
XKV_REGISTERED xkv::PictureRef InvertXKV(xkv::PictureRef picture);
/* The signature text reuses the name InvertXKV; the parameters tell the two apart. */
XKV_DECLARATION(
    InvertRectXKV,
    "InvertXKV(left as integer,top as integer,width as integer,height as integer) as picture");
XKV_REGISTERED xkv::PictureRef InvertRectXKV(xkv::PictureRef picture, std::int32_t left,
                                             std::int32_t top, std::int32_t width,
                                             std::int32_t height);
