// The host's mask of a picture, and the embedded mask held in the fourth byte
// of every 32-bit pixel.
#pragma once
#include "interface/types.h"

XKV_DECLARATION(HasMaskXKV, "HasMaskXKV as boolean");
XKV_REGISTERED xkv::RBBoolean HasMaskXKV(xkv::PictureRef picture);
// The embedded mask as a new grey picture, optionally inverted (swap).
XKV_DECLARATION(EmbeddedMaskXKV, "EmbeddedMaskXKV(swap as boolean) as picture");
XKV_REGISTERED xkv::PictureRef EmbeddedMaskXKV(xkv::PictureRef picture, xkv::RBBoolean swap);
// Assigning form: writes the red bytes of value, optionally inverted, into the
// fourth bytes of a 32-bit picture; value must be at least as large.
XKV_REGISTERED void SetEmbeddedMaskXKV(xkv::PictureRef picture, xkv::RBBoolean swap,
                                       xkv::PictureRef value);
