// Host pictures as the two ends of the codecs: a picture that a reader fills
// (and the file's alpha beside it), and a picture's rows for a writer.
#pragma once
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/formats/files.h"
#include "cli/formats/image.h"
#include "host/host.h"

namespace xkvcli {

// A row of 0xAARRGGBB words as the B, G, R bytes of a 24-bit picture.
inline void PackRow24(const std::uint32_t* in, std::uint8_t* p, std::int32_t width) {
  for (std::int32_t x = 0; x < width; ++x, p += 3)
    p[0] = in[x] & 0xFF, p[1] = (in[x] >> 8) & 0xFF, p[2] = (in[x] >> 16) & 0xFF;
}

// A host picture as a reader's target: rows of 32-bit pictures are the
// picture's own; 24-bit rows go through one row of words. When asked, the
// file's alpha is kept beside the picture as well.
class PictureTarget : public PixelTarget {
 public:
  PictureTarget(xkvhost::Host& host, int depth, std::uint64_t maxPixels, std::string name,
                bool keepAlpha)
      : host_(host),
        depth_(depth),
        maxPixels_(maxPixels),
        name_(std::move(name)),
        keepAlpha_(keepAlpha) {}

  void CheckLimit(std::int64_t width, std::int64_t height) const override {
    CheckPixelLimit(width, height, maxPixels_, name_);
  }
  void Start(std::int32_t width, std::int32_t height, bool alpha) override {
    CheckLimit(width, height);
    picture_ = host_.NewPicture(width, height, depth_);
    if (!picture_) throw std::bad_alloc();
    bits_ = host_.Bits(picture_.get());
    rowBytes_ = std::size_t(host_.Info(picture_.get()).rowBytes);
    width_ = width;
    alpha_ = alpha;
    if (depth_ != 32) row_.assign(std::size_t(width), 0);
    if (alpha && keepAlpha_) {
      meta.alpha.assign(std::size_t(width) * std::size_t(height), 0);
      meta.alphaWidth = width;
      meta.alphaHeight = height;
    }
  }
  std::uint32_t* Row(std::int32_t y) override {
    std::uint8_t* p = bits_ + std::size_t(y) * rowBytes_;
    if (depth_ == 32) return reinterpret_cast<std::uint32_t*>(p);
    const std::uint8_t* a = Plane(y);
    for (std::int32_t x = 0; x < width_; ++x, p += 3)
      row_[x] =
          p[0] | (p[1] << 8) | (std::uint32_t{p[2]} << 16) | (a ? std::uint32_t{a[x]} << 24 : 0);
    return row_.data();
  }
  void Done(std::int32_t y) override {
    std::uint8_t* p = bits_ + std::size_t(y) * rowBytes_;
    const std::uint32_t* in = depth_ == 32 ? reinterpret_cast<std::uint32_t*>(p) : row_.data();
    if (std::uint8_t* a = Plane(y))
      for (std::int32_t x = 0; x < width_; ++x) a[x] = static_cast<std::uint8_t>(in[x] >> 24);
    if (depth_ == 32) {
      if (!alpha_)
        for (std::int32_t x = 0; x < width_; ++x)
          reinterpret_cast<std::uint32_t*>(p)[x] &= 0x00FFFFFFu;
      return;
    }
    PackRow24(in, p, width_);
  }
  std::uint8_t* Direct(std::size_t* stride) override {
    *stride = rowBytes_;
    return depth_ == 32 ? bits_ : nullptr;
  }
  xkvhost::Obj Take() {
    if (meta.zeroAlphaIsOpaque &&
        std::all_of(meta.alpha.begin(), meta.alpha.end(), [](std::uint8_t a) { return a == 0; }))
      meta.alpha.clear();
    return std::move(picture_);
  }

 private:
  std::uint8_t* Plane(std::int32_t y) {
    return meta.alpha.empty() ? nullptr : meta.alpha.data() + std::size_t(y) * std::size_t(width_);
  }
  xkvhost::Host& host_;
  int depth_;
  std::uint64_t maxPixels_;
  std::string name_;
  bool keepAlpha_;
  xkvhost::Obj picture_;
  std::uint8_t* bits_ = nullptr;
  std::size_t rowBytes_ = 0;
  std::int32_t width_ = 0;
  bool alpha_ = false;
  std::vector<std::uint32_t> row_;
};

// A host picture's rows for a writer, with the alpha from its fourth bytes,
// from a plane beside it, or none.
class PictureSource : public PixelSource {
 public:
  PictureSource(const xkvhost::Host& host, xkvhost::Ref picture, bool withAlpha,
                const std::vector<std::uint8_t>* plane)
      : plane_(plane) {
    const xkvhost::PictureInfo info = host.Info(picture);
    width = info.width;
    height = info.height;
    alpha = withAlpha;
    depth_ = info.depth;
    rowBytes_ = std::size_t(info.rowBytes);
    bits_ = host.Bits(picture);
    row_.resize(std::size_t(width));
  }
  const std::uint32_t* Row(std::int32_t y) override {
    const std::uint8_t* p = bits_ + std::size_t(y) * rowBytes_;
    if (depth_ == 32 && !plane_) return reinterpret_cast<const std::uint32_t*>(p);
    for (std::int32_t x = 0; x < width; ++x)
      row_[x] = depth_ == 32 ? reinterpret_cast<const std::uint32_t*>(p)[x] & 0x00FFFFFFu
                : depth_ == 24
                    ? p[3 * x] | (p[3 * x + 1] << 8) | (std::uint32_t{p[3 * x + 2]} << 16)
                    : p[x] * 0x010101u;  // the grey palette
    if (plane_) {
      const std::uint8_t* a = plane_->data() + std::size_t(y) * std::size_t(width);
      for (std::int32_t x = 0; x < width; ++x) row_[x] |= std::uint32_t{a[x]} << 24;
    }
    return row_.data();
  }
  const std::uint8_t* Rows(std::size_t* stride) override {
    *stride = rowBytes_;
    return depth_ == 32 && !plane_ ? bits_ : nullptr;
  }

 private:
  const std::vector<std::uint8_t>* plane_;
  int depth_ = 32;
  std::size_t rowBytes_ = 0;
  const std::uint8_t* bits_ = nullptr;
  std::vector<std::uint32_t> row_;
};

// An input picture file as opened for reading, its first bytes looked at.
struct OpenedPicture {
  std::string name;   // for messages
  std::string bytes;  // what SessionOptions::readFile gave, if it is set
  std::unique_ptr<MemorySource> memory;
  std::unique_ptr<FileSource> file;
  std::string head;
  Format format = Format::Png;
  std::int32_t page = 0;
  ByteSource& In() { return memory ? static_cast<ByteSource&>(*memory) : *file; }
};

}  // namespace xkvcli
