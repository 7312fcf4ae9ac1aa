// The one frame that every picture operation runs in: lock one to three
// sources, make a destination of the first source's size, walk the rows, hand
// the destination over, release the sources — undoing what was taken on every
// failure. An operation supplies only its checks, its region and its kernel.
#pragma once
#include <concepts>
#include <cstdint>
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

// The one shape of a row kernel: the destination's row (nullptr without a
// destination) and each source's row, every one already at the region's first
// pixel, and the number of pixels to do.
template <class K>
concept RowKernel = std::invocable<K&, std::uint8_t*, std::uint8_t* const*, std::int32_t>;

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

  // Frees a destination that was created but not handed over (also done on
  // destruction, before the sources are released), so an operation that
  // fails after Open can simply return.
  void DiscardDestination();

  // Calls the kernel for every row of the region, after cutting the region
  // to every buffer involved.
  template <RowKernel Kernel>
  void ForEachRow(Region r, Kernel&& kernel) {
    if (!Clip(r)) return;
    const std::int32_t x0 = static_cast<std::int32_t>(r.x0);
    const std::int32_t count = static_cast<std::int32_t>(r.x1 - r.x0);
    std::uint8_t* src[kMaxSources] = {};
    for (std::int32_t y = static_cast<std::int32_t>(r.y0); y < r.y1; ++y) {
      for (int i = 0; i < count_; ++i)
        src[i] = sources_[i].Row(y) + std::intptr_t{sources_[i].bytesPerPixel} * x0;
      std::uint8_t* dst =
          destination_.baseAddress ? destination_.Row(y) + 4 * std::intptr_t{x0} : nullptr;
      kernel(dst, src, count);
    }
  }

 private:
  bool Clip(Region& r) const;
  // Releases the sources in the reverse order of locking.
  void ReleaseSources();

  PixelBuffer sources_[kMaxSources] = {};
  PixelBuffer destination_ = {};
  int count_ = 0;
  std::int32_t width_ = 0, height_ = 0;
};

// The common case: one new picture, every row of the region through the row
// kernel, from one to three sources.
template <class RegionOf, RowKernel Kernel>
PictureRef NewPicturePerRow(std::initializer_list<PictureRef> sources, const FrameOptions& options,
                            RegionOf&& regionOf, Kernel&& kernel) {
  FrameScope frame;
  if (!frame.Open(sources, options)) return 0;
  frame.ForEachRow(regionOf(frame), kernel);
  return frame.Finish();
}

// The same from one source, its whole picture.
template <RowKernel Kernel>
PictureRef NewPicturePerRow(PictureRef source, Kernel&& kernel) {
  return NewPicturePerRow(
      {source}, {}, [](const FrameScope& f) { return f.Whole(); }, kernel);
}

}  // namespace xkv
