// Device contexts, device bitmaps and the desktop as the plugin and the host
// use them, on both builds: on Windows (and Wine) the real calls, elsewhere
// our own layer, which must behave the same.
#include <gtest/gtest.h>

#include "platform/host_loader.h"

#include "testsupport/dib_fixture.h"

namespace xkvtest {
namespace {

// Every handle a test takes is given back: the native layer's books.
class Win32DC : public ::testing::Test {
 protected:
  // The counts are taken before each test and compared afterwards, so objects that already existed
  // do not matter; only a difference fails.
  void SetUp() override {
    gdi_ = xkv::platform::NativeGdiObjects();
    global_ = xkv::platform::NativeGlobalBlocks();
  }
  void TearDown() override {
    EXPECT_EQ(xkv::platform::NativeGdiObjects(), gdi_) << "GDI objects left";
    EXPECT_EQ(xkv::platform::NativeGlobalBlocks(), global_) << "global blocks left";
  }
  std::size_t gdi_ = 0, global_ = 0;
};

// The height is negated to get top-down rows: the first pixel in `bits` is the top left one. Rows
// of 4-byte pixels need no padding, so the w * h pixels can be walked as one flat array.
HBITMAP Section32(int w, int h, void** bits) {
  BitmapInfo info = InfoFor(w, -h, 32);
  return CreateDIBSection(nullptr, info.get(), DIB_RGB_COLORS, bits, nullptr, 0);
}

TEST_F(Win32DC, TheScreenIsThirtyTwoBitsWithoutAPalette) {
  HDC screen = GetDC(nullptr);
  ASSERT_NE(screen, nullptr);
  EXPECT_EQ(GetDeviceCaps(screen, BITSPIXEL), 32);
  EXPECT_EQ(GetDeviceCaps(screen, PLANES), 1);
  EXPECT_GT(GetDeviceCaps(screen, HORZRES), 0);
  // -1 is the answer for a device with more than 8 bits per pixel, which has no colour table to
  // count.
  EXPECT_EQ(GetDeviceCaps(screen, NUMCOLORS), -1);
  HDC memory = CreateCompatibleDC(screen);
  EXPECT_EQ(GetDeviceCaps(memory, BITSPIXEL), 32) << "compatible with the screen";
  // Palettes: none is mapped on a true-colour screen; selecting gives back
  // the palette displaced, and nil selects nothing.
  HPALETTE standard = static_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE));
  ASSERT_NE(standard, nullptr);
  // The failed selection changes nothing: the next line still displaces the default palette.
  EXPECT_EQ(SelectPalette(screen, nullptr, 0), nullptr);
  EXPECT_EQ(SelectPalette(screen, standard, 0), standard) << "the default was selected";
  EXPECT_EQ(SelectPalette(nullptr, standard, 0), nullptr);
  EXPECT_EQ(RealizePalette(screen), 0u);
  // The refused release leaves the memory DC alive, which is why DeleteDC can still succeed on it
  // once.
  EXPECT_EQ(ReleaseDC(nullptr, memory), 0) << "a memory DC is deleted, not released";
  EXPECT_TRUE(DeleteDC(memory));
  EXPECT_FALSE(DeleteDC(memory));
  EXPECT_EQ(ReleaseDC(nullptr, screen), 1);
  EXPECT_EQ(ReleaseDC(nullptr, screen), 0);
}

