// Files of many megabytes, made to push a reader past what the picture
// holds: run-length data that never ends its row, moves that go on to the
// right, LZW codes long after the last pixel, strips, chunks and segments
// that claim or carry far more than the header declares. Every one ends in a
// picture or one error line, never a signal, and finishes in a time set by
// the picture rather than by what the file claims.
#include <zlib.h>

#include <chrono>
#include <unordered_map>

#include "base/byte_order.h"
#include "cli/tests/tool.h"

namespace xkvclitest {
namespace {

using xkv::base::BE32Bytes;
using xkv::base::LE32Bytes;

std::string LE16Bytes(std::uint32_t v) { return {char(v & 0xFF), char((v >> 8) & 0xFF)}; }

std::string Repeat(const std::string& unit, std::size_t times) {
  std::string s;
  s.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) s += unit;
  return s;
}

// ------------------------------------------------------------------ BMP
// An RLE8 or RLE4 bitmap: colour 0 black, 1 0x3366CC, 2 0xFF0000, the rest grey.
constexpr std::uint32_t kBlue = 0x3366CC, kRed = 0xFF0000;
std::string RleBmp(std::int32_t width, std::int32_t height, bool four, const std::string& bits) {
  const int colours = four ? 16 : 256;
  std::string table;
  for (int i = 0; i < colours; ++i) {
    const std::uint32_t c = i == 1 ? kBlue : i == 2 ? kRed : i == 0 ? 0 : 0x808080;
    table += LE32Bytes(c);
  }
  const std::uint32_t offset = 14 + 40 + static_cast<std::uint32_t>(table.size());
  return "BM" + LE32Bytes(offset + static_cast<std::uint32_t>(bits.size())) + LE32Bytes(0) +
         LE32Bytes(offset) + LE32Bytes(40) + LE32Bytes(static_cast<std::uint32_t>(width)) +
         LE32Bytes(static_cast<std::uint32_t>(height)) + LE16Bytes(1) + LE16Bytes(four ? 4 : 8) +
         LE32Bytes(four ? 2 : 1) + LE32Bytes(static_cast<std::uint32_t>(bits.size())) +
         LE32Bytes(2835) + LE32Bytes(2835) + LE32Bytes(0) + LE32Bytes(0) + table + bits;
}

const std::string kEndOfRow("\0\0", 2), kEndOfPicture("\0\1", 2);

// Runs of 255 pixels of colour 1 (two pixels a byte for RLE4): 9 Mi of them
// carry the column past 2^31 on a row 16 pixels wide.
std::string EndlessRuns(bool four) {
  const std::string run = four ? "\xFF\x11" : "\xFF\x01";
  return RleBmp(16, 2, four, Repeat(run, std::size_t{9} << 20) + kEndOfRow + kEndOfPicture);
}

// A row filled with colour 1, then moves of 255 to the right, enough to
// carry the column past 2^31, then a run of colour 2 that must fall outside.
std::string EndlessMoves() {
  const std::string move("\0\2\xFF\0", 4);
  return RleBmp(16, 2, false,
                std::string("\x10\x01") + Repeat(move, (std::size_t{1} << 31) / 255 + 16) +
                    "\x08\x02" + kEndOfRow + kEndOfPicture);
}

// ------------------------------------------------------------------ GIF
// Codes packed low bit first, as GIF's LZW data holds them.
struct CodeWriter {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  void Put(std::uint32_t code, int width) {
    bits |= code << count;
    for (count += width; count >= 8; count -= 8, bits >>= 8) out += char(bits & 0xFF);
  }
  std::string Done() {
    if (count > 0) out += char(bits & 0xFF);
    return out;
  }
};

// The LZW data of `indices`, codes of minBits + 1 bits and more; without the
// end code when `end` is false.
std::string Lzw(const std::vector<std::uint8_t>& indices, int minBits, bool end = true) {
  CodeWriter w;
  int width = minBits + 1;
  const std::uint32_t clear = 1u << minBits, first = clear + 2;
  std::unordered_map<std::uint32_t, std::uint32_t> table;
  std::uint32_t next = first;
  w.Put(clear, width);
  std::int64_t prefix = -1;
  for (const std::uint8_t c : indices) {
    if (prefix < 0) {
      prefix = c;
      continue;
    }
    const std::uint32_t key = std::uint32_t(prefix) << 8 | c;
    if (const auto it = table.find(key); it != table.end()) {
      prefix = it->second;
      continue;
    }
    w.Put(std::uint32_t(prefix), width);
    if (next < 4096) {
      if (next == (1u << width)) ++width;
      table[key] = next++;
    } else {
      w.Put(clear, width);
      table.clear();
      next = first, width = minBits + 1;
    }
    prefix = c;
  }
  if (prefix >= 0) w.Put(std::uint32_t(prefix), width);
  if (end) w.Put(clear + 1, width);
  return w.Done();
}

// Data in sub-blocks of 255 bytes, then the empty block that ends them.
std::string SubBlocks(const std::string& data) {
  std::string out;
  for (std::size_t at = 0; at < data.size(); at += 255) {
    const std::size_t n = std::min<std::size_t>(255, data.size() - at);
    out += char(n);
    out.append(data, at, n);
  }
  return out + '\0';
}

// A screen with a table of four colours (black, 0x3366CC, red, white) and
// one frame of the given LZW data.
std::string Gif(int screenWidth, int screenHeight, int frameWidth, int frameHeight, bool interlaced,
                const std::string& lzw) {
  std::string g = "GIF89a" + LE16Bytes(screenWidth) + LE16Bytes(screenHeight) + "\x81" +
                  std::string(2, '\0') + std::string("\0\0\0\x33\x66\xCC\xFF\0\0\xFF\xFF\xFF", 12);
  g += "," + LE16Bytes(0) + LE16Bytes(0) + LE16Bytes(frameWidth) + LE16Bytes(frameHeight) +
       char(interlaced ? 0x40 : 0);
  return g + "\x02" + SubBlocks(lzw) + ";";
}

// A 65535 x 65535 frame on a 1 x 1 screen whose data holds only its first
// row (colour 1): decoding more than that row fails.
std::string TallFrame(bool interlaced) {
  return Gif(1, 1, 65535, 65535, interlaced,
             Lzw(std::vector<std::uint8_t>(65535, 1), 2, /*end=*/false));
}

// LZW data for the one pixel of a 1 x 1 frame, then 20 MB of codes that no
// pixel needs: a clear code and two pixels, over and over, which keeps the
// codes 3 bits wide.
std::string CodesPastTheFrame() {
  CodeWriter w;
  w.Put(4, 3), w.Put(1, 3);
  for (std::size_t i = 0; i < (std::size_t{20} << 20) * 8 / 9; ++i)
    w.Put(4, 3), w.Put(i & 3, 3), w.Put((i >> 2) & 3, 3);
  w.Put(5, 3);
  return Gif(1, 1, 1, 1, false, w.Done());
}

// ------------------------------------------------------------------ PNG
std::string Chunk(const std::string& type, const std::string& data) {
  const std::string body = type + data;
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  return BE32Bytes(static_cast<std::uint32_t>(data.size())) + body + BE32Bytes(crc);
}

std::string Deflate(const std::string& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 9);
  out.resize(size);
  return out;
}

