// Windows icons and cursors (ICO, CUR): a 6-byte header (0, type 1 or 2,
// count), a directory of 16-byte entries, and the images, each a PNG file or
// a packed bitmap without its file header whose height is doubled: the
// colours, then a 1-bit AND mask that makes pixels transparent. The largest
// image is read, by pixels, then by bits a pixel, as its own header gives
// them; the mask gives the alpha unless a 32-bit image has alpha of its own.
#include <cstdint>
#include <cstring>

#include "base/byte_order.h"
#include "cli/formats/codecs.h"
#include "cli/platform/cli_error.h"

namespace xkvcli {
namespace {

using xkv::base::LoadLE16;
using xkv::base::LoadLE32;

constexpr std::size_t kHeader = 6, kEntry = 16;
const char kPngSignature[] = "\x89PNG\r\n\x1A\n";

struct Candidate {
  std::size_t at = 0, size = 0;  // the image's bytes in the file
  bool png = false;
  std::int64_t width = 0, height = 0;
  int bits = 0;
};

// What the image's own header says of its size and depth; false when it has
// none that can be read.
bool Describe(const std::string& file, Candidate& c) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(file.data()) + c.at;
  if (c.size >= 8 && std::memcmp(p, kPngSignature, 8) == 0) {
    if (c.size < 33 || std::memcmp(p + 12, "IHDR", 4) != 0) return false;
    c.png = true;
    c.width = xkv::base::LoadBE32(p + 16);
    c.height = xkv::base::LoadBE32(p + 20);
    static const int kChannels[] = {1, 0, 3, 1, 2, 0, 4};
    const int type = p[25];
    c.bits = p[24] * (type <= 6 ? kChannels[type] : 0);
    return c.width <= INT32_MAX && c.height <= INT32_MAX;
  }
  if (c.size < 40) return false;
  const std::uint32_t header = LoadLE32(p);
  if (header < 40 || header > c.size) return false;
  c.width = static_cast<std::int32_t>(LoadLE32(p + 4));
  c.height = static_cast<std::int32_t>(LoadLE32(p + 8));
  c.height = (c.height < 0 ? -c.height : c.height) / 2;
  c.bits = LoadLE16(p + 14);
  return true;
}

// The colours of a packed bitmap, with the mask's alpha.
void ReadDib(const ByteSource& in, const char* format, const std::string& file, const Candidate& c,
             PixelTarget& out) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(file.data()) + c.at;
  out.CheckLimit(c.width, c.height);
  // The colours alone take rows of whole words.
  const std::uint64_t rowBytes = (std::uint64_t(c.width) * std::uint64_t(c.bits) + 31) / 32 * 4;
  if (40 + rowBytes * std::uint64_t(c.height) > c.size) Damaged(in, format, "an image ends early");
  // The header as the colours alone have it: half the height.
  std::vector<std::uint8_t> info(p, p + c.size);
  const bool topDown = static_cast<std::int32_t>(LoadLE32(p + 8)) < 0;
  xkv::base::StoreLE32(&info[8], static_cast<std::uint32_t>(topDown ? -c.height : c.height));
  const std::size_t infoSize = xkv::dib::InfoSize(info.data(), info.size());
  const std::size_t bitsSize = xkv::dib::BitsSize(info.data(), info.size());
  if (infoSize == 0 || bitsSize == 0) Damaged(in, format, "an image header that cannot be read");
  if (infoSize > c.size || bitsSize > c.size - infoSize) Damaged(in, format, "an image ends early");
  Image colours;
  std::string why;
  if (!xkv::dib::Decode(info.data(), infoSize, p + infoSize, bitsSize, colours, &why))
    Damaged(in, format, why);
  const auto width = static_cast<std::int32_t>(c.width);
  const auto height = static_cast<std::int32_t>(c.height);
  // 32-bit images with any alpha use their own; every other takes the mask's.
  bool own = false;
  if (c.bits == 32)
    for (std::uint32_t v : colours.pixels) own = own || (v >> 24) != 0;
  const std::size_t maskRow = (std::size_t(width) + 31) / 32 * 4;
  const std::size_t maskAt = infoSize + bitsSize;
  const bool masked = !own && maskRow * std::size_t(height) <= c.size - maskAt;
  if (!own && !masked && c.bits != 32) Damaged(in, format, "the mask ends early");
  bool alpha = own;
  for (std::int32_t y = 0; y < height && masked; ++y) {
    const unsigned char* m = p + maskAt + maskRow * std::size_t(topDown ? y : height - 1 - y);
    std::uint32_t* row = colours.pixels.data() + std::size_t(y) * std::size_t(width);
    for (std::int32_t x = 0; x < width; ++x) {
      const bool clear = m[x / 8] >> (7 - x % 8) & 1;
      row[x] = (row[x] & 0x00FFFFFFu) | (clear ? 0 : 0xFF000000u);
      alpha = alpha || clear;
    }
  }
  out.Start(width, height, alpha);
  for (std::int32_t y = 0; y < height; ++y) {
    std::memcpy(out.Row(y), colours.pixels.data() + std::size_t(y) * std::size_t(width),
                std::size_t(width) * 4);
    out.Done(y);
  }
}

