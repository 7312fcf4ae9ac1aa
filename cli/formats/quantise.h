// A palette of at most 256 entries for a picture, for formats that hold
// indices (GIF), made in two passes over the rows: Add sees every row, Finish
// makes the palette, and Map gives each pixel of a row its entry.
//
// A picture of few enough colours gets them all, so that it is written
// exactly. Otherwise the colours are counted at 5 bits a channel (each bin
// keeping the mean of its pixels), cut into boxes by median cut, and the box
// means refined by a few passes of k-means over the bins; each pixel then
// takes its nearest entry (no dithering, so flat areas stay flat). The
// result depends only on the pixels.
//
// Alpha is all or nothing: with `alpha`, a pixel whose top byte is under 128
// takes the one transparent entry, and every other pixel is opaque.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace xkvcli {

class Quantiser {
 public:
  static constexpr int kMaxEntries = 256;

  Quantiser();
  // First pass: a row of 0xAARRGGBB pixels (the top byte read only with `alpha`).
  void Add(const std::uint32_t* pixels, std::size_t n, bool alpha);
  // Makes the palette from what Add saw.
  void Finish();
  // Second pass: each pixel's entry, for the same rows (and `alpha`) as Add saw.
  void Map(const std::uint32_t* pixels, std::size_t n, bool alpha, std::uint8_t* out);

  // 0x00RRGGBB, the transparent entry last when there is one (its colour
  // that of the first transparent pixel).
  const std::vector<std::uint32_t>& Palette() const { return palette_; }
  // The transparent entry, or -1 when no pixel was transparent.
  int TransparentIndex() const { return transparent_; }
  // Every colour has an entry of its own: the pixels are kept exactly.
  bool Exact() const { return exact_; }

 private:
  static constexpr int kBins = 1 << 15;  // 5 bits a channel
  static constexpr int kExactBits = 9;   // twice as many slots as colours kept
  static constexpr int kExactSlots = 1 << kExactBits;
  static constexpr int kCacheBits = 18;
  static constexpr int kCacheSlots = 1 << kCacheBits;
  struct Bin {
    std::uint64_t count = 0, r = 0, g = 0, b = 0;  // the sums of its pixels
  };

  void AddRun(std::uint32_t colour, std::uint64_t count);
  void Cut(int entries);
  int Nearest(std::uint32_t colour);
  void FindCandidates(int cell);
  int ExactSlot(std::uint32_t colour) const;

  std::vector<Bin> bins_;
  // The distinct colours while there are few enough (open addressing; 0
  // marks an empty slot, a colour is kept as colour + 1).
  std::vector<std::uint32_t> exactSlots_;
  std::vector<std::uint8_t> exactEntry_;
  int distinct_ = 0;
  bool tracking_ = true;

  bool sawTransparent_ = false;
  std::uint32_t transparentColour_ = 0;

  bool exact_ = false;
  int transparent_ = -1;
  std::vector<std::uint32_t> palette_;
  // For each bin, lazily, the opaque entries that may be nearest to some
  // colour in it: where they start in candidates_ (-1 until known) and how many.
  std::vector<std::int32_t> cellStart_;
  std::vector<std::uint16_t> cellCount_;
  std::vector<std::uint8_t> candidates_;
  int opaque_ = 0;  // the opaque entries, first in the palette
  // The latest answers of Nearest (colour + 1, 0 when empty) and their entries.
  std::vector<std::uint32_t> cacheKey_;
  std::vector<std::uint8_t> cacheEntry_;
};

}  // namespace xkvcli