const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);

// A 1 x 1 grey PNG.
std::string PngHead() {
  return kPngSignature +
         Chunk("IHDR", BE32Bytes(1) + BE32Bytes(1) + std::string("\x08\x00\x00\x00\x00", 5));
}

// ------------------------------------------------------------------ TIFF
struct TiffEntry {
  std::uint16_t tag, type;  // 3 SHORT, 4 LONG
  std::vector<std::uint32_t> values;
};

// A little-endian TIFF of one picture; values that do not fit their entry
// go after the directory, then `tail`.
std::string Tiff(std::vector<TiffEntry> entries, const std::string& tail) {
  std::string file = "II*" + std::string(1, '\0') + LE32Bytes(8);
  std::string directory = LE16Bytes(static_cast<std::uint32_t>(entries.size())), outside;
  const std::size_t outsideAt = 8 + 2 + 12 * entries.size() + 4;
  for (const TiffEntry& e : entries) {
    std::string values;
    for (const std::uint32_t v : e.values) values += e.type == 3 ? LE16Bytes(v) : LE32Bytes(v);
    directory += LE16Bytes(e.tag) + LE16Bytes(e.type) +
                 LE32Bytes(static_cast<std::uint32_t>(e.values.size()));
    if (values.size() <= 4) {
      directory += values + std::string(4 - values.size(), '\0');
    } else {
      directory += LE32Bytes(static_cast<std::uint32_t>(outsideAt + outside.size()));
      outside += values;
    }
  }
  return file + directory + LE32Bytes(0) + outside + tail;
}

