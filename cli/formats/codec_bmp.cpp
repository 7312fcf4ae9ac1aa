// BMP: a 14-byte file header ("BM", file size, two reserved words, offset of
// the bits), then the bitmap's header, colour table and bits. Uncompressed
// and bit-field rows go one at a time through the packed-bitmap decoder that
// the host and platform layer share; run-length data (RLE8, RLE4) is
// decoded here.
#include <algorithm>
#include <cstring>

#include "base/byte_order.h"
#include "cli/formats/codecs.h"
#include "cli/platform/cli_error.h"

namespace xkvcli {
namespace {

using xkv::base::LoadLE16;
using xkv::base::LoadLE32;
using xkv::base::StoreLE16;
using xkv::base::StoreLE32;

constexpr std::uint32_t kRle8 = 1, kRle4 = 2;

// Exactly n bytes, or false at the end of the file.
bool ReadExactly(ByteSource& in, void* out, std::size_t n) { return in.Read(out, n) == n; }

// Run-length rows: pairs of (count, index), or an escape (0, code): 0 ends a
// row, 1 the picture, 2 moves right and up by the next two bytes, and a
// larger code is that many literal indices (padded to a whole word).
// Pixels that the data skips take colour 0 of the table; indices beyond the
// end of a row are dropped, and a move right stops at the row's end, so the
// column never passes the width however long the runs.
void ReadRle(ByteSource& in, PixelTarget& out, const std::uint32_t* palette, std::int32_t width,
             std::int32_t height, bool four) {
  std::vector<std::uint8_t> row(std::size_t(width), 0);
  std::int32_t x = 0, line = 0;  // line counts from the bottom
  auto flush = [&] {
    std::uint32_t* o = out.Row(height - 1 - line);
    for (std::int32_t i = 0; i < width; ++i) o[i] = palette[row[i]];
    out.Done(height - 1 - line);
    std::fill(row.begin(), row.end(), 0);
    ++line;
  };
  auto put = [&](std::uint8_t index) {
    if (x < width) row[std::size_t(x++)] = index;
  };
  std::uint8_t pair[2];
  while (line < height) {
    if (!ReadExactly(in, pair, 2)) Damaged(in, "BMP", "the run-length data ends early");
    if (pair[0] > 0) {
      const int n = std::min<std::int32_t>(pair[0], width - x);
      for (int i = 0; i < n; ++i) put(four ? (i % 2 ? pair[1] & 0x0F : pair[1] >> 4) : pair[1]);
      continue;
    }
    switch (pair[1]) {
      case 0:
        flush();
        x = 0;
        break;
      case 1:
        while (line < height) flush();
        break;
      case 2: {
        std::uint8_t delta[2];
        if (!ReadExactly(in, delta, 2)) Damaged(in, "BMP", "the run-length data ends early");
        for (int i = 0; i < delta[1] && line < height; ++i) flush();
        x = width - x > delta[0] ? x + delta[0] : width;
        break;
      }
      default: {
        const int count = pair[1];
        const std::size_t bytes = four ? (std::size_t(count) + 1) / 2 : std::size_t(count);
        std::uint8_t literal[256];
        if (!ReadExactly(in, literal, (bytes + 1) & ~std::size_t{1}))
          Damaged(in, "BMP", "the run-length data ends early");
        for (int i = 0; i < count; ++i)
          put(four ? (i % 2 ? literal[i / 2] & 0x0F : literal[i / 2] >> 4) : literal[i]);
      }
    }
  }
}

// What the headers of a BMP say, with the bitmap's header (and what follows
// it up to the bits) as the packed-bitmap decoder takes it.
struct BmpHeader {
  std::uint32_t offset = 0, headerSize = 0;
  std::int64_t width = 0, height = 0;
  int bitCount = 0;
  std::uint32_t compression = 0, used = 0;
  bool topDown = false, rle = false;
  std::vector<std::uint8_t> info;
};

// The file header and the bitmap's header, checked for what is read here.
BmpHeader ReadBmpHeader(ByteSource& in) {
  const std::string& name = in.name();
  BmpHeader h;
  unsigned char file[14 + 4];
  if (in.Read(file, sizeof file) != sizeof file || file[0] != 'B' || file[1] != 'M')
    Failure(name + ": not a readable BMP (too short)");
  h.offset = LoadLE32(file + 10);
  h.headerSize = LoadLE32(file + 14);
  if (h.headerSize != 12 && (h.headerSize < 40 || h.headerSize > 4096))
    Failure(name + ": not a readable BMP (unknown header)");
  h.info.resize(h.headerSize);
  StoreLE32(h.info.data(), h.headerSize);
  if (!ReadExactly(in, h.info.data() + 4, h.headerSize - 4))
    Failure(name + ": not a readable BMP (too short)");
  const std::vector<std::uint8_t>& info = h.info;
  if (h.headerSize == 12) {
    h.width = LoadLE16(&info[4]);
    h.height = LoadLE16(&info[6]);
    h.bitCount = LoadLE16(&info[10]);
  } else {
    h.width = static_cast<std::int32_t>(LoadLE32(&info[4]));
    h.height = static_cast<std::int32_t>(LoadLE32(&info[8]));
    h.bitCount = LoadLE16(&info[14]);
    h.compression = LoadLE32(&info[16]);
    h.used = LoadLE32(&info[32]);
  }
  h.topDown = h.height < 0;
  if (h.topDown) h.height = -h.height;
  const std::uint32_t compression = h.compression;
  const int bitCount = h.bitCount;
  if (compression == 4) Unsupported(name, "BMP feature: JPEG-compressed pixels");
  if (compression == 5) Unsupported(name, "BMP feature: PNG-compressed pixels");
  h.rle = compression == kRle8 || compression == kRle4;
  if (h.rle && bitCount != (compression == kRle8 ? 8 : 4))
    Failure(name + ": damaged or truncated BMP (run-length data of " + std::to_string(bitCount) +
            " bits a pixel)");
  if (compression > 3) Unsupported(name, "BMP feature: compression " + std::to_string(compression));
  if (!h.rle && bitCount != 1 && bitCount != 4 && bitCount != 8 && bitCount != 16 &&
      bitCount != 24 && bitCount != 32)
    Unsupported(name, "BMP feature: " + std::to_string(bitCount) + " bits a pixel");
  return h;
}

// The header, and whatever lies between it and the bits (colour table,
// masks, a gap): all of it when the offset says where the bits are; when
// the offset points into the header, the bits follow the table directly.
void ReadBmpTable(ByteSource& in, BmpHeader& h) {
  const std::string& name = in.name();
  const std::size_t masks = h.compression == 3 && h.headerSize >= 40 && h.headerSize < 52 ? 12 : 0;
  const std::size_t colours =
      h.bitCount <= 8 ? (h.used && h.used <= (1u << h.bitCount) ? h.used : (1u << h.bitCount))
                      : h.used;
  if (colours > 256) Damaged(in, "BMP", "too many colours");
  std::uint64_t infoEnd =
      14 + std::uint64_t{h.headerSize} + masks + colours * (h.headerSize == 12 ? 3 : 4);
  const bool placed = h.offset >= 14 + std::uint64_t{h.headerSize};
  if (placed) {
    if (in.Size() && h.offset > *in.Size())
      Failure(name + ": damaged or truncated BMP (the pixel data is missing)");
    infoEnd = std::min<std::uint64_t>(infoEnd, h.offset);
  }
  const std::size_t before = h.info.size();
  h.info.resize(static_cast<std::size_t>(infoEnd - 14));
  const bool tableRead = ReadExactly(in, h.info.data() + before, h.info.size() - before);
  if (!tableRead && !placed) Damaged(in, "BMP", "truncated colour table");
  // Whatever lies between the table and the bits.
  for (std::uint64_t gap = placed && tableRead ? h.offset - infoEnd : 0; gap > 0 || !tableRead;) {
    if (!tableRead) Failure(name + ": damaged or truncated BMP (the pixel data is missing)");
    std::uint8_t skip[4096];
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(gap, sizeof skip));
    if (!ReadExactly(in, skip, n))
      Failure(name + ": damaged or truncated BMP (the pixel data is missing)");
    gap -= n;
  }
}

// Uncompressed and bit-field rows, one at a time, as a bitmap one row high.
void ReadBmpRows(ByteSource& in, PixelTarget& out, BmpHeader& h) {
  const std::size_t rowBytes = std::size_t(((h.width * h.bitCount + 31) / 32) * 4);
  if (h.headerSize == 12) {
    StoreLE16(&h.info[6], 1);
  } else {
    StoreLE32(&h.info[8], 1);
    StoreLE32(&h.info[20], static_cast<std::uint32_t>(rowBytes));
  }
  std::vector<std::uint8_t> bits(rowBytes);
  Image row;
  std::string why;
  for (std::int64_t i = 0; i < h.height; ++i) {
    if (!ReadExactly(in, bits.data(), rowBytes)) Damaged(in, "BMP", "truncated pixel bits");
    if (!xkv::dib::Decode(h.info.data(), h.info.size(), bits.data(), bits.size(), row, &why))
      Damaged(in, "BMP", why);
    const auto y = static_cast<std::int32_t>(h.topDown ? i : h.height - 1 - i);
    std::memcpy(out.Row(y), row.pixels.data(), std::size_t(h.width) * 4);
    out.Done(y);
  }
}

void ReadBmp(ByteSource& in, PixelTarget& out) {
  BmpHeader h = ReadBmpHeader(in);
  ReadBmpTable(in, h);
  if (h.topDown && h.rle)
    Failure(in.name() + ": damaged or truncated BMP (top-down run-length data)");
  // Many writers leave 0 in every fourth byte of a 32-bit bitmap.
  out.meta.zeroAlphaIsOpaque = h.bitCount == 32;
  out.Start(static_cast<std::int32_t>(h.width), static_cast<std::int32_t>(h.height),
            h.bitCount == 32);
  if (!h.rle) return ReadBmpRows(in, out, h);
  std::uint32_t palette[256] = {};
  const std::size_t count = h.used && h.used <= (1u << h.bitCount) ? h.used : (1u << h.bitCount);
  for (std::size_t i = 0; i < count && h.headerSize + i * 4 + 3 < h.info.size(); ++i) {
    const std::uint8_t* e = &h.info[h.headerSize + i * 4];
    palette[i] = e[0] | (e[1] << 8) | (e[2] << 16);
  }
  ReadRle(in, out, palette, static_cast<std::int32_t>(h.width), static_cast<std::int32_t>(h.height),
          h.compression == kRle4);
}

// Bottom-up rows of 24 or 32 bits behind a 40-byte header at 72 dpi.
void WriteBmp(PixelSource& in, const PictureMeta&, const WriteOptions&, ByteSink& out) {
  const int bitCount = in.alpha ? 32 : 24;
  const std::size_t rowBytes = ((std::size_t(in.width) * bitCount + 31) / 32) * 4;
  const std::uint64_t bitsSize = std::uint64_t(rowBytes) * std::uint64_t(in.height);
  if (bitsSize + 54 > UINT32_MAX) Failure("cannot encode BMP: the picture is too large");
  unsigned char h[54] = {'B', 'M'};
  StoreLE32(h + 2, static_cast<std::uint32_t>(54 + bitsSize));
  StoreLE32(h + 10, 54);
  StoreLE32(h + 14, 40);
  StoreLE32(h + 18, static_cast<std::uint32_t>(in.width));
  StoreLE32(h + 22, static_cast<std::uint32_t>(in.height));
  StoreLE16(h + 26, 1);
  StoreLE16(h + 28, static_cast<std::uint16_t>(bitCount));
  StoreLE32(h + 34, static_cast<std::uint32_t>(bitsSize));
  StoreLE32(h + 38, 2835);
  StoreLE32(h + 42, 2835);
  out.Write(h, sizeof h);
  std::vector<std::uint8_t> row(rowBytes, 0);
  for (std::int32_t y = in.height - 1; y >= 0; --y) {
    const std::uint32_t* p = in.Row(y);
    if (bitCount == 32) {
      std::memcpy(row.data(), p, std::size_t(in.width) * 4);
    } else {
      std::uint8_t* o = row.data();
      for (std::int32_t x = 0; x < in.width; ++x, o += 3)
        o[0] = p[x] & 0xFF, o[1] = (p[x] >> 8) & 0xFF, o[2] = (p[x] >> 16) & 0xFF;
    }
    out.Write(row.data(), row.size());
  }
}

bool SniffBmp(const std::string& b) { return b.size() >= 2 && b.compare(0, 2, "BM") == 0; }

}  // namespace

FormatInfo BmpFormat() { return {Format::Bmp, "BMP", {"bmp"}, SniffBmp, ReadBmp, WriteBmp, true}; }

}  // namespace xkvcli