TEST_F(Win32DC, ABitmapIsSelectedIntoOneMemoryDC) {
  void* bits = nullptr;
  HBITMAP bmp = Section32(2, 2, &bits);
  HDC a = CreateCompatibleDC(nullptr), b = CreateCompatibleDC(nullptr);
  HDC screen = GetDC(nullptr);
  // The displaced bitmap is kept because selecting it again is how bmp is taken out of the DC.
  HGDIOBJ original = SelectObject(a, bmp);
  ASSERT_NE(original, nullptr) << "the DC's first bitmap";
  BITMAP bm{};
  ASSERT_EQ(GetObjectA(original, sizeof bm, &bm), static_cast<int>(sizeof bm));
  EXPECT_EQ(bm.bmBitsPixel, 1) << "a memory DC starts with a 1 x 1 monochrome bitmap";
  // A refused selection returns null and leaves the DC with the bitmap it had.
  EXPECT_EQ(SelectObject(b, bmp), nullptr) << "already in a";
  EXPECT_EQ(SelectObject(screen, bmp), nullptr) << "not into the screen";
  EXPECT_EQ(SelectObject(a, original), bmp);
  EXPECT_NE(SelectObject(b, bmp), nullptr) << "free again";
  // b still holds bmp, so the DCs are deleted first; a bitmap should not be deleted while it is
  // selected into one.
  EXPECT_TRUE(DeleteDC(b));
  EXPECT_TRUE(DeleteDC(a));
  ReleaseDC(nullptr, screen);
  EXPECT_TRUE(DeleteObject(bmp));
}

TEST_F(Win32DC, DeviceBitmapsFromEveryHeaderFormReadBack) {
  struct Case {
    const char* name;
    PackedFixture f;
  };
  // Most widths give rows that do not fill whole 4-byte units, so a wrong stride shows up: 11
  // pixels of 1 bit take 2 bytes padded to 4, and 5 pixels of 24 bits take 15 padded to 16. The
  // 20-colour case has a table shorter than the 256 entries that 8 bits allow.
  const Case cases[] = {
      {"1 bit", MakePacked(HeaderForm::Info, 1, 11, 3)},
      {"4 bits", MakePacked(HeaderForm::Info, 4, 5, 3)},
      {"8 bits, 20 colours", MakePacked(HeaderForm::Info, 8, 7, 2, false, 20)},
      {"8 bits, top-down", MakePacked(HeaderForm::Info, 8, 3, 4, true)},
      {"16 bits", MakePacked(HeaderForm::Info, 16, 5, 3)},
      {"24 bits", MakePacked(HeaderForm::Info, 24, 5, 3)},
      {"24 bits, top-down", MakePacked(HeaderForm::Info, 24, 3, 2, true)},
      {"32 bits", MakePacked(HeaderForm::Info, 32, 3, 3)},
      {"core, 1 bit", MakePacked(HeaderForm::Core, 1, 10, 2)},
      {"core, 4 bits", MakePacked(HeaderForm::Core, 4, 3, 3)},
      {"core, 8 bits", MakePacked(HeaderForm::Core, 8, 3, 2)},
      {"core, 24 bits", MakePacked(HeaderForm::Core, 24, 5, 2)},
  };
  HDC screen = GetDC(nullptr);
  for (const Case& c : cases) {
    const PackedFixture& f = c.f;
    const auto* header = reinterpret_cast<const BITMAPINFOHEADER*>(f.bytes.data());
    // The header is passed twice: first for the size of the new bitmap, then as the description of
    // the bits supplied. The bits start at bitsOffset, behind the header and any colour table.
    // Core headers go through the same pointer type, since the size field at their start tells the
    // forms apart.
    HBITMAP bmp = CreateDIBitmap(screen, header, CBM_INIT, f.bytes.data() + f.bitsOffset,
                                 reinterpret_cast<const BITMAPINFO*>(header), DIB_RGB_COLORS);
    ASSERT_NE(bmp, nullptr) << c.name;
    BITMAP bm{};
    ASSERT_EQ(GetObjectA(bmp, sizeof bm, &bm), static_cast<int>(sizeof bm));
    EXPECT_EQ(bm.bmWidth, f.width) << c.name;
    EXPECT_EQ(bm.bmHeight, f.height) << c.name;
    // The bitmap takes the depth of the screen, whatever the depth of the data it was made from.
    EXPECT_EQ(bm.bmBitsPixel, 32) << c.name;
    EXPECT_EQ(bm.bmBits, nullptr) << c.name << ": device bitmaps are not addressable";
    // 32 bits keep their fourth byte; other depths have none.
    EXPECT_EQ(ReadBack(bmp, f.width, f.height), f.pixels) << c.name;

    // The same bits again as 24-bit bottom-up rows, padding cleared.
    const int rowBytes = (f.width * 3 + 3) & ~3;
    // The filler is not zero, so the padding check below passes only if GetDIBits wrote those
    // bytes itself.
    std::vector<std::uint8_t> rows(rowBytes * f.height, 0xEE);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = f.width;
    info.bmiHeader.biHeight = f.height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    ASSERT_EQ(GetDIBits(screen, bmp, 0, f.height, rows.data(), &info, DIB_RGB_COLORS), f.height);
    for (int y = 0; y < f.height; ++y) {
      // f.pixels runs from the top row down and the buffer from the bottom row up. With a height
      // of 3, picture row 0 is the third row in the buffer.
      const std::uint8_t* row = rows.data() + (f.height - 1 - y) * rowBytes;
      for (int x = 0; x < f.width; ++x) {
        // The bytes lie in the order blue, green, red, so red ends up in bits 16 to 23 as in
        // f.pixels.
        const std::uint32_t v = row[3 * x] | (row[3 * x + 1] << 8) | (row[3 * x + 2] << 16);
        ASSERT_EQ(v, f.pixels[y * f.width + x] & 0x00FFFFFFu) << c.name << " at " << x << "," << y;
      }
      for (int k = f.width * 3; k < rowBytes; ++k) ASSERT_EQ(row[k], 0) << c.name;
    }
    EXPECT_TRUE(DeleteObject(bmp));
  }
  ReleaseDC(nullptr, screen);
}