// Grey, 8 bits, uncompressed unless said: width, height, rows a strip.
std::vector<TiffEntry> GreyTags(std::uint32_t width, std::uint32_t height, std::uint32_t rows,
                                std::uint32_t compression = 1) {
  return {{256, 4, {width}}, {257, 4, {height}}, {258, 3, {8}},   {259, 3, {compression}},
          {262, 3, {1}},     {277, 3, {1}},      {278, 4, {rows}}};
}

// A TIFF of `entries` and strips of `counts` bytes, their bytes `data`
// after the directory: one after the other, or all at the same place.
std::string GreyTiff(std::vector<TiffEntry> entries, const std::vector<std::uint32_t>& counts,
                     const std::string& data, bool shared = false) {
  entries.insert(entries.begin() + 5, {273, 4, std::vector<std::uint32_t>(counts.size(), 0)});
  entries.push_back({279, 4, counts});
  auto at = static_cast<std::uint32_t>(Tiff(entries, "").size());
  for (std::size_t i = 0; i < counts.size(); ++i) {
    entries[5].values[i] = at;
    if (!shared) at += counts[i];
  }
  return Tiff(entries, data);
}

// ------------------------------------------------------------------ JPEG
// A small JPEG with `filler` before its end marker.
std::string JpegWithTail(const std::string& filler) {
  const std::string jpg = xkvcli::EncodeJpeg(Pattern(16, 16, 2), 90);
  return jpg.substr(0, jpg.size() - 2) + filler + "\xFF\xD9";
}

// A small JPEG with comment segments of 64 KB each, 20 MB of them, before
// its frame.
std::string JpegWithSegments() {
  const std::string jpg = xkvcli::EncodeJpeg(Pattern(16, 16, 2), 90);
  const std::string comment = "\xFF\xFE\xFF\xFF" + std::string(65533, 'c');
  return jpg.substr(0, 2) + Repeat(comment, 320) + jpg.substr(2);
}

// ------------------------------------------------------------------ WebP
std::string WebpOf(const Image& image) {
  xkvcli::WriteOptions o;
  o.lossless = true;
  return xkvcli::Encode(xkvcli::Format::Webp, image, false, {}, o);
}

// A chunk of 20 MB that no reader knows, inside the RIFF container.
std::string WebpWithChunk() {
  std::string webp = WebpOf(Pattern(3, 2));
  webp += "ZZZZ" + LE32Bytes(20u << 20) + std::string(20u << 20, 'z');
  xkv::base::StoreLE32(webp.data() + 4, static_cast<std::uint32_t>(webp.size() - 8));
  return webp;
}

// The RIFF size and the image chunk's size both far past the file's end.
std::string WebpClaimingMore() {
  std::string webp = WebpOf(Pattern(3, 2));
  xkv::base::StoreLE32(webp.data() + 4, 0xFFFFFFF0u);
  xkv::base::StoreLE32(webp.data() + 16, 0x7FFFFFF0u);
  return webp;
}

