/*
 * Turns bitmap bytes into 32-bit pixels and back. ReadLayout is the one header parser: it
 * validates the fields into a Layout, from which the size queries and both decoders take their
 * offsets and lengths. It does not check that the colour table is present, so the decoders compare
 * InfoBytes() with the size before reading it. Decode then builds the palette and channel fields
 * once and converts row by row. Encoding is separate and writes its own header.
 */
#include "platform/dib_format.h"

#include <cstring>

#include "base/byte_order.h"

namespace xkv::dib {
namespace {

bool Fail(std::string* why, const char* what) {
  if (why) *why = what;
  return false;
}

constexpr std::uint32_t kRGB = 0, kBitFields = 3;

// What the header says, checked against what can be read of it.
struct Layout {
  // 64 bits wide, so that negating a height of -2147483648 cannot overflow.
  std::int64_t width = 0, height = 0;
  bool topDown = false;
  int bitCount = 0;
  std::uint32_t compression = kRGB;
  std::size_t headerSize = 0;
  std::size_t masksSize = 0;    // bit-field masks behind a 40-byte header
  std::uint32_t masks[4] = {};  // red, green, blue, alpha
  std::size_t colorCount = 0;
  std::size_t colorEntrySize = 4;
  std::size_t rowBytes = 0;
  std::size_t InfoBytes() const { return headerSize + masksSize + colorCount * colorEntrySize; }
};

// Each group of reads follows a check of n that covers it. On false, l may be half filled and must
// not be used.
bool ReadLayout(const std::uint8_t* info, std::size_t n, Layout& l, std::string* why) {
  if (!info || n < 4) return Fail(why, "no bitmap header");
  const std::uint32_t size = base::LoadLE32(info);
  if (size == 12) {
    if (n < 12) return Fail(why, "truncated core header");
    l.headerSize = 12;
    l.width = base::LoadLE16(info + 4);
    l.height = base::LoadLE16(info + 6);
    if (base::LoadLE16(info + 8) != 1) return Fail(why, "planes is not 1");
    l.bitCount = base::LoadLE16(info + 10);
    if (l.bitCount != 1 && l.bitCount != 4 && l.bitCount != 8 && l.bitCount != 24)
      return Fail(why, "unsupported bit count");
    // Core tables have three-byte entries and no count field, so they are full length: 4 bits give
    // 16 entries, 48 bytes.
    l.colorEntrySize = 3;
    l.colorCount = l.bitCount <= 8 ? std::size_t{1} << l.bitCount : 0;
  } else if (size >= 40 && size <= 4096) {
    if (n < size) return Fail(why, "truncated information header");
    l.headerSize = size;
    const std::int32_t w = static_cast<std::int32_t>(base::LoadLE32(info + 4));
    const std::int32_t h = static_cast<std::int32_t>(base::LoadLE32(info + 8));
    l.width = w;
    l.topDown = h < 0;
    l.height = h < 0 ? -static_cast<std::int64_t>(h) : h;
    if (base::LoadLE16(info + 12) != 1) return Fail(why, "planes is not 1");
    l.bitCount = base::LoadLE16(info + 14);
    l.compression = base::LoadLE32(info + 16);
    const std::uint32_t used = base::LoadLE32(info + 32);
    switch (l.bitCount) {
      case 1:
      case 4:
      case 8:
        if (l.compression != kRGB) return Fail(why, "unsupported compression");
        if (used > (1u << l.bitCount)) return Fail(why, "too many colours");
        // Zero means a full table: 8 bits with a count of 0 give 256 entries.
        l.colorCount = used ? used : (std::size_t{1} << l.bitCount);
        break;
      case 16:
      case 24:
      case 32:
        if (l.compression != kRGB && !(l.compression == kBitFields && l.bitCount != 24))
          return Fail(why, "unsupported compression");
        if (used > 256) return Fail(why, "too many colours");
        // Counted all the same, because its bytes push back the start of the bits in a packed
        // block.
        l.colorCount = used;  // an optional table that the pixels do not use
        break;
      default:
        return Fail(why, "unsupported bit count");
    }
    if (l.compression == kBitFields) {
      const std::uint8_t* m;
      // From 52 bytes on, the header itself holds the masks; behind a 40-byte one they are extra
      // bytes that InfoBytes() must count. Either way the first is at offset 40.
      if (size >= 52) {
        m = info + 40;
      } else {
        l.masksSize = 12;
        if (n < 52) return Fail(why, "truncated bit-field masks");
        m = info + 40;
      }
      for (int i = 0; i < 3; ++i) l.masks[i] = base::LoadLE32(m + 4 * i);
      if (size >= 56) l.masks[3] = base::LoadLE32(info + 52);
    } else if (l.bitCount == 16) {
      l.masks[0] = 0x7C00, l.masks[1] = 0x03E0, l.masks[2] = 0x001F;
    } else {
      l.masks[0] = 0xFF0000, l.masks[1] = 0x00FF00, l.masks[2] = 0x0000FF;
      if (l.bitCount == 32) l.masks[3] = 0xFF000000u;
    }
  } else {
    return Fail(why, "unknown header size");
  }
  if (l.width <= 0 || l.height <= 0) return Fail(why, "empty bitmap");
  // Both sides are at least 1 here, so this also bounds each of them to fit the image's 32-bit
  // sides, and the pixel bits to 1 GiB.
  if (static_cast<std::uint64_t>(l.width) * static_cast<std::uint64_t>(l.height) > kMaxPixels)
    return Fail(why, "bitmap too large");
  // Rounds a row up to whole 32-bit units: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 = 3
  // units, so 12 bytes.
  l.rowBytes = static_cast<std::size_t>(((l.width * l.bitCount + 31) / 32) * 4);
  return true;
}

// A masked field widened to 0..255 by repeating its bits, as GDI does.
struct Field {
  int shift = 0;
  int width = 0;
  // Counts the zeros below the lowest run of ones, then the run: 0x7C00 gives shift 10 and width
  // 5. A zero mask must leave first, or the first loop would never end.
  explicit Field(std::uint32_t mask) {
    if (!mask) return;
    while (!(mask & 1)) mask >>= 1, ++shift;
    while (mask & 1) mask >>= 1, ++width;
  }
  std::uint32_t Get(std::uint32_t v) const {
    if (!width) return 0;
    // A 32-bit wide field needs its own case, as shifting by 32 is undefined; 0u - 1u gives all
    // ones.
    std::uint32_t f = (v >> shift) & ((width >= 32 ? 0u : (1u << width)) - 1u);
    if (width >= 8) return (f >> (width - 8)) & 0xFF;
    // Five bits 10110 (22) become 10110000 (176), and 176 >> 5 = 5 fills the low bits, giving 181.
    // Narrower fields take more rounds, so that all ones always reach 255.
    std::uint32_t r = f << (8 - width);
    for (int k = width; k < 8; k *= 2) r |= r >> k;
    return r & 0xFF;
  }
};

}  // namespace

// The result can exceed infoSize when the table is cut short; compare the two before using it as
// an offset.
std::size_t InfoSize(const std::uint8_t* info, std::size_t infoSize) {
  Layout l;
  return ReadLayout(info, infoSize, l, nullptr) ? l.InfoBytes() : 0;
}

std::size_t BitsSize(const std::uint8_t* info, std::size_t infoSize) {
  Layout l;
  return ReadLayout(info, infoSize, l, nullptr) ? l.rowBytes * static_cast<std::size_t>(l.height)
                                                : 0;
}

bool Decode(const std::uint8_t* info, std::size_t infoSize, const std::uint8_t* bits,
            std::size_t bitsSize, Image& out, std::string* why) {
  Layout l;
  if (!ReadLayout(info, infoSize, l, why)) return false;
  if (l.InfoBytes() > infoSize) return Fail(why, "truncated colour table");
  const std::size_t need = l.rowBytes * static_cast<std::size_t>(l.height);
  if (!bits || bitsSize < need) return Fail(why, "truncated pixel bits");
  std::uint32_t palette[256] = {};
  const std::uint8_t* table = info + l.headerSize + l.masksSize;
  for (std::size_t i = 0; i < l.colorCount && i < 256; ++i) {
    const std::uint8_t* e = table + i * l.colorEntrySize;
    // Entries are stored blue, green, red; a fourth byte is ignored, so palette colours have a top
    // byte of 0.
    palette[i] = e[0] | (e[1] << 8) | (e[2] << 16);
  }
  const std::size_t used = l.bitCount <= 8 ? l.colorCount : 0;
  const Field r(l.masks[0]), g(l.masks[1]), b(l.masks[2]), a(l.masks[3]);
  // Written only once the checks have passed, so a false return leaves out as it was.
  out.width = static_cast<std::int32_t>(l.width);
  out.height = static_cast<std::int32_t>(l.height);
  out.pixels.assign(static_cast<std::size_t>(l.width) * static_cast<std::size_t>(l.height), 0);
  for (std::int64_t y = 0; y < l.height; ++y) {
    // Bottom-up with 3 rows, output row 0 comes from stored row 2.
    const std::int64_t stored = l.topDown ? y : l.height - 1 - y;
    const std::uint8_t* row = bits + static_cast<std::size_t>(stored) * l.rowBytes;
    std::uint32_t* dst = out.pixels.data() + static_cast<std::size_t>(y) * out.width;
    for (std::int64_t x = 0; x < l.width; ++x) {
      std::uint32_t v = 0;
      switch (l.bitCount) {
        case 1:
        case 4:
        case 8: {
          // The leftmost pixel sits in the highest bits. At 4 bits, x = 3 starts at bit 12: byte
          // 1, shift 8 - 4 - 4 = 0, the low half.
          const std::size_t bit = static_cast<std::size_t>(x) * l.bitCount;
          const unsigned index =
              (row[bit / 8] >> (8 - l.bitCount - bit % 8)) & ((1u << l.bitCount) - 1);
          v = index < used ? palette[index] : 0;  // an index beyond the table is black
          break;
        }
        case 16: {
          const std::uint32_t w = base::LoadLE16(row + 2 * x);
          v = (r.Get(w) << 16) | (g.Get(w) << 8) | b.Get(w);
          break;
        }
        case 24:
          v = row[3 * x] | (row[3 * x + 1] << 8) | (row[3 * x + 2] << 16);
          break;
        case 32: {
          const std::uint32_t w = base::LoadLE32(row + 4 * x);
          v = (r.Get(w) << 16) | (g.Get(w) << 8) | b.Get(w) | (a.Get(w) << 24);
          break;
        }
      }
      dst[x] = v;
    }
  }
  return true;
}

bool DecodePacked(const std::uint8_t* data, std::size_t size, Image& out, std::string* why) {
  Layout l;
  if (!ReadLayout(data, size, l, why)) return false;
  const std::size_t offset = l.InfoBytes();
  // Must precede the call, as size - offset would wrap around to a huge length.
  if (offset > size) return Fail(why, "truncated colour table");
  return Decode(data, size, data + offset, size - offset, out, why);
}

// Returns an empty vector for another depth, an empty image or a pixel count that does not match
// the sides, which the copy loop relies on.
std::vector<std::uint8_t> EncodePacked(const Image& image, int bitCount) {
  if ((bitCount != 24 && bitCount != 32) || image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height)
    return {};
  const std::size_t rowBytes = ((static_cast<std::size_t>(image.width) * bitCount + 31) / 32) * 4;
  // Zero filling supplies the header fields not stored below, such as compression and the colour
  // counts, and the row padding.
  std::vector<std::uint8_t> out(40 + rowBytes * image.height, 0);
  std::uint8_t* h = out.data();
  base::StoreLE32(h, 40);
  base::StoreLE32(h + 4, static_cast<std::uint32_t>(image.width));
  base::StoreLE32(h + 8, static_cast<std::uint32_t>(image.height));  // bottom-up
  base::StoreLE16(h + 12, 1);
  base::StoreLE16(h + 14, static_cast<std::uint32_t>(bitCount));
  base::StoreLE32(h + 20, static_cast<std::uint32_t>(rowBytes * image.height));
  base::StoreLE32(h + 24, 2835);  // 72 dpi
  base::StoreLE32(h + 28, 2835);
  for (std::int32_t y = 0; y < image.height; ++y) {
    std::uint8_t* row = out.data() + 40 + (image.height - 1 - y) * rowBytes;
    const std::uint32_t* src = image.pixels.data() + static_cast<std::size_t>(y) * image.width;
    for (std::int32_t x = 0; x < image.width; ++x) {
      if (bitCount == 32)
        base::StoreLE32(row + 4 * x, src[x]);
      else
        row[3 * x] = src[x] & 0xFF, row[3 * x + 1] = (src[x] >> 8) & 0xFF,
                row[3 * x + 2] = (src[x] >> 16) & 0xFF;
    }
  }
  return out;
}

}  // namespace xkv::dib