TEST_F(Win32DC, DeviceBitmapsWithoutBitsAndRefused) {
  HDC screen = GetDC(nullptr);
  PackedFixture f = MakePacked(HeaderForm::Info, 24, 3, 2);
  const auto* header = reinterpret_cast<const BITMAPINFOHEADER*>(f.bytes.data());
  // Without CBM_INIT no initial bits are read, so the bits and their description may both be null.
  // The header still sets the size.
  HBITMAP blank = CreateDIBitmap(screen, header, 0, nullptr, nullptr, DIB_RGB_COLORS);
  ASSERT_NE(blank, nullptr);
  EXPECT_EQ(ReadBack(blank, 3, 2), std::vector<std::uint32_t>(6, 0)) << "not initialised: black";
  EXPECT_TRUE(DeleteObject(blank));
  const struct {
    const char* name;
    std::uint8_t bits, compression;
  } refused[] = {{"2 bits", 2, 0}, {"0 bits", 0, 0}, {"24 bits run-length", 24, 1}};
  for (const auto& [name, bits, compression] : refused) {
    // Each case starts from a fresh copy of a valid bitmap, so the changed bytes alone cause the
    // refusal.
    std::vector<std::uint8_t> b = f.bytes;
    // Offsets 14 and 16 are the low bytes of biBitCount and biCompression. Compression 1 is
    // BI_RLE8, which is defined for 8 bits only and so does not fit 24.
    b[14] = bits;
    b[16] = compression;
    const auto* h = reinterpret_cast<const BITMAPINFOHEADER*>(b.data());
    // The bits follow the 40-byte header directly, as 24-bit data has no colour table.
    EXPECT_EQ(CreateDIBitmap(screen, h, CBM_INIT, b.data() + 40,
                             reinterpret_cast<const BITMAPINFO*>(h), DIB_RGB_COLORS),
              nullptr)
        << name;
  }
  ReleaseDC(nullptr, screen);
}

