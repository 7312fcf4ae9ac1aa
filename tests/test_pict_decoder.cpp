// The QuickTime layer's picture conversion: real pictures written by other
// programs and hand-written ones at every depth, decoded pixel for pixel
// from the packed bitmap the layer returns; placement, regions, skipped
// opcodes, and malformed data.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "base/byte_order.h"
#include "platform/dib_format.h"
#include "platform/quicktime/pict_decoder.h"
#include "platform/quicktime/quicktime.h"
#include "platform/win32/win32.h"
#include "testsupport/case_names.h"
#include "testsupport/host_fixture.h"
#include "testsupport/pict_fixtures.h"
#include "testsupport/pict_writer.h"

namespace xkvtest {
namespace {

namespace qt = xkv::qt;
using pict::Raster;
using pict::Rect;
using pict::Writer;
using Bytes = std::vector<std::uint8_t>;

// The picture through the layer's picture handle and conversion, read back
// from the packed bitmap it returns (its bytes into packed when asked);
// nothing when the layer gives no bitmap.
std::optional<xkv::dib::Image> Convert(const Bytes& data, Bytes* packed = nullptr) {
  qt::Handle h = 0;
  EXPECT_EQ(qt::CopyBytesToHandle(data.data(), &h, static_cast<std::int32_t>(data.size())),
            qt::kNoErr);
  void* dib = qt::PictureToDIB(h);
  qt::DisposePicture(h);
  if (!dib) return std::nullopt;
  const std::size_t size = GlobalSize(dib);
  const auto* p = static_cast<const std::uint8_t*>(GlobalLock(dib));
  std::optional<xkv::dib::Image> image;
  if (p) {
    if (packed) packed->assign(p, p + size);
    xkv::dib::Image img;
    std::string why;
    EXPECT_TRUE(xkv::dib::DecodePacked(p, size, img, &why)) << why;
    // A 40-byte header, 32 bits, bottom-up, the rows right behind it.
    std::int32_t height;
    std::memcpy(&height, p + 8, 4);
    EXPECT_EQ(p[0], 40);
    EXPECT_EQ(p[14], 32);
    EXPECT_GT(height, 0);
    EXPECT_EQ(size, 40 + 4 * img.pixels.size());
    image = std::move(img);
    GlobalUnlock(dib);
  }
  EXPECT_EQ(GlobalFree(dib), nullptr);
  return image;
}

std::uint32_t At(const xkv::dib::Image& img, int x, int y) {
  return img.pixels[static_cast<std::size_t>(y) * img.width + x];
}

class PictTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    qt::SetMissing(false);
  }
};

// ------------------------------------------------------------- real pictures
class RealPictures : public PictTest, public ::testing::WithParamInterface<Fixture> {};

TEST_P(RealPictures, DecodePixelForPixel) {
  const Fixture& f = GetParam();
  const Bytes data = ReadFixture(f.file);
  ASSERT_FALSE(data.empty()) << "missing fixture " << f.file;
  auto img = Convert(data);
  ASSERT_TRUE(img) << f.file;
  ASSERT_EQ(img->width, f.width);
  ASSERT_EQ(img->height, f.height);
  for (int y = 0; y < f.height; ++y)
    for (int x = 0; x < f.width; ++x)
      ASSERT_EQ(At(*img, x, y), f.pixel(x, y)) << f.file << " at " << x << "," << y;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RealPictures, ::testing::ValuesIn(kFixtures),
                         NamedBy(FixtureTestName));

// ------------------------------------------------------------- every depth
// What a decoder must show for pixel (x, y) of a raster.
std::uint32_t Shown(const Raster& r, int x, int y) {
  const std::uint32_t v = r.pixel(x, y);
  if (r.bitMap) return v & 1 ? 0x000000 : 0xFFFFFF;
  if (r.pixelSize <= 8) return r.palette[v];
  if (r.pixelSize == 16) {
    auto five = [](std::uint32_t c) {
      const std::uint32_t f = c >> 3;
      return (f << 3) | (f >> 2);
    };
    return (five((v >> 16) & 255) << 16) | (five((v >> 8) & 255) << 8) | five(v & 255);
  }
  return v & 0xFFFFFF;
}

