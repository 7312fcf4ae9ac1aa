// Channels taken from other pictures: one channel replaced, three pictures
// combined, two pictures merged by their per-channel maximum.
#include "operations/channels.h"

#include "pixels/byte_rows.h"
#include "pixels/frame.h"
#include "pixels/pixel_loop.h"

using namespace xkv;

namespace {

constexpr std::uint32_t kBlueBits = 0x000000FFu;
constexpr std::uint32_t kGreenBits = 0x0000FF00u;
constexpr std::uint32_t kRedBits = 0x00FF0000u;

Region WholeOf(const FrameScope& frame) { return frame.Whole(); }

// The kept channels from the source, the channel under kChannel from the
// channel picture (which may be larger: only its top-left part is read).
template <std::uint32_t kChannel>
const auto kReplaceChannelRow =
    [](std::uint8_t* dst, std::uint8_t* const* src, std::int32_t count) {
      SelectRow()(dst, src[0], src[1], count, {kColorBits & ~kChannel, kChannel, 0});
    };

template <std::uint32_t kChannel>
PictureRef ReplaceChannel(PictureRef picture, PictureRef channel, const char* nilMessage) {
  if (!channel) {
    RaiseNilObjectException(nilMessage);
    return 0;
  }
  return NewPicturePerRow({picture, channel}, {LockSourcePixels, SizeRule::AtLeastFirst}, WholeOf,
                          kReplaceChannelRow<kChannel>);
}

// Sources locked red, green, blue.
const auto kCombineRow = [](std::uint8_t* dst, std::uint8_t* const* src, std::int32_t count) {
  Select3Row()(dst, src[0], src[1], src[2], count, {kRedBits, kGreenBits, kBlueBits});
};

const auto kMergeRow = [](std::uint8_t* dst, std::uint8_t* const* src, std::int32_t count) {
  MaxRow()(dst, src[0], src[1], count);
};

}  // namespace

PictureRef ReplaceRedChannelXKV(PictureRef picture, PictureRef redChannel) {
  return ReplaceChannel<kRedBits>(picture, redChannel, "the red channel picture is nil.");
}

PictureRef ReplaceGreenChannelXKV(PictureRef picture, PictureRef greenChannel) {
  return ReplaceChannel<kGreenBits>(picture, greenChannel, "the green channel picture is nil.");
}

PictureRef ReplaceBlueChannelXKV(PictureRef picture, PictureRef blueChannel) {
  return ReplaceChannel<kBlueBits>(picture, blueChannel, "the blue channel picture is nil.");
}

PictureRef CombinePicturesXKV(PictureRef red, PictureRef blue, PictureRef green) {
  // Locked red, green, blue; released in the reverse order.
  return NewPicturePerRow({red, green, blue}, {LockSourcePixels, SizeRule::Equal}, WholeOf,
                          kCombineRow);
}

PictureRef MergePictureXKV(PictureRef source1, PictureRef source2) {
  if (!source1 || !source2) return 0;
  return NewPicturePerRow({source1, source2}, {LockSourcePixels, SizeRule::Equal}, WholeOf,
                          kMergeRow);
}
