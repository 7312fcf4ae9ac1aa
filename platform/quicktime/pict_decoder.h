// QuickDraw picture data (version 1 and 2) drawn into 32-bit pixels.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/dib_format.h"

namespace xkv::qt {

// Pictures whose frame has more pixels than this are refused.
constexpr std::uint64_t kMaxPicturePixels = std::uint64_t{1} << 24;
// The drawing work of one picture is bounded: its bitmaps may cover the frame
// this many times over in all (counting the columns of each bitmap's
// destination once more), a bound no real picture reaches, so no picture
// holds the host's thread for long.
constexpr std::uint64_t kMaxDrawnFrames = 4;

// Draws the picture held in data (picture-handle bytes, without the 512-byte
// header of a picture file) into out: one pixel per point of the frame, top
// row first, white where nothing is drawn, 0 in the top byte.
//
// Drawn: the bitmap opcodes (BitsRect, BitsRgn, PackBitsRect, PackBitsRgn at
// 1, 2, 4 and 8 bits; DirectBitsRect, DirectBitsRgn at 16 and 32 bits), from
// their source rectangle onto their destination rectangle (nearest pixel when
// the sizes differ), inside the clip region and the opcode's mask region.
// Every transfer mode draws as a copy. Every other opcode whose length is
// known is skipped. False (with the reason in why) for data that is not a
// picture, that is truncated or inconsistent anywhere, that ends without the
// end opcode, that draws no bitmap, whose frame is empty or too large, or
// that draws more than kMaxDrawnFrames frames' worth of pixels.
// Nothing outside data[0, size) is read.
bool DecodePicture(const std::uint8_t* data, std::size_t size, dib::Image& out,
                   std::string* why = nullptr);

}  // namespace xkv::qt