struct DepthCase {
  const char* name;
  int version;
  int width;
  int pixelSize;
  bool bitMap;
  bool pack;
  int packType;
  int cmpCount;
  bool deviceTable;
  bool withMask;  // the ...Rgn form, with a mask region covering everything
};

std::vector<std::uint32_t> Colours(int pixelSize) {
  std::vector<std::uint32_t> p;
  for (int i = 0; i < (1 << pixelSize); ++i)
    p.push_back((static_cast<std::uint32_t>(i * 97 + 13) * 2654435761u) >> 8);
  return p;
}

Raster MakeRaster(const DepthCase& c, int height) {
  Raster r;
  r.width = c.width;
  r.height = height;
  r.pixelSize = c.bitMap ? 1 : c.pixelSize;
  r.bitMap = c.bitMap;
  r.pack = c.pack;
  r.packType = c.packType;
  r.cmpCount = c.cmpCount;
  r.deviceTable = c.deviceTable;
  if (!c.bitMap && c.pixelSize <= 8) r.palette = Colours(c.pixelSize);
  const int ps = r.pixelSize;
  // Runs on the right half, varied values on the left: both kinds of packet.
  r.pixel = [ps](int x, int y) -> std::uint32_t {
    const std::uint32_t v = x % 40 >= 20 ? 0x5A3C96u + 7u * (y % 2)
                                         : static_cast<std::uint32_t>(x * 41 + y * 23) * 40503u;
    return ps <= 8 ? v % (1u << ps) : v & 0xFFFFFF;
  };
  return r;
}

class Depths : public PictTest, public ::testing::WithParamInterface<DepthCase> {};

TEST_P(Depths, DecodePixelForPixel) {
  const DepthCase& c = GetParam();
  const int h = 5;
  const Raster r = MakeRaster(c, h);
  const Rect all{0, 0, h, c.width};
  Writer w(all, c.version);
  w.Clip(all);
  if (c.withMask)
    w.Bits(r, all, all, all, &all);
  else
    w.Bits(r, all, all, all);
  const Bytes data = w.End();
  std::string why;
  xkv::dib::Image direct;
  ASSERT_TRUE(qt::DecodePicture(data.data(), data.size(), direct, &why)) << c.name << ": " << why;
  Bytes packed;
  auto img = Convert(data, &packed);
  ASSERT_TRUE(img) << c.name;
  // The layer draws straight into its bitmap: byte for byte the packed form
  // of what the decoder draws.
  EXPECT_EQ(packed, xkv::dib::EncodePacked(direct, 32)) << c.name;
  ASSERT_EQ(img->width, c.width);
  ASSERT_EQ(img->height, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < c.width; ++x)
      ASSERT_EQ(At(*img, x, y), Shown(r, x, y)) << c.name << " at " << x << "," << y;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Depths,
    ::testing::Values(
        //        name            ver  width  ps  bitMap pack  pt cmp device mask
        DepthCase{"v1_bitmap", 1, 13, 1, true, false, 0, 3, false, false},
        DepthCase{"v1_bitmap_packed", 1, 75, 1, true, true, 0, 3, false, false},
        DepthCase{"v1_bitmap_region", 1, 75, 1, true, true, 0, 3, false, true},
        DepthCase{"v2_bitmap_packed", 2, 75, 1, true, true, 0, 3, false, false},
        DepthCase{"pixmap1", 2, 13, 1, false, false, 0, 3, false, false},
        DepthCase{"pixmap1_packed", 2, 75, 1, false, true, 0, 3, false, false},
        DepthCase{"pixmap2", 2, 7, 2, false, false, 0, 3, false, false},
        DepthCase{"pixmap2_packed", 2, 41, 2, false, true, 0, 3, false, false},
        DepthCase{"pixmap4", 2, 9, 4, false, false, 0, 3, false, false},
        DepthCase{"pixmap4_packed", 2, 33, 4, false, true, 0, 3, true, false},
        DepthCase{"pixmap4_packed_region", 2, 33, 4, false, true, 0, 3, false, true},
        DepthCase{"pixmap8_narrow_unpacked", 2, 5, 8, false, true, 0, 3, false, false},
        DepthCase{"pixmap8", 2, 21, 8, false, false, 0, 3, false, true},
        DepthCase{"pixmap8_long_counts", 2, 263, 8, false, true, 0, 3, true, false},
        DepthCase{"direct16_default", 2, 27, 16, false, true, 0, 3, false, false},
        DepthCase{"direct16_words", 2, 27, 16, false, true, 3, 3, false, true},
        DepthCase{"direct16_unpacked", 2, 27, 16, false, true, 1, 3, false, false},
        DepthCase{"direct16_narrow", 2, 3, 16, false, true, 3, 3, false, false},
        DepthCase{"direct16_long_counts", 2, 140, 16, false, true, 3, 3, false, false},
        DepthCase{"direct32_planes", 2, 27, 32, false, true, 4, 3, false, false},
        DepthCase{"direct32_alpha_planes", 2, 27, 32, false, true, 4, 4, false, true},
        DepthCase{"direct32_default", 2, 27, 32, false, true, 0, 3, false, false},
        DepthCase{"direct32_unpacked", 2, 27, 32, false, true, 1, 3, false, false},
        DepthCase{"direct32_no_pad", 2, 27, 32, false, true, 2, 3, false, false},
        DepthCase{"direct32_narrow", 2, 1, 32, false, true, 4, 3, false, false},
        DepthCase{"direct32_long_counts", 2, 70, 32, false, true, 4, 3, false, false}),
    ByName());