// ------------------------------------------------------------------ cases
struct Pixel {
  int x, y;
  std::uint32_t colour;
};

struct LargeCase {
  const char* name;
  const char* file;
  std::function<std::string()> make;
  std::vector<std::string> args;  // after the file
  int status;                     // 0: a picture of width x height with `pixels`
  std::string message;            // 1: part of the one error line
  int width = 0, height = 0;
  std::vector<Pixel> pixels = {};
};

const std::vector<LargeCase> kCases = {
    {"RLE8 runs past the end of the row",
     "runs8.bmp",
     [] { return EndlessRuns(false); },
     {},
     0,
     "",
     16,
     2,
     {{0, 1, kBlue}, {15, 1, kBlue}, {0, 0, 0}}},
    {"RLE4 runs past the end of the row",
     "runs4.bmp",
     [] { return EndlessRuns(true); },
     {},
     0,
     "",
     16,
     2,
     {{0, 1, kBlue}, {15, 1, kBlue}, {15, 0, 0}}},
    {"RLE8 moves past the end of the row",
     "moves.bmp",
     EndlessMoves,
     {},
     0,
     "",
     16,
     2,
     {{0, 1, kBlue}, {15, 1, kBlue}, {0, 0, 0}}},
    {"RLE8 runs that end before the picture does",
     "cut.bmp",
     [] { return RleBmp(16, 2, false, Repeat("\xFF\x01", std::size_t{9} << 20)); },
     {},
     1,
     "cut.bmp: damaged or truncated BMP (the run-length data ends early)"},
    {"BMP bits far past the picture",
     "tail.bmp",
     [] { return xkvcli::EncodeBmp(Pattern(3, 2), false) + std::string(20u << 20, 'x'); },
     {},
     0,
     "",
     3,
     2},
    {"GIF frame taller than its screen",
     "tall.gif",
     [] { return TallFrame(false); },
     {"--max-pixels", "5000000000"},
     0,
     "",
     1,
     1,
     {{0, 0, kBlue}}},
    {"interlaced GIF frame taller than its screen",
     "tall-interlaced.gif",
     [] { return TallFrame(true); },
     {"--max-pixels", "5000000000"},
     0,
     "",
     1,
     1,
     {{0, 0, kBlue}}},
    {"GIF codes far past the frame",
     "codes.gif",
     CodesPastTheFrame,
     {},
     0,
     "",
     1,
     1,
     {{0, 0, kBlue}}},
    {"PNG image data far past the picture",
     "idat.png",
     [] {
       return PngHead() + Chunk("IDAT", Deflate(std::string(100u << 20, '\0'))) + Chunk("IEND", "");
     },
     {},
     1,
     "idat.png: damaged or truncated PNG"},
    {"PNG chunk far longer than the file",
     "chunk.png",
     [] { return PngHead() + BE32Bytes(0x7FFFFFF0u) + "tEXt" + std::string(1u << 20, 't'); },
     {},
     1,
     "chunk.png: "},
    {"PNG chunk of 20 MB that no reader knows",
     "unknown.png",
     [] {
       const std::string png = xkvcli::EncodePng(Pattern(3, 2), false);
       return png.substr(0, 33) + Chunk("zzZz", std::string(20u << 20, 'z')) + png.substr(33);
     },
     {},
     0,
     "",
     3,
     2},
    {"TIFF strip far longer than the file",
     "strip.tif",
     [] { return GreyTiff(GreyTags(4, 4, 4), {0xFFFFFFF0u}, std::string(16, '\x40')); },
     {},
     0,
     "",
     4,
     4,
     {{3, 3, 0x404040}}},
    {"TIFF strip that inflates far past its rows",
     "deflate.tif",
     [] {
       const std::string z = Deflate(std::string(200u << 20, '\x40'));
       return GreyTiff(GreyTags(4, 4, 4, 8), {static_cast<std::uint32_t>(z.size())}, z);
     },
     {},
     0,
     "",
     4,
     4,
     {{3, 3, 0x404040}}},
    {"TIFF of a million strips",
     "strips.tif",
     [] {
       const std::uint32_t rows = 1000000;
       return GreyTiff(GreyTags(1, rows, 1), std::vector<std::uint32_t>(rows, 1),
                       std::string(rows, '\x80'));
     },
     {},
     0,
     "",
     1,
     1000000,
     {{0, 999999, 0x808080}}},
    {"TIFF whose strips all claim the same 20 MB",
     "shared.tif",
     [] {
       const std::uint32_t rows = 4096;
       return GreyTiff(GreyTags(1, rows, 1), std::vector<std::uint32_t>(rows, 20u << 20),
                       std::string(20u << 20, '\x80'), /*shared=*/true);
     },
     {},
     0,
     "",
     1,
     4096,
     {{0, 4095, 0x808080}}},
    {"JPEG scan data far past the picture",
     "scan.jpg",
     [] { return JpegWithTail(std::string(20u << 20, '\x01')); },
     {},
     1,
     "scan.jpg: damaged or truncated JPEG"},
    {"JPEG with 20 MB of segments before its frame",
     "segments.jpg",
     JpegWithSegments,
     {},
     0,
     "",
     16,
     16},
    {"WebP chunk of 20 MB that no reader knows", "chunk.webp", WebpWithChunk, {}, 0, "", 3, 2},
    {"WebP sizes far past the file",
     "claims.webp",
     WebpClaimingMore,
     {},
     1,
     "claims.webp: damaged or truncated WebP"},
};

