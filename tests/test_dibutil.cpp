// Packed bitmaps in global blocks: where the colour table and the bits lie,
// and device bitmaps made from blocks, which are never read past their size.
#include "bridges/dibutil.h"

#include "testsupport/dib_fixture.h"
#include "testsupport/host_fixture.h"

namespace xkvtest {
namespace {

// Builds bitmap headers and packed bitmaps as bytes and checks two layers with them. The layout
// functions get bare headers and report the colour count, the table size and the start of the
// bits; DIBToDeviceBitmap gets a global block and must make a screen bitmap or return null.
// GoodBitmaps feeds both the success test and the test with one byte cut off, so a form added
// there is covered by both. A block stays the caller's, whatever the result, so the tests free it
// themselves.
std::vector<std::uint8_t> Header(std::uint32_t size, int bitCount, std::uint32_t used = 0) {
  // A core header has only 12 bytes, but the decoy count at offset 14 is written too, so the
  // buffer never has fewer than 40.
  std::vector<std::uint8_t> h(size < 40 ? 40 : size, 0);
  PutLE(h, 0, size, 4);
  if (size == 40) {
    PutLE(h, 14, bitCount, 2);
    PutLE(h, 32, used, 4);
  } else {
    PutLE(h, 10, bitCount, 2);
    PutLE(h, 14, 24, 2);  // where an information header keeps its bit count: not read
  }
  return h;
}

TEST(DibLayout, ColourTableAndBitsFollowTheHeader) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> header;
    std::uint32_t count;
    std::uint64_t tableSize;
    std::ptrdiff_t bits;
  };
  // With no used count the colours follow from the depth: 8 bits give 256, and 256 entries of 4
  // bytes make 1024. Core entries take 3 bytes, so 4 bits give 16 * 3 = 48 and the bits start at
  // 12 + 48 = 60. At 24 bits there is no table unless a used count asks for one, as 3 * 4 = 12
  // shows.
  const Case cases[] = {
      {"8 bits, none used", Header(40, 8), 256, 1024, 40 + 1024},
      {"8 bits, 16 used", Header(40, 8, 16), 16, 64, 104},
      {"24 bits", Header(40, 24), 0, 0, 40},
      {"24 bits, 3 used", Header(40, 24, 3), 3, 12, 52},
      {"1 bit", Header(40, 1), 2, 8, 48},
      {"core, 4 bits", Header(12, 4), 16, 48, 60},
      {"core, 24 bits", Header(12, 24), 0, 0, 12},
      {"108 bytes read as core, 8 bits", Header(108, 8), 256, 768, 108 + 768},
      {"table counted in 16 bits", Header(40, 8, 16400), 16400, 65600, 40 + 64},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xkv::DIBColorCount(c.header.data()), c.count) << c.name;
    EXPECT_EQ(xkv::DIBColorTableSize(c.header.data()), c.tableSize) << c.name;
    // The offset takes only the low 16 bits of the table size: 16400 * 4 is 65600, or 65536 + 64,
    // so the bits are expected at 40 + 64 = 104 although DIBColorTableSize gives the full number.
    EXPECT_EQ(xkv::DIBBits(c.header.data()) - c.header.data(), c.bits) << c.name;
  }
}

class DeviceBitmapFromBlockTest : public HostTest {};

struct Made {
  const char* name;
  PackedFixture f;
};

std::vector<Made> GoodBitmaps() {
  return {
      {"24 bits, odd width, bottom-up", MakePacked(HeaderForm::Info, 24, 3, 2)},
      {"32 bits, top-down", MakePacked(HeaderForm::Info, 32, 2, 3, true)},
      {"8 bits, 16 colours used", MakePacked(HeaderForm::Info, 8, 5, 3, false, 16)},
      {"8 bits, full table", MakePacked(HeaderForm::Info, 8, 4, 2)},
      {"4 bits", MakePacked(HeaderForm::Info, 4, 5, 2)},
      {"1 bit", MakePacked(HeaderForm::Info, 1, 9, 2)},
      {"16 bits", MakePacked(HeaderForm::Info, 16, 3, 2)},
      {"core, 4 bits", MakePacked(HeaderForm::Core, 4, 3, 2)},
      {"core, 8 bits", MakePacked(HeaderForm::Core, 8, 2, 2)},
      {"core, 24 bits", MakePacked(HeaderForm::Core, 24, 3, 3)},
  };
}

