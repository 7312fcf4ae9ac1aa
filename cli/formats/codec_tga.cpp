// TGA: an 18-byte header, an image ID, a colour map, then the pixels,
// uncompressed or in run-length packets, from any corner. Types 1, 2 and 3
// (colour-mapped, true colour, grey) and 9, 10 and 11 (the same in
// packets); 15, 16, 24 and 32 bits a pixel, alpha where the descriptor gives
// it bits. TGA has no magic number: files are recognised by a strict check
// of their header, after every other format has had its look.
#include "base/byte_order.h"
#include "cli/formats/codecs.h"
#include "cli/platform/cli_error.h"

namespace xkvcli {
namespace {

using xkv::base::LoadLE16;

constexpr std::size_t kHeader = 18;

struct TgaHeader {
  int idLength, mapType, type;
  unsigned mapFirst, mapLength, mapBits;
  unsigned width, height, bits, descriptor;

  explicit TgaHeader(const unsigned char* h)
      : idLength(h[0]),
        mapType(h[1]),
        type(h[2]),
        mapFirst(LoadLE16(h + 3)),
        mapLength(LoadLE16(h + 5)),
        mapBits(h[7]),
        width(LoadLE16(h + 12)),
        height(LoadLE16(h + 14)),
        bits(h[16]),
        descriptor(h[17]) {}
  int Kind() const { return type & 7; }  // 1 mapped, 2 true colour, 3 grey
  bool Rle() const { return type >= 9; }
  unsigned AlphaBits() const { return descriptor & 15; }
  bool Top() const { return (descriptor & 0x20) != 0; }
  bool RightToLeft() const { return (descriptor & 0x10) != 0; }
};

bool MapBitsValid(unsigned bits) { return bits == 15 || bits == 16 || bits == 24 || bits == 32; }

// Whether the pixels' depth fits the type.
bool BitsValid(const TgaHeader& h) {
  switch (h.Kind()) {
    case 1:
      return h.bits == 8 || h.bits == 16;
    case 2:
      return h.bits == 15 || h.bits == 16 || h.bits == 24 || h.bits == 32;
    case 3:
      return h.bits == 8 || h.bits == 16;
  }
  return false;
}

// A header that only a TGA file has: a known type, a colour map exactly when
// the type uses one (with a valid entry size), its fields 0 otherwise, a
// depth for the type, alpha bits that the depth holds, no interleaving, and
// pixels.
bool SniffTga(const std::string& b) {
  if (b.size() < kHeader) return false;
  const TgaHeader h(reinterpret_cast<const unsigned char*>(b.data()));
  if (h.type != 1 && h.type != 2 && h.type != 3 && h.type != 9 && h.type != 10 && h.type != 11)
    return false;
  if (h.Kind() == 1) {
    if (h.mapType != 1 || !MapBitsValid(h.mapBits) || h.mapLength == 0) return false;
  } else if (h.mapType != 0 || h.mapFirst || h.mapLength || h.mapBits) {
    return false;
  }
  if (!BitsValid(h) || h.width == 0 || h.height == 0 || (h.descriptor & 0xC0)) return false;
  const unsigned alphaBits = h.AlphaBits();
  const unsigned most = h.Kind() == 1  ? (h.mapBits == 32   ? 8
                                          : h.mapBits == 16 ? 1
                                                            : 0)
                        : h.bits == 32 ? 8
                        : h.bits == 16 ? (h.Kind() == 3 ? 8 : 1)
                                       : 0;
  return alphaBits <= most;
}

// 5 bits to 8, rounded.
std::uint32_t Five(std::uint32_t v) { return (v * 255 + 15) / 31; }

// One pixel (or colour-map entry) of `bits` bits as 0xAARRGGBB; `alpha` is
// whether its alpha bits count.
std::uint32_t Colour(const unsigned char* p, unsigned bits, bool grey, bool alpha) {
  if (grey) {
    const std::uint32_t v = p[0];
    const std::uint32_t a = bits == 16 && alpha ? p[1] : 255;
    return a << 24 | v << 16 | v << 8 | v;
  }
  switch (bits) {
    case 15:
    case 16: {
      const std::uint32_t v = LoadLE16(p);
      const std::uint32_t a = bits == 16 && alpha ? (v & 0x8000 ? 255 : 0) : 255;
      return a << 24 | Five(v >> 10 & 31) << 16 | Five(v >> 5 & 31) << 8 | Five(v & 31);
    }
    case 24:
      return 0xFF000000u | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
    default:
      return (alpha ? std::uint32_t(p[3]) << 24 : 0xFF000000u) | std::uint32_t(p[2]) << 16 |
             std::uint32_t(p[1]) << 8 | p[0];
  }
}

// The colour map: entries mapFirst to mapFirst + mapLength - 1 (kept for a
// colour-mapped picture only).
std::vector<std::uint32_t> ReadColourMap(ByteReader& r, ByteSource& in, const TgaHeader& h,
                                         bool alpha) {
  std::vector<std::uint32_t> map;
  if (h.mapType != 1) return map;
  const std::size_t entry = (h.mapBits + 7) / 8;
  std::vector<unsigned char> bytes(entry * h.mapLength);
  if (r.Read(bytes.data(), bytes.size()) != bytes.size())
    Damaged(in, "TGA", "the colour map ends early");
  if (h.Kind() == 1)
    for (unsigned i = 0; i < h.mapLength; ++i)
      map.push_back(Colour(&bytes[i * entry], h.mapBits, false, alpha));
  return map;
}

// A TGA's pixels, one row after the other: raw, or in packets that may go
// on into the next rows.
class TgaPixels {
 public:
  TgaPixels(ByteReader& r, ByteSource& in, const TgaHeader& h, std::vector<std::uint32_t> map,
            bool alpha)
      : r_(r),
        in_(in),
        h_(h),
        map_(std::move(map)),
        alpha_(alpha),
        width_(static_cast<std::int32_t>(h.width)),
        pixelBytes_((h.bits + 7) / 8),
        raw_(std::size_t(width_) * pixelBytes_) {}

