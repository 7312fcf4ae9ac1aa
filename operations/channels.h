#pragma once
#include "plugin/types.h"

XKV_REGISTERED xkv::PictureRef ReplaceRedChannelXKV(xkv::PictureRef picture,
                                                    xkv::PictureRef redChannel);
XKV_REGISTERED xkv::PictureRef ReplaceGreenChannelXKV(xkv::PictureRef picture,
                                                      xkv::PictureRef greenChannel);
XKV_REGISTERED xkv::PictureRef ReplaceBlueChannelXKV(xkv::PictureRef picture,
                                                     xkv::PictureRef blueChannel);
// Declared red, blue, green: the second argument supplies blue, the third green.
XKV_REGISTERED xkv::PictureRef CombinePicturesXKV(xkv::PictureRef red, xkv::PictureRef blue,
                                                  xkv::PictureRef green);
XKV_REGISTERED xkv::PictureRef MergePictureXKV(xkv::PictureRef source1, xkv::PictureRef source2);