TEST_F(DeviceBitmapFromBlockTest, MakesAScreenBitmapOfEveryForm) {
  for (const Made& m : GoodBitmaps()) {
    HGLOBAL block = BlockOf(m.f.bytes);
    ASSERT_NE(block, nullptr);
    HBITMAP bmp = xkv::DIBToDeviceBitmap(block, nullptr);
    ASSERT_NE(bmp, nullptr) << m.name;
    BITMAP bm{};
    ASSERT_EQ(GetObjectA(bmp, sizeof bm, &bm), static_cast<int>(sizeof bm));
    EXPECT_EQ(bm.bmWidth, m.f.width) << m.name;
    EXPECT_EQ(bm.bmHeight, m.f.height) << m.name;
    EXPECT_EQ(bm.bmBitsPixel, 32) << m.name << ": the screen's depth";
    EXPECT_EQ(ColorsOnly(ReadBack(bmp, m.f.width, m.f.height)), ColorsOnly(m.f.pixels)) << m.name;
    EXPECT_TRUE(DeleteObject(bmp));
    // The block is unlocked again: one lock now is its only one.
    ASSERT_NE(GlobalLock(block), nullptr);
    // GlobalUnlock returns zero once the lock count reaches zero, so a nonzero answer means the
    // conversion kept a lock.
    EXPECT_FALSE(GlobalUnlock(block)) << m.name;
    EXPECT_EQ(GlobalFree(block), nullptr);
  }
}

TEST_F(DeviceBitmapFromBlockTest, ABlockOneByteShortGivesNothing) {
  for (const Made& m : GoodBitmaps()) {
    // Bitmap rows fill whole four-byte units, so at 24 bits and width 3 (9 bytes in a row of 12)
    // the missing byte is mere padding, and the block must be refused all the same.
    HGLOBAL block = BlockOf(m.f.bytes.data(), m.f.bytes.size() - 1);
    EXPECT_EQ(xkv::DIBToDeviceBitmap(block, nullptr), nullptr) << m.name;
    ASSERT_NE(GlobalLock(block), nullptr);
    EXPECT_FALSE(GlobalUnlock(block)) << m.name << ": left locked";
    GlobalFree(block);
  }
}

TEST_F(DeviceBitmapFromBlockTest, APaletteIsSelectedAroundTheCall) {
  PackedFixture f = MakePacked(HeaderForm::Info, 8, 3, 3, false, 7);
  HGLOBAL block = BlockOf(f.bytes);
  // The stock palette belongs to the system, so the test does not delete it.
  HBITMAP bmp =
      xkv::DIBToDeviceBitmap(block, static_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE)));
  ASSERT_NE(bmp, nullptr);
  EXPECT_EQ(ColorsOnly(ReadBack(bmp, 3, 3)), f.pixels);
  EXPECT_TRUE(DeleteObject(bmp));
  GlobalFree(block);
}

