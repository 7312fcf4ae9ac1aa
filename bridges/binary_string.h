// The binary picture string's two methods: a picture to the string and back
// (its format is formats/binary_picture.h).
#pragma once
#include "interface/types.h"

XKV_DECLARATION(PicturetoBinaryStringXKV, "PicturetoBinaryStringXKV(p as picture) as string");
XKV_REGISTERED xkv::StringRef PicturetoBinaryStringXKV(xkv::PictureRef picture);
XKV_DECLARATION(BinaryStringtoPictureXKV, "BinaryStringtoPictureXKV(data as String) as Picture");
XKV_REGISTERED xkv::PictureRef BinaryStringtoPictureXKV(xkv::StringRef data);