// ------------------------------------------------------------- placement
Raster Gradient(int w, int h) {
  Raster r;
  r.width = w;
  r.height = h;
  r.pixelSize = 32;
  r.packType = 4;
  r.pixel = [](int x, int y) { return static_cast<std::uint32_t>(0x100000 * y + 0x10 * x + 1); };
  return r;
}

TEST_F(PictTest, SourceRectangleLandsOnTheDestinationInTheFrame) {
  // The frame starts at (50, 100); bounds start at (10, 20). The source part
  // (x 22..25, y 11..13) lands at frame point (x 103..106, y 52..54).
  const Rect frame{50, 100, 60, 112};
  const Raster r = Gradient(8, 5);
  const Rect bounds{10, 20, 15, 28}, src{11, 22, 13, 25}, dst{52, 103, 54, 106};
  Writer w(frame);
  const Bytes data = w.Bits(r, bounds, src, dst).End();
  auto img = Convert(data);
  ASSERT_TRUE(img);
  ASSERT_EQ(img->width, 12);
  ASSERT_EQ(img->height, 10);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 12; ++x) {
      const bool inside = x >= 3 && x < 6 && y >= 2 && y < 4;
      const std::uint32_t want = inside ? r.pixel(x - 3 + 2, y - 2 + 1) : 0xFFFFFF;
      ASSERT_EQ(At(*img, x, y), want) << x << "," << y;
    }
}

TEST_F(PictTest, DifferentSizesScaleToTheNearestPixel) {
  const Raster r = Gradient(4, 2);
  const Rect bounds{0, 0, 2, 4};
  {  // doubled: each source pixel covers two by two
    Writer w(Rect{0, 0, 4, 8});
    auto img = Convert(w.Bits(r, bounds, bounds, Rect{0, 0, 4, 8}).End());
    ASSERT_TRUE(img);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 8; ++x) ASSERT_EQ(At(*img, x, y), r.pixel(x / 2, y / 2)) << x << "," << y;
  }
  {  // an extended header whose source rectangle is twice the frame: halved
    const Rect source{0, 0, 4, 8};
    Raster big = Gradient(8, 4);
    Writer w(Rect{0, 0, 2, 4}, 2, &source);
    auto img = Convert(w.Bits(big, source, source, source).End());
    ASSERT_TRUE(img);
    ASSERT_EQ(img->width, 4);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 4; ++x)
        ASSERT_EQ(At(*img, x, y), big.pixel(2 * x + 1, 2 * y + 1)) << x << "," << y;
  }
}