void ReadIco(ByteSource& in, PixelTarget& out) {
  // Icons are small, and their images may lie anywhere: the whole file.
  const std::string file = in.ReadRest(std::uint64_t{1} << 30, "1 GiB");
  const auto* b = reinterpret_cast<const unsigned char*>(file.data());
  if (file.size() < kHeader || LoadLE16(b) != 0 || (LoadLE16(b + 2) != 1 && LoadLE16(b + 2) != 2))
    Failure(in.name() + ": not a readable ICO");
  const char* format = LoadLE16(b + 2) == 2 ? "CUR" : "ICO";
  const std::size_t count = LoadLE16(b + 4);
  if (count == 0) Damaged(in, format, "no images");
  if (file.size() < kHeader + kEntry * count) Damaged(in, format, "the directory ends early");
  // Entries whose bytes lie outside the file, or whose header cannot be
  // read, are passed over.
  Candidate best;
  bool found = false;
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char* e = b + kHeader + kEntry * i;
    Candidate c;
    c.size = LoadLE32(e + 8);
    c.at = LoadLE32(e + 12);
    if (c.at < kHeader + kEntry * count || c.at > file.size() || c.size > file.size() - c.at)
      continue;
    if (!Describe(file, c) || c.width <= 0 || c.height <= 0) continue;
    const auto pixels = [](const Candidate& k) { return k.width * k.height; };
    if (!found || pixels(c) > pixels(best) || (pixels(c) == pixels(best) && c.bits > best.bits))
      best = c, found = true;
  }
  if (!found) Damaged(in, format, "no image lies within the file");
  if (!best.png) return ReadDib(in, format, file, best, out);
  const FormatInfo* png = Find(Format::Png);
  if (!png || !png->read)
    Unsupported(in.name(), std::string(format) + " feature: PNG images (this build reads no PNG)");
  const std::string bytes = file.substr(best.at, best.size);
  MemorySource image(bytes, in.name());
  png->read(image, out);
}

// The reserved word, type 1 or 2, at least one image, and a first entry
// whose reserved byte is 0 and whose image lies past the directory.
bool SniffIco(const std::string& b) {
  if (b.size() < kHeader + kEntry) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(b.data());
  const unsigned type = LoadLE16(p + 2), count = LoadLE16(p + 4);
  return LoadLE16(p) == 0 && (type == 1 || type == 2) && count > 0 && p[kHeader + 3] == 0 &&
         LoadLE32(p + kHeader + 8) > 0 && LoadLE32(p + kHeader + 12) >= kHeader + kEntry * count;
}

}  // namespace

FormatInfo IcoFormat() {
  return {Format::Ico, "ICO", {"ico", "cur"}, SniffIco, ReadIco, nullptr, true};
}

}  // namespace xkvcli
