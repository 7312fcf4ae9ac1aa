#pragma once
#include <cstdint>

#include "interface/types.h"

// MakeHBITMAPXKV: a Windows device bitmap, compatible with the screen, made
// from the picture; its handle as an integer, owned by the caller, or 0.
XKV_DECLARATION(MakeHBITMAPXKV, "MakeHBITMAPXKV as integer");
XKV_REGISTERED std::int32_t MakeHBITMAPXKV(xkv::PictureRef picture);