TEST_F(PictTest, ClipAndMaskRegionsLimitWhatIsDrawn) {
  const Rect frame{0, 0, 6, 6};
  const Raster r = Gradient(6, 6);
  // A clip rectangle, then a mask shaped like a ring: the square (1,1)-(5,5)
  // less the square (2,2)-(4,4), as scan lines of inversion points.
  const Rect box{1, 1, 5, 5};
  const std::vector<Writer::Line> ring = {{1, {1, 5}}, {2, {2, 4}}, {4, {2, 4}}, {5, {1, 5}}};
  Writer w(frame);
  w.Clip(Rect{0, 0, 6, 4});  // no columns 4 and 5
  w.Bits(r, frame, frame, frame, &box, ring);
  w.Clip(Rect{5, 0, 6, 6});  // the bottom row, drawn by a second bitmap
  w.Bits(r, frame, frame, frame);
  auto img = Convert(w.End());
  ASSERT_TRUE(img);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 6; ++x) {
      const bool inRing =
          x >= 1 && x < 5 && y >= 1 && y < 5 && !(x >= 2 && x < 4 && y >= 2 && y < 4);
      const bool drawn = (inRing && x < 4) || y == 5;
      ASSERT_EQ(At(*img, x, y), drawn ? r.pixel(x, y) : 0xFFFFFFu) << x << "," << y;
    }
}

// Only the rows that the frame shows are unpacked; the others are passed
// over by their byte counts, so their contents are never looked at (here
// they would not fill their rows), while a count running past the end is
// still seen.
TEST_F(PictTest, RowsThatAreNotShownAreNotUnpacked) {
  const Raster r = Gradient(16, 6);
  const struct {
    const char* name;
    Rect frame;
    std::vector<int> shown;  // source rows the frame samples
  } cases[] = {
      {"one pixel", Rect{0, 0, 1, 1}, {3}},
      {"halved", Rect{0, 0, 3, 8}, {1, 3, 5}},
  };
  for (const auto& c : cases) {
    const Rect all{0, 0, 6, 16};
    Writer w(c.frame);
    // The rows follow the opcode, the base address and 64 bytes of row
    // bytes, bounds, pixel map, rectangles and mode; each is a count byte and
    // its PackBits data.
    const std::size_t rowsAt = w.bytes.size() + 2 + 4 + 64;
    w.Bits(r, all, all, c.frame);
    const std::size_t rowsEnd = w.bytes.size();
    Bytes data = w.End();
    std::vector<std::size_t> rowAt;
    for (std::size_t at = rowsAt; at < rowsEnd; at += 1 + data[at]) rowAt.push_back(at);
    ASSERT_EQ(rowAt.size(), 6u) << c.name;
    for (int y = 0; y < 6; ++y) {
      if (std::find(c.shown.begin(), c.shown.end(), y) != c.shown.end()) continue;
      std::fill_n(data.begin() + rowAt[y] + 1, data[rowAt[y]], 0x80);  // PackBits no-ops
    }
    auto img = Convert(data);
    ASSERT_TRUE(img) << c.name;
    ASSERT_EQ(img->width, c.frame.Width());
    ASSERT_EQ(img->height, c.frame.Height());
    for (int y = 0; y < img->height; ++y)
      for (int x = 0; x < img->width; ++x)
        ASSERT_EQ(At(*img, x, y),
                  r.pixel((2 * x + 1) * 16 / (2 * img->width), c.shown[std::size_t(y)]))
            << c.name << " at " << x << "," << y;
    // A row that is passed over still has to be inside the data.
    data[rowAt[4]] = 0xFF;
    EXPECT_FALSE(Convert(data)) << c.name;
  }
}