TEST_F(Win32DC, GetDIBitsDescribesAndCopiesScanLines) {
  HDC screen = GetDC(nullptr);
  PackedFixture f = MakePacked(HeaderForm::Info, 32, 3, 4);
  const auto* header = reinterpret_cast<const BITMAPINFOHEADER*>(f.bytes.data());
  HBITMAP bmp = CreateDIBitmap(screen, header, CBM_INIT, f.bytes.data() + f.bitsOffset,
                               reinterpret_cast<const BITMAPINFO*>(header), DIB_RGB_COLORS);
  ASSERT_NE(bmp, nullptr);
  // No bits and bit count 0: the bitmap's own format.
  BitmapInfo info{};
  // biSize must be filled in even for a query, because it tells the call which header form it is
  // given. The bit count stays 0, which asks for the description.
  info.header.biSize = sizeof(BITMAPINFOHEADER);
  EXPECT_NE(
      GetDIBits(screen, bmp, 0, 4, nullptr, reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS),
      0);
  EXPECT_EQ(info.header.biWidth, 3);
  EXPECT_EQ(info.header.biHeight, 4);
  EXPECT_EQ(info.header.biBitCount, 32);
  EXPECT_EQ(info.header.biSizeImage, 48u);
  // No bits and 24 bits asked for: the size of such rows.
  info.header = BITMAPINFOHEADER{};
  info.header.biSize = sizeof(BITMAPINFOHEADER);
  info.header.biWidth = 3;
  info.header.biHeight = 4;
  info.header.biPlanes = 1;
  info.header.biBitCount = 24;
  EXPECT_NE(
      GetDIBits(screen, bmp, 0, 4, nullptr, reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS),
      0);
  EXPECT_EQ(info.header.biSizeImage, 48u) << "4 rows of 12 bytes";
  // Part of the scan lines, which count from the bottom in either row order;
  // the buffer receives them from line `start` on.
  info.header.biBitCount = 32;
  for (bool topDown : {false, true}) {
    info.header.biHeight = topDown ? -4 : 4;
    // Room for all 12 pixels although only 6 are asked for; the filler shows where copying
    // stopped.
    std::vector<std::uint32_t> out(12, 0xEEEEEEEEu);
    EXPECT_EQ(GetDIBits(screen, bmp, 1, 2, out.data(), reinterpret_cast<BITMAPINFO*>(&info),
                        DIB_RGB_COLORS),
              2);
    // Lines 1 and 2 from the bottom are picture rows 2 and 1.
    const int first = topDown ? 1 : 2, step = topDown ? 1 : -1;
    for (int k = 0; k < 2; ++k)
      for (int x = 0; x < 3; ++x)
        EXPECT_EQ(out[k * 3 + x], f.pixels[(first + step * k) * 3 + x]) << topDown << k << x;
    EXPECT_EQ(out[6], 0xEEEEEEEEu) << "nothing past the lines asked for";
    EXPECT_EQ(GetDIBits(screen, bmp, 3, 5, out.data(), reinterpret_cast<BITMAPINFO*>(&info),
                        DIB_RGB_COLORS),
              1)
        << "cut to the bitmap";
  }
  EXPECT_TRUE(DeleteObject(bmp));
  ReleaseDC(nullptr, screen);
}

TEST_F(Win32DC, PaintDesktopFillsTheSelectedBitmap) {
  const int w = 20, h = 10;
  void* bitsA = nullptr;
  void* bitsB = nullptr;
  HBITMAP a = Section32(w, h, &bitsA), b = Section32(w, h, &bitsB);
  // The two bitmaps start with different contents, so they can only match afterwards if painting
  // replaced both.
  std::memset(bitsA, 0x01, w * h * 4);
  std::memset(bitsB, 0x02, w * h * 4);
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ original = SelectObject(dc, a);
  EXPECT_TRUE(PaintDesktop(dc));
  // Selecting b also takes a out of the DC. Putting the original back afterwards frees b, so both
  // can be deleted at the end.
  SelectObject(dc, b);
  EXPECT_TRUE(PaintDesktop(dc));
  SelectObject(dc, original);
  const auto* pa = static_cast<const std::uint32_t*>(bitsA);
  const auto* pb = static_cast<const std::uint32_t*>(bitsB);
  for (int i = 0; i < w * h; ++i) {
    ASSERT_NE(pa[i], 0x01010101u) << "every pixel painted, " << i;
    ASSERT_EQ(pa[i], pb[i]) << "the same desktop each time, " << i;
    // The fourth byte held 0x01 before, so painting must have cleared it and not just left it
    // alone.
    ASSERT_EQ(pa[i] >> 24, 0u) << i;
  }
  EXPECT_TRUE(DeleteDC(dc));
  EXPECT_TRUE(DeleteObject(a));
  EXPECT_TRUE(DeleteObject(b));
}

}  // namespace
}  // namespace xkvtest