  void Row(std::uint32_t* row) {
    const std::int32_t width = width_;
    if (!h_.Rle()) {
      if (r_.Read(raw_.data(), raw_.size()) != raw_.size())
        Damaged(in_, "TGA", "the pixels end early");
      for (std::int32_t k = 0; k < width; ++k)
        row[h_.RightToLeft() ? width - 1 - k : k] = Decode(&raw_[std::size_t(k) * pixelBytes_]);
      return;
    }
    for (std::int32_t k = 0; k < width; ++k) {
      if (left_ == 0) {
        const int c = r_.Get();
        if (c < 0) Damaged(in_, "TGA", "the packets end early");
        run_ = (c & 0x80) != 0;
        left_ = (c & 0x7F) + 1;
        if (run_) {
          if (r_.Read(pixel_, pixelBytes_) != pixelBytes_)
            Damaged(in_, "TGA", "the packets end early");
          runColour_ = Decode(pixel_);
        }
      }
      std::uint32_t colour = runColour_;
      if (!run_) {
        if (r_.Read(pixel_, pixelBytes_) != pixelBytes_)
          Damaged(in_, "TGA", "the packets end early");
        colour = Decode(pixel_);
      }
      --left_;
      row[h_.RightToLeft() ? width - 1 - k : k] = colour;
    }
  }

 private:
  std::uint32_t Decode(const unsigned char* p) const {
    if (h_.Kind() != 1) return Colour(p, h_.bits, h_.Kind() == 3, alpha_);
    const unsigned index = h_.bits == 8 ? p[0] : LoadLE16(p);
    if (index < h_.mapFirst || index - h_.mapFirst >= map_.size())
      Damaged(in_, "TGA", "a colour index outside the colour map");
    return map_[index - h_.mapFirst];
  }

  ByteReader& r_;
  ByteSource& in_;
  const TgaHeader& h_;
  const std::vector<std::uint32_t> map_;
  const bool alpha_;
  const std::int32_t width_;
  const std::size_t pixelBytes_;
  std::vector<unsigned char> raw_;
  // The packet in progress.
  unsigned left_ = 0;
  bool run_ = false;
  std::uint32_t runColour_ = 0;
  unsigned char pixel_[4];
};

void ReadTga(ByteSource& in, PixelTarget& out) {
  ByteReader r(in);
  unsigned char head[kHeader];
  if (r.Read(head, kHeader) != kHeader) Damaged(in, "TGA", "the header ends early");
  const TgaHeader h(head);
  if (!SniffTga(std::string(reinterpret_cast<char*>(head), kHeader)))
    Failure(in.name() + ": not a readable TGA");
  out.CheckLimit(h.width, h.height);
  unsigned char skip[256];
  if (r.Read(skip, std::size_t(h.idLength)) != std::size_t(h.idLength))
    Damaged(in, "TGA", "the image ID ends early");
  const bool alpha = h.AlphaBits() > 0;
  TgaPixels pixels(r, in, h, ReadColourMap(r, in, h, alpha), alpha);
  const std::size_t pixelBytes = (h.bits + 7) / 8;
  const auto width = static_cast<std::int32_t>(h.width);
  const auto height = static_cast<std::int32_t>(h.height);
  // Uncompressed pixels take their whole size; packets at least a byte for
  // every 128 pixels.
  if (const auto size = in.Size()) {
    const std::uint64_t left = *size > r.Tell() ? *size - r.Tell() : 0;
    const std::uint64_t count = std::uint64_t(width) * std::uint64_t(height);
    if (left < (h.Rle() ? (count + 127) / 128 * (1 + pixelBytes) : count * pixelBytes))
      Damaged(in, "TGA", "the pixels end early");
  }
  out.Start(width, height, alpha);
  for (std::int32_t i = 0; i < height; ++i) {
    const std::int32_t y = h.Top() ? i : height - 1 - i;
    pixels.Row(out.Row(y));
    out.Done(y);
  }
}

}  // namespace

FormatInfo TgaFormat() { return {Format::Tga, "TGA", {"tga"}, SniffTga, ReadTga, nullptr, true}; }

}  // namespace xkvcli