void PrintTo(const LargeCase& c, std::ostream* os) { *os << c.name; }

class Bounded : public CliTest {
 protected:
  // The tool, stopped (and the case failed) if it runs past a limit far
  // beyond what any of these files needs when read as far as its picture.
  ToolResult RunBounded(const std::vector<std::string>& args) {
    return Watched(args, std::chrono::seconds(60));
  }
};

class LargeInputs : public Bounded, public ::testing::WithParamInterface<LargeCase> {};

TEST_P(LargeInputs, EndInAPictureOrOneErrorLine) {
  const LargeCase& c = GetParam();
  Write(c.file, c.make());
  std::vector<std::string> args = {"run", c.file, "-o", "out.png"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const ToolResult r = RunBounded(args);
  ASSERT_EQ(r.status, c.status) << r.err;
  if (c.status != 0) {
    EXPECT_EQ(r.err.rfind("xkvpic: " + c.message, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_FALSE(fs::exists(dir / "out.png"));
    return;
  }
  EXPECT_EQ(r.err, "");
  const Image image = Read("out.png");
  ASSERT_EQ(image.width, c.width);
  ASSERT_EQ(image.height, c.height);
  for (const Pixel& p : c.pixels)
    EXPECT_EQ(image.At(p.x, p.y) & 0xFFFFFF, p.colour) << "pixel (" << p.x << ", " << p.y << ")";
}

INSTANTIATE_TEST_SUITE_P(Cases, LargeInputs, ::testing::ValuesIn(kCases), ByName());

// A frame is decoded whole however little of it lands on the screen: one of
// more pixels than the limit is refused as a picture of that size is, before
// any of it is decoded (its data here ends after the first row).
TEST_F(Bounded, GifFrameBeyondThePixelLimit) {
  Write("tall.gif", TallFrame(false));
  const ToolResult r = RunBounded({"run", "tall.gif", "-o", "out.png"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err,
            "xkvpic: tall.gif: 65535 x 65535 pixels is more than the limit of 100000000 (see "
            "--max-pixels)\n");
  EXPECT_FALSE(fs::exists(dir / "out.png"));
}

}  // namespace
}  // namespace xkvclitest
