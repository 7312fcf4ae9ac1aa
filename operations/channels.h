/*
 * Declares the C functions that the host calls to replace, combine or merge colour channels, each
 * beside the declaration text that the registration records take by the function's name. Results
 * are new pictures, or 0 on failure.
 */
#pragma once
#include "interface/types.h"

XKV_DECLARATION(ReplaceRedChannelXKV, "ReplaceRedChannelXKV(RedChannel as picture) as picture");
// The declaration text lists only the channel, because the picture the method is called on arrives
// as the first argument.
XKV_REGISTERED xkv::PictureRef ReplaceRedChannelXKV(xkv::PictureRef picture,
                                                    xkv::PictureRef redChannel);
XKV_DECLARATION(ReplaceGreenChannelXKV,
                "ReplaceGreenChannelXKV(GreenChannel as picture) as picture");
XKV_REGISTERED xkv::PictureRef ReplaceGreenChannelXKV(xkv::PictureRef picture,
                                                      xkv::PictureRef greenChannel);
XKV_DECLARATION(ReplaceBlueChannelXKV, "ReplaceBlueChannelXKV(BlueChannel as picture) as picture");
XKV_REGISTERED xkv::PictureRef ReplaceBlueChannelXKV(xkv::PictureRef picture,
                                                     xkv::PictureRef blueChannel);
// Declared red, blue, green: the second argument supplies blue, the third green.
XKV_DECLARATION(CombinePicturesXKV,
                "CombinePicturesXKV(red as picture, blue as picture, green as picture) as picture");
XKV_REGISTERED xkv::PictureRef CombinePicturesXKV(xkv::PictureRef red, xkv::PictureRef blue,
                                                  xkv::PictureRef green);
XKV_DECLARATION(MergePictureXKV,
                "MergePictureXKV(source1 as picture, source2 as picture) as picture");
// A nil source gives 0 without an exception. Channels (10, 200, 30) and (40, 100, 30) merge to
// (40, 200, 30).
XKV_REGISTERED xkv::PictureRef MergePictureXKV(xkv::PictureRef source1, xkv::PictureRef source2);