// ------------------------------------------------------------- skipping
// Every kind of opcode that is not drawn, with odd lengths where they can
// be, ahead of a bitmap: one wrong length would misread everything after
// (their data is 0xFF bytes, which read as opcodes end the picture early).
TEST_F(PictTest, OpcodesThatAreNotDrawnAreSkipped) {
  const Rect frame{0, 0, 3, 9};
  Raster r;
  r.width = 9;
  r.height = 3;
  r.pixelSize = 8;
  r.palette = Colours(8);
  r.pixel = [](int x, int y) { return static_cast<std::uint32_t>(x * 3 + y * 50); };
  for (int version : {1, 2}) {
    Writer w(frame, version);
    const bool v2 = version == 2;
    w.Op(0x0000);
    w.Op(0xA0).U16(100);                                        // short comment
    w.Op(0xA1).U16(200).U16(3).U8(0xFF).U8(0xFF).U8(0xFF);      // long comment, odd data
    w.Op(0x03).U16(4);                                          // text font
    w.Op(0x04).U8(1);                                           // text face: one byte
    w.Op(0x0D).U16(0xFFFF);                                     // text size
    w.Op(0x07).U16(2).U16(2);                                   // pen size
    w.Op(0x09).U32(0xAA55AA55).U32(0xAA55AA55);                 // pen pattern
    w.Op(0x0C).U16(0).U16(0);                                   // origin
    w.Op(0x20).U16(0).U16(0).U16(5).U16(5);                     // line
    w.Op(0x22).U16(1).U16(1).U8(2).U8(3);                       // short line
    w.Op(0x28).U16(2).U16(2).U8(3).U8(0xFF).U8(0xFF).U8(0xFF);  // long text
    w.Op(0x29).U8(4).U8(1).U8(0xFF);                            // horizontal-offset text
    w.Op(0x2B).U8(1).U8(1).U8(2).U8(0xFF).U8(0xFF);             // both offsets
    w.Op(0x30).R(Rect{0, 0, 2, 2});                             // frame rect
    w.Op(0x38);                                                 // frame same rect
    w.Op(0x40).R(Rect{0, 0, 2, 2});                             // rounded rect
    w.Op(0x60).R(Rect{0, 0, 2, 2}).U16(0xFFFF).U16(0xFFFF);     // arc
    w.Op(0x68).U16(0xFFFF).U16(0xFFFF);                         // same arc
    w.Op(0x70).U16(14).R(Rect{0, 0, 2, 2}).U16(1).U16(1);       // polygon with one point
    w.Op(0x0D).U16(0xFFFF);
    w.Op(0x81).Region(Rect{0, 0, 1, 1});  // paint region
    w.Op(0x0D).U16(0xFFFF);
    w.Op(0x88);                                    // frame same region
    w.Op(0x92).U16(3).U8(0xFF).U8(0xFF).U8(0xFF);  // reserved, counted
    w.Op(0xA2).U16(1).U8(0xFF);                    // reserved, counted
    w.Op(0xB5);                                    // reserved, no data
    w.Op(0xD7).U32(5).U32(~0u).U8(0xFF);           // reserved, 32-bit count
    if (v2) {
      w.Op(0x001A).U16(0xFFFF).U16(0).U16(0);                  // foreground colour
      w.Op(0x001E);                                            // default highlight
      w.Op(0x0012).U16(2).U32(0).U32(0).U16(1).U16(2).U16(3);  // dithered pattern
      // A full pixel pattern: an 8 by 8 map of 8 bits, packed rows.
      w.Op(0x0013).U16(1).U32(0).U32(0).U16(0x8008).R(Rect{0, 0, 8, 8});
      w.U16(0).U16(0).U32(0).U32(0x480000).U32(0x480000).U16(0).U16(8).U16(1).U16(8);
      w.U32(0).U32(0).U32(0);
      w.U32(0).U16(0).U16(0).U16(0).U16(0).U16(0).U16(0);  // one colour
      for (int y = 0; y < 8; ++y) w.U8(2).U8(0xF9).U8(0);
      w.Op(0x0200).U32(0);  // reserved: 2 x high byte
      w.Op(0x7F00);
      for (int i = 0; i < 254; ++i) w.U8(i);
      w.Op(0x8000);                                    // reserved, no data
      w.Op(0x8201).U32(3).U8(0xFF).U8(0xFF).U8(0xFF);  // counted 32-bit
    }
    w.Bits(r, frame, frame, frame);
    w.Op(0xA0).U16(101);  // after the bitmap too
    auto img = Convert(w.End());
    ASSERT_TRUE(img) << "version " << version;
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 9; ++x) ASSERT_EQ(At(*img, x, y), Shown(r, x, y)) << version;
  }
}