// Headers that lie about what follows them, in blocks exactly as long as the
// bytes given: nothing is made, and (as the sanitizer build shows) nothing
// past the block is read.
TEST_F(DeviceBitmapFromBlockTest, ShortOrLyingHeadersGiveNothing) {
  // Writes one plane and otherwise just the fields given, with extra zero bytes after the header
  // for table and bits, so that a case can have enough data and still be refused for its fields.
  auto info = [](std::int32_t w, std::int32_t h, int bits, std::uint32_t compression = 0,
                 std::uint32_t used = 0, std::size_t extra = 0) {
    std::vector<std::uint8_t> v(40 + extra, 0);
    PutLE(v, 0, 40, 4);
    PutLE(v, 4, static_cast<std::uint32_t>(w), 4);
    PutLE(v, 8, static_cast<std::uint32_t>(h), 4);
    PutLE(v, 12, 1, 2);
    PutLE(v, 14, bits, 2);
    PutLE(v, 16, compression, 4);
    PutLE(v, 32, used, 4);
    return v;
  };
  auto sized = [](std::vector<std::uint8_t> v, std::size_t n) {
    v.resize(n);
    return v;
  };
  std::vector<std::uint8_t> good = MakePacked(HeaderForm::Info, 24, 2, 2).bytes;
  std::vector<std::uint8_t> planes = good, v4 = good;
  planes.at(12) = 2;
  // Two rows of 2 pixels at 24 bits take 8 bytes each, so 16 bytes after the 108 leave room for
  // the bits; the refusal is for the header's size.
  v4.resize(108 + 16);
  v4.at(0) = 108;
  std::vector<std::uint8_t> core = MakePacked(HeaderForm::Core, 8, 2, 2).bytes;
  // Some sizes are chosen to look small once they wrap at 32 bits. Width 0x40000001 at 4 bytes a
  // pixel is 0x100000004 bytes, which wraps to 4 and would fit the 8 given; rows of 0x30000 bytes
  // times 0x10000 make 0x300000000, which wraps to 0. INT32_MIN has no positive counterpart in 32
  // bits, so negating it for a top-down height would overflow.
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"empty block", {}},
      {"three bytes", {40, 0, 0}},
      {"header size 40, 39 bytes", sized(good, 39)},
      {"header size 0", sized({0, 0, 0, 0}, 64)},
      {"header size 0xFFFFFFFF", sized({0xFF, 0xFF, 0xFF, 0xFF}, 64)},
      {"108-byte header", v4},
      {"core header cut", sized(core, 11)},
      {"core colour table cut", sized(core, 12 + 3 * 255)},
      {"core 24 bits, zero width", sized({12, 0, 0, 0, 0, 0, 1, 0, 1, 0, 24, 0}, 64)},
      {"zero width", info(0, 2, 24, 0, 0, 64)},
      {"negative width", info(-2, 2, 24, 0, 0, 64)},
      {"zero height", info(2, 0, 24, 0, 0, 64)},
      {"lowest height", info(1, INT32_MIN, 8, 0, 1, 64)},
      {"row bytes past 32 bits", info(0x40000001, 1, 32, 0, 0, 8)},
      {"rows x height past 32 bits", info(0x10000, 0x10000, 24, 0, 0, 64)},
      {"largest header fields", info(INT32_MAX, INT32_MAX, 32, 0, 0, 64)},
      {"colour table cut", info(2, 2, 8, 0, 0, 1000)},
      {"more colours than 4 bits index", info(2, 2, 4, 0, 17, 17 * 4 + 8)},
      {"16,400 colours, bits inside the table", info(1, 1, 8, 0, 16400, 16400 * 4 + 4)},
      {"run-length compressed", info(2, 2, 8, 1, 2, 64)},
      {"bit-field masks", info(2, 2, 32, 3, 0, 12 + 16)},
      {"two planes", planes},
      {"2 bits a pixel", info(4, 1, 2, 0, 0, 64)},
      {"0 bits a pixel", info(4, 1, 0, 0, 0, 64)},
  };
  for (const auto& c : cases) {
    HGLOBAL block = BlockOf(c.bytes);
    // Even the empty block needs a real handle, or the case would only repeat the null one in
    // NoBlockGivesNothing.
    ASSERT_NE(block, nullptr) << c.name;
    EXPECT_EQ(xkv::DIBToDeviceBitmap(block, nullptr), nullptr) << c.name;
    GlobalFree(block);
  }
}

TEST_F(DeviceBitmapFromBlockTest, NoBlockGivesNothing) {
  EXPECT_EQ(xkv::DIBToDeviceBitmap(nullptr, nullptr), nullptr);
  HGLOBAL freed = BlockOf(MakePacked(HeaderForm::Info, 24, 2, 2).bytes);
  GlobalFree(freed);
  EXPECT_EQ(xkv::DIBToDeviceBitmap(freed, nullptr), nullptr);
  // A bitmap handle, as a description of another kind holds, is no block.
  PackedFixture f = MakePacked(HeaderForm::Info, 32, 2, 2);
  void* bits = nullptr;
  // With no section given, the system allocates the pixels itself, and the fixture's bytes serve
  // only as the header.
  HBITMAP section = CreateDIBSection(nullptr, reinterpret_cast<const BITMAPINFO*>(f.bytes.data()),
                                     DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(xkv::DIBToDeviceBitmap(static_cast<HGLOBAL>(section), nullptr), nullptr);
  // Deleting succeeds only if the refused call left the bitmap in existence.
  EXPECT_TRUE(DeleteObject(section));
}

}  // namespace
}  // namespace xkvtest
