// QuickDraw picture data (version 1 and 2) drawn into 32-bit pixels.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/dib_format.h"

namespace xkv::qt {

// The largest frame: its 32-bit pixels behind the 40-byte header of the
// bitmap the layer returns make one block of at most 2^31 - 1 bytes, the
// most a 32-bit process can be given. That is 536,870,901 pixels (23170 by
// 23170, say); larger frames are refused.
constexpr std::uint64_t kMaxBitmapBytes = 0x7FFFFFFF;
constexpr std::uint64_t kMaxPicturePixels = (kMaxBitmapBytes - 40) / 4;
// The drawing work of one picture is bounded: its bitmaps may cover the frame
// this many times over in all (counting the columns of each bitmap's
// destination once more), a bound no real picture reaches, so no picture
// holds the host's thread for long.
constexpr std::uint64_t kMaxDrawnFrames = 4;

// Where a picture is drawn: row y of the frame (top row first) starts at
// pixels + y * stride, stride in pixels (negative for rows kept bottom-up).
struct DrawTarget {
  std::uint32_t* pixels = nullptr;
  std::ptrdiff_t stride = 0;
};
// Called once the frame's size is known, to give the memory to draw into;
// a target without pixels means there is no memory for it.
using TargetFor = std::function<DrawTarget(std::int32_t width, std::int32_t height)>;

// Draws the picture held in data (picture-handle bytes, without the 512-byte
// header of a picture file) into the target: one pixel per point of the
// frame, white where nothing is drawn, 0 in the top byte. What the target
// holds when this gives false is of no use.
//
// Drawn: the bitmap opcodes (BitsRect, BitsRgn, PackBitsRect, PackBitsRgn at
// 1, 2, 4 and 8 bits; DirectBitsRect, DirectBitsRgn at 16 and 32 bits), from
// their source rectangle onto their destination rectangle (nearest pixel when
// the sizes differ), inside the clip region and the opcode's mask region.
// Only the bitmap rows that some row of the frame shows are unpacked; the
// others are passed over by their byte counts. Every transfer mode draws as a
// copy. Every other opcode whose length is known is skipped. False (with the
// reason in why) for data that is not a picture, that is truncated or
// inconsistent anywhere, that ends without the end opcode, that draws no
// bitmap, whose frame is empty or larger than kMaxPicturePixels, for which
// the target has no memory, or that draws more than kMaxDrawnFrames frames'
// worth of pixels. Nothing outside data[0, size) is read.
bool DrawPicture(const std::uint8_t* data, std::size_t size, const TargetFor& target,
                 std::string* why = nullptr);

// The same, drawn into out (top row first).
bool DecodePicture(const std::uint8_t* data, std::size_t size, dib::Image& out,
                   std::string* why = nullptr);

}  // namespace xkv::qt
