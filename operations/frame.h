// The one frame that every picture operation runs in: lock one to three
// sources, make a destination of the first source's size, walk the rows, hand
// the destination over, release the sources — undoing what was taken on every
// failure. An operation supplies only its checks, its region and its kernel.
#pragma once
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "pixels/pixel_buffer.h"

namespace xkv {

enum class SizeRule {
  Equal,         // every source has the first source's width and height
  AtLeastFirst,  // every further source is at least as wide and as tall
};

struct FrameOptions {
  LockFunction lock = LockSourcePixels;
  SizeRule sizes = SizeRule::Equal;
  bool destination = true;  // false: work on the sources alone (in place, or read-only)
};

// Pixels [x0, x1) of rows [y0, y1).
struct Region {
  std::int64_t x0, y0, x1, y1;
};

class FrameScope {
 public:
  static constexpr int kMaxSources = 3;

  FrameScope() = default;
  FrameScope(const FrameScope&) = delete;
  FrameScope& operator=(const FrameScope&) = delete;
  ~FrameScope() {
    DiscardDestination();
    ReleaseSources();
  }

  // Locks the sources in order, checks the size rule and creates the
  // destination. On failure nothing is held and the result is false.
  bool Open(std::initializer_list<PictureRef> sources, const FrameOptions& options = {});
  // A destination of the given size and no source, for operations that make
  // a picture from other data.
  bool OpenDestination(std::int32_t width, std::int32_t height);

  PixelBuffer& Source(int i) { return sources_[i]; }
  PixelBuffer& Destination() { return destination_; }
  // The frame's size: the first source's, or the size asked of OpenDestination
  // (a host may make the destination larger than asked).
  std::int32_t Width() const { return width_; }
  std::int32_t Height() const { return height_; }
  Region Whole() const { return {0, 0, Width(), Height()}; }

  // Hands the destination's picture over, with its creation reference.
  PictureRef Finish() { return FinishDestination(destination_); }

  // Releases the sources in the reverse order of locking (also done on destruction).
  void ReleaseSources();

  // Frees a destination that was created but not handed over (also done on
  // destruction, before the sources are released), so an operation that
  // fails after Open can simply return.
  void DiscardDestination();

  // Calls kernel(dst, src, x0, x1) for every row of the region, after cutting
  // the region to every buffer involved. dst points at the destination's row
  // (nullptr without one) and src[i] at source i's row.
  template <class Kernel>
  void ForEachRow(Region r, Kernel&& kernel) {
    if (!Clip(r)) return;
    const std::int32_t x0 = static_cast<std::int32_t>(r.x0), x1 = static_cast<std::int32_t>(r.x1);
    std::uint8_t* src[kMaxSources] = {};
    for (std::int32_t y = static_cast<std::int32_t>(r.y0); y < r.y1; ++y) {
      for (int i = 0; i < count_; ++i) src[i] = sources_[i].Row(y);
      std::uint8_t* dst = destination_.baseAddress ? destination_.Row(y) : nullptr;
      kernel(dst, src, x0, x1);
    }
  }

 private:
  bool Clip(Region& r) const;

  PixelBuffer sources_[kMaxSources] = {};
  PixelBuffer destination_ = {};
  int count_ = 0;
  std::int32_t width_ = 0, height_ = 0;
};

// The common case: one new picture, every row of the region through the kernel.
template <class RegionOf, class Kernel>
PictureRef MapPictures(std::initializer_list<PictureRef> sources, const FrameOptions& options,
                       RegionOf&& regionOf, Kernel&& kernel) {
  FrameScope frame;
  if (!frame.Open(sources, options)) return 0;
  frame.ForEachRow(regionOf(frame), kernel);
  return frame.Finish();
}

template <class Kernel>
PictureRef MapPicture(PictureRef source, Kernel&& kernel) {
  return MapPictures(
      {source}, {}, [](const FrameScope& f) { return f.Whole(); }, kernel);
}

// Unaligned-safe access to one 4-byte pixel as a word (bytes B, G, R, 4th).
inline std::uint32_t LoadPixel(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void StorePixel(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
inline std::uint32_t PackPixel(std::uint32_t b, std::uint32_t g, std::uint32_t r) {
  return b | (g << 8) | (r << 16);
}
constexpr std::uint32_t kColorBits = 0x00FFFFFFu;

}  // namespace xkv
