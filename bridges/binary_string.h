// The binary picture string: "PPIC", a 40-byte big-endian header, then the
// red, green and blue bytes of every pixel, rows top to bottom, no padding.
#pragma once
#include <cstdint>

#include "plugin/types.h"

XKV_DECLARATION(PicturetoBinaryStringXKV, "PicturetoBinaryStringXKV(p as picture) as string");
XKV_REGISTERED xkv::StringRef PicturetoBinaryStringXKV(xkv::PictureRef picture);
XKV_DECLARATION(BinaryStringtoPictureXKV, "BinaryStringtoPictureXKV(data as String) as Picture");
XKV_REGISTERED xkv::PictureRef BinaryStringtoPictureXKV(xkv::StringRef data);

namespace xkv {

constexpr std::uint32_t kBinaryPictureHeaderBytes = 40;

// The length of the string for a width × height picture, header included, or
// 0 when it would not fit a host string (at most 2^31 - 1 bytes, which the
// 32-bit length field then also holds).
std::uint32_t BinaryPictureLength(std::int32_t width, std::int32_t height);

}  // namespace xkv