// ------------------------------------------------------------- malformed data
Bytes Valid() {
  Raster r;
  r.width = 16;
  r.height = 2;
  r.pixelSize = 8;
  r.palette = Colours(8);
  r.pixel = [](int x, int) { return static_cast<std::uint32_t>(x / 4); };
  Writer w(Rect{0, 0, 2, 16});
  w.Clip(Rect{0, 0, 2, 16});
  return w.Bits(r, Rect{0, 0, 2, 16}, Rect{0, 0, 2, 16}, Rect{0, 0, 2, 16}).End();
}

// Offsets in Valid(): the bitmap opcode at 52, row bytes 54, bounds 56,
// pixel size 82, colour count 106; the first row after the table of 256
// colours and the rectangles and mode.
constexpr std::size_t kBitsOp = 52, kPixelSize = 82, kTableCount = 106;
constexpr std::size_t kRows = kTableCount + 2 + 256 * 8 + 18;

struct Damage {
  const char* name;
  std::function<void(Bytes&)> apply;
};

void Put16(Bytes& b, std::size_t at, std::uint32_t v) { xkv::base::StoreBE16(b.data() + at, v); }

class Malformed : public PictTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(Malformed, GivesNoBitmap) {
  Bytes data = Valid();
  ASSERT_TRUE(Convert(data)) << "the undamaged picture must convert";
  GetParam().apply(data);
  EXPECT_FALSE(Convert(data)) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Malformed,
    ::testing::Values(
        Damage{"empty", [](Bytes& b) { b.clear(); }},
        Damage{"header only", [](Bytes& b) { b.resize(10); }},
        Damage{"with a file header", [](Bytes& b) { b.insert(b.begin(), 512, 0); }},
        Damage{"no version opcode", [](Bytes& b) { Put16(b, 10, 0x00A0); }},
        Damage{"unknown version", [](Bytes& b) { Put16(b, 12, 0x03FF); }},
        Damage{"empty frame", [](Bytes& b) { Put16(b, 6, 0); }},
        Damage{"frame too large", [](Bytes& b) { Put16(b, 6, 0x7FFF), Put16(b, 8, 0x7FFF); }},
        Damage{"no end opcode", [](Bytes& b) { b.resize(b.size() - 2); }},
        Damage{"no bitmap", [](Bytes& b) { b.resize(kBitsOp), b.push_back(0), b.push_back(0xFF); }},
        Damage{"clip region too small", [](Bytes& b) { Put16(b, 42, 8); }},
        Damage{"clip region odd", [](Bytes& b) { Put16(b, 42, 11); }},
        Damage{"empty bounds", [](Bytes& b) { Put16(b, kBitsOp + 8, 0); }},
        Damage{"row bytes zero", [](Bytes& b) { Put16(b, kBitsOp + 2, 0x8000); }},
        Damage{"row bytes too small", [](Bytes& b) { Put16(b, kBitsOp + 2, 0x800E); }},
        Damage{"pixel size 3", [](Bytes& b) { Put16(b, kPixelSize, 3); }},
        Damage{"pixel size 32 indexed", [](Bytes& b) { Put16(b, kPixelSize, 32); }},
        Damage{"colour table past the end", [](Bytes& b) { Put16(b, kTableCount, 0x7FFF); }},
        Damage{"row count past the end", [](Bytes& b) { b[kRows] = 0xF0; }},
        Damage{"row overruns", [](Bytes& b) { b[kRows + 1] = 0xFB; }},  // a run of 6, not 4
        Damage{"row underruns", [](Bytes& b) { b[kRows + 1] = 0xFE; }},
        Damage{"literal past its row", [](Bytes& b) { b[kRows + 1] = 0x7F; }},
        Damage{"direct in version 1",
               [](Bytes& b) {
                 Writer w(Rect{0, 0, 1, 1}, 1);
                 b = w.Raw({0x9A}).End();
               }}),
    ByName());

