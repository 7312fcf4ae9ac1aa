/*
 * Holds the pixel buffers behind a frame and bounds the rows walked over them. Both ways of
 * opening first drop what an earlier use still held, so one object can be reopened. Cleanup and
 * Clip go by count_ and the destination's base address, which record what is held.
 */
#include "pixels/frame.h"

#include <algorithm>

namespace xkv {

bool FrameScope::Open(std::initializer_list<PictureRef> sources, const FrameOptions& options) {
  DiscardDestination();
  ReleaseSources();
  destination_ = PixelBuffer{};
  width_ = height_ = 0;
  if (sources.size() == 0 || sources.size() > kMaxSources) return false;
  for (PictureRef p : sources) {
    if (!options.lock(sources_[count_], p)) {
      ReleaseSources();
      return false;
    }
    // Counted only once its lock succeeded, so a failure at the third source releases just the
    // first two.
    ++count_;
  }
  const PixelBuffer& first = sources_[0];
  for (int i = 1; i < count_; ++i) {
    const PixelBuffer& s = sources_[i];
    const bool fits = options.sizes == SizeRule::Equal
                          ? s.width == first.width && s.height == first.height
                          : s.width >= first.width && s.height >= first.height;
    if (!fits) {
      ReleaseSources();
      return false;
    }
  }
  if (options.destination && !CreateDestinationPixels(destination_, first.width, first.height)) {
    ReleaseSources();
    return false;
  }
  // Set last, so a failed Open leaves a 0 by 0 frame.
  width_ = first.width;
  height_ = first.height;
  return true;
}

bool FrameScope::OpenDestination(std::int32_t width, std::int32_t height) {
  DiscardDestination();
  ReleaseSources();
  width_ = height_ = 0;
  if (!CreateDestinationPixels(destination_, width, height)) return false;
  width_ = width;
  height_ = height;
  return true;
}

void FrameScope::ReleaseSources() {
  while (count_ > 0) ReleaseSourcePixels(sources_[--count_]);
}

void FrameScope::DiscardDestination() {
  // Nobody received the creation reference, so it is given up here.
  if (PictureRef unfinished = FinishDestination(destination_)) host::REALUnlockObject(unfinished);
}

bool FrameScope::Clip(Region& r) const {
  if (count_ == 0 && !destination_.baseAddress) return false;
  std::int64_t w = Width(), h = Height();
  for (int i = 1; i < count_; ++i) {
    w = std::min<std::int64_t>(w, sources_[i].width);
    h = std::min<std::int64_t>(h, sources_[i].height);
  }
  if (destination_.baseAddress) {
    w = std::min<std::int64_t>(w, destination_.width);
    h = std::min<std::int64_t>(h, destination_.height);
  }
  r.x0 = std::max<std::int64_t>(r.x0, 0);
  r.y0 = std::max<std::int64_t>(r.y0, 0);
  r.x1 = std::min(r.x1, w);
  r.y1 = std::min(r.y1, h);
  // At width 640, columns 600 to 700 become 600 to 640; 650 to 700 becomes 650 to 640, which is
  // empty, so no kernel runs.
  return r.x0 < r.x1 && r.y0 < r.y1;
}

}  // namespace xkv