TEST_F(PictTest, MalformedBitmapFieldsGiveNoBitmap) {
  struct Case {
    const char* name;
    Raster raster;
    std::function<void(Bytes&, std::size_t rowBytesAt)> damage;
  };
  Raster d16 = Gradient(9, 2), d32 = Gradient(9, 2);
  d16.pixelSize = 16;
  d16.packType = 3;
  const std::size_t packTypeAt = 2 + 8 + 2;  // after row bytes, bounds, version
  const std::size_t cmpCountAt = packTypeAt + 2 + 12 + 2 + 2;
  const Case cases[] = {
      {"16 bits, pack type 4", d16,
       [&](Bytes& b, std::size_t at) { Put16(b, at + packTypeAt, 4); }},
      {"32 bits, pack type 3", d32,
       [&](Bytes& b, std::size_t at) { Put16(b, at + packTypeAt, 3); }},
      {"32 bits, two planes", d32, [&](Bytes& b, std::size_t at) { Put16(b, at + cmpCountAt, 2); }},
      {"direct without a pixel map", d32, [&](Bytes& b, std::size_t at) { b[at] &= 0x7F; }},
      {"16 bits, odd row bytes", d16, [&](Bytes& b, std::size_t at) { Put16(b, at, 0x8000 | 19); }},
  };
  for (const Case& c : cases) {
    const Rect all{0, 0, 2, 9};
    Writer w(all);
    const std::size_t at = w.bytes.size() + 2 + 4;  // opcode, base address
    Bytes data = w.Bits(c.raster, all, all, all).End();
    ASSERT_TRUE(Convert(data)) << c.name << ": the undamaged picture must convert";
    c.damage(data, at);
    EXPECT_FALSE(Convert(data)) << c.name;
  }
  // A mask region whose scan lines have no end.
  const Rect all{0, 0, 2, 9};
  Writer w(all);
  Bytes data = w.Bits(d32, all, all, all, &all, {{0, {0, 9}}}).End();
  ASSERT_TRUE(Convert(data));
  const std::size_t region = 14 + 2 + 24 + 2 + 4 + 2 + 8 + 36 + 18;
  ASSERT_EQ(data[region + 1], 10 + 10);  // size: header, line of four words, end
  Put16(data, region + 10 + 8, 0);       // the region's end becomes another scan line
  EXPECT_FALSE(Convert(data));
}

// Frames up to what a 32-bit host can hold are drawn: memory is asked for up
// to the bound, and larger frames are refused without asking.
TEST_F(PictTest, FramesUpToTheBoundDecode) {
  const Raster r = Gradient(3, 2);
  const Rect bounds{0, 0, 2, 3};
  {
    const Rect frame{0, 0, 4000, 6000};
    Writer w(frame);
    auto img = Convert(w.Bits(r, bounds, bounds, frame).End());
    ASSERT_TRUE(img) << "a picture of 24 million pixels";
    ASSERT_EQ(img->width, 6000);
    ASSERT_EQ(img->height, 4000);
    for (int y : {0, 1999, 2000, 3999})
      for (int x : {0, 1999, 2000, 3999, 4000, 5999})
        ASSERT_EQ(At(*img, x, y), r.pixel(x / 2000, y / 2000)) << x << "," << y;
  }
  // The largest frame is 536,870,901 pixels: 23170 by 23170 fits (here the
  // memory is asked for and not given), 23171 by 23171 does not, nor does
  // the widest frame that coordinates can span.
  const struct {
    Rect frame;
    bool fits;
  } cases[] = {{Rect{0, 0, 23170, 23170}, true},
               {Rect{0, 0, 23171, 23171}, false},
               {Rect{-32768, -32768, 32767, 32767}, false}};
  for (const auto& c : cases) {
    Writer w(c.frame);
    const Bytes data = w.Bits(r, bounds, bounds, bounds).End();
    std::int32_t askedW = 0, askedH = 0;
    const qt::TargetFor none = [&](std::int32_t width, std::int32_t height) {
      askedW = width, askedH = height;
      return qt::DrawTarget{};
    };
    std::string why;
    EXPECT_FALSE(qt::DrawPicture(data.data(), data.size(), none, &why));
    EXPECT_EQ(why, c.fits ? "no memory for the frame" : "picture frame too large");
    EXPECT_EQ(askedW, c.fits ? c.frame.Width() : 0);
    EXPECT_EQ(askedH, c.fits ? c.frame.Height() : 0);
  }
}

// Every prefix of every picture is cut short somewhere: no bitmap, and
// (under the address sanitizer) nothing read past the cut.
TEST_F(PictTest, TruncatedPicturesGiveNoBitmap) {
  std::vector<Bytes> pictures = {Valid(), ReadFixture("im32_13x7.pict"),
                                 ReadFixture("ppm8_300x3.pict")};
  for (const Bytes& full : pictures) {
    ASSERT_FALSE(full.empty());
    for (std::size_t n = 0; n < full.size(); ++n) {
      // A copy of exactly n bytes, so that reading past it is caught.
      std::unique_ptr<std::uint8_t[]> cut(new std::uint8_t[n ? n : 1]);
      std::memcpy(cut.get(), full.data(), n);
      xkv::dib::Image img;
      ASSERT_FALSE(qt::DecodePicture(cut.get(), n, img)) << "cut at " << n;
    }
  }
}

// Drawing work is bounded: a tiny bitmap stretched over the whole frame again
// and again draws the frame each time, and a picture may do that only
// kMaxDrawnFrames times in all (mapping each bitmap's columns counts as one
// row more), so a few kilobytes cannot hold the thread for minutes.
TEST_F(PictTest, DrawingWorkIsBoundedPerPicture) {
  const Rect frame{0, 0, 64, 64};
  const Raster dot = Gradient(1, 1);
  const Rect one{0, 0, 1, 1};
  auto stretched = [&](int times) {
    Writer w(frame);
    for (int i = 0; i < times; ++i) w.Bits(dot, one, one, frame);
    return w.End();
  };
  auto img = Convert(stretched(static_cast<int>(qt::kMaxDrawnFrames)));
  ASSERT_TRUE(img) << "as much drawing as the bound allows";
  EXPECT_EQ(At(*img, 63, 63), dot.pixel(0, 0));
  EXPECT_FALSE(Convert(stretched(static_cast<int>(qt::kMaxDrawnFrames) + 1)));
  // Bitmaps that tile the frame draw it once, however many there are.
  Writer tiles(frame);
  const Raster strip = Gradient(64, 1);
  for (int y = 0; y < 64; ++y) {
    const Rect row{y, 0, y + 1, 64};
    tiles.Bits(strip, Rect{0, 0, 1, 64}, Rect{0, 0, 1, 64}, row);
  }
  img = Convert(tiles.End());
  ASSERT_TRUE(img);
  EXPECT_EQ(At(*img, 5, 40), strip.pixel(5, 0));
}

}  // namespace
}  // namespace xkvtest
