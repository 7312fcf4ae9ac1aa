// The Windows calls the plugin relies on, as they behave on both builds: on
// Windows (and Wine) the real ones, elsewhere our own layer.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/win32/win32.h"
#include "testsupport/dib_fixture.h"

namespace {

// Makes DIB sections and global memory blocks and checks the sizes, addresses and failure results
// that callers depend on. Section passes its height on unchanged, so a negative one asks for
// top-down rows, and it returns the address of the pixels through its last argument. Those pixels
// belong to the bitmap and last until DeleteObject.
HBITMAP Section(LONG w, LONG h, WORD bits, void** out) {
  xkvtest::BitmapInfo info = xkvtest::InfoFor(w, h, bits);
  return CreateDIBSection(nullptr, info.get(), DIB_RGB_COLORS, out, nullptr, 0);
}

TEST(Win32Bitmaps, TopDownSectionDescribesItself) {
  struct Case {
    LONG w;
    WORD bits;
    LONG rowBytes;
  };
  // Rows are rounded up to whole 4-byte units: 7 pixels of 24 bits take 21 bytes and become 24,
  // and 9 pixels of 16 bits take 18 and become 20.
  for (Case c : {Case{7, 24, 24}, Case{7, 32, 28}, Case{5, 8, 8}, Case{3, 1, 4}, Case{9, 16, 20}}) {
    void* bits = nullptr;
    HBITMAP bmp = Section(c.w, -3, c.bits, &bits);
    ASSERT_NE(bmp, nullptr) << c.bits;
    ASSERT_NE(bits, nullptr);
    BITMAP bm{};
    EXPECT_EQ(GetObjectA(bmp, sizeof bm, &bm), static_cast<int>(sizeof bm));
    EXPECT_EQ(bm.bmWidth, c.w);
    // The height went in as -3; BITMAP gives it without the sign, so the row order cannot be read
    // from here.
    EXPECT_EQ(bm.bmHeight, 3);
    EXPECT_EQ(bm.bmWidthBytes, c.rowBytes) << c.bits;
    EXPECT_EQ(bm.bmBitsPixel, c.bits);
    EXPECT_EQ(bm.bmPlanes, 1);
    EXPECT_EQ(bm.bmBits, bits);
    EXPECT_EQ(static_cast<const unsigned char*>(bits)[0], 0) << "sections start zeroed";
    EXPECT_TRUE(DeleteObject(bmp));
  }
}

TEST(Win32Bitmaps, GetObjectFailures) {
  void* bits = nullptr;
  HBITMAP bmp = Section(4, -4, 32, &bits);
  BITMAP bm{};
  // Without a buffer the call answers the size it would need.
  EXPECT_EQ(GetObjectA(bmp, 0, nullptr), static_cast<int>(sizeof(BITMAP)));
  // A buffer one byte short gets nothing, not a partial description.
  EXPECT_EQ(GetObjectA(bmp, sizeof bm - 1, &bm), 0);
  DIBSECTION ds{};
  // The size passed selects the structure: the same bitmap answers with the larger DIBSECTION when
  // there is room for it.
  EXPECT_EQ(GetObjectA(bmp, sizeof ds, &ds), static_cast<int>(sizeof ds));
  EXPECT_EQ(ds.dsBmih.biHeight, 4) << "reported positive, also for a top-down section";
  EXPECT_EQ(ds.dsBm.bmBits, bits);
  EXPECT_TRUE(DeleteObject(bmp));
  EXPECT_EQ(GetObjectA(bmp, sizeof bm, &bm), 0) << "a deleted handle";
  EXPECT_EQ(
      GetObjectA(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x7FFF0)), sizeof bm, &bm),
      0);
  EXPECT_EQ(GetObjectA(nullptr, sizeof bm, &bm), 0);
}

TEST(Win32Bitmaps, BadSectionsAreRefused) {
  // Starts as a non-null value so that the check below can tell that a failed call sets it to
  // null.
  void* bits = reinterpret_cast<void*>(1);
  EXPECT_EQ(Section(0, 4, 32, &bits), nullptr);
  EXPECT_EQ(bits, nullptr);
  EXPECT_EQ(Section(4, 0, 32, &bits), nullptr);
  EXPECT_EQ(Section(4, 4, 7, &bits), nullptr);
}

TEST(Win32GlobalHeap, FixedAndMoveableBlocks) {
  // No moveable flag is given, so the block is fixed. Its size may be rounded up, hence the "at
  // least" comparison below.
  HGLOBAL fixed = GlobalAlloc(GMEM_ZEROINIT, 100);
  ASSERT_NE(fixed, nullptr);
  EXPECT_GE(GlobalSize(fixed), 100u);
  unsigned char* p = static_cast<unsigned char*>(GlobalLock(fixed));
  EXPECT_EQ(static_cast<void*>(p), fixed) << "a fixed block's handle is its address";
  for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], 0);
  EXPECT_EQ(GlobalFree(fixed), nullptr);

  HGLOBAL moveable = GlobalAlloc(GHND, 64);
  ASSERT_NE(moveable, nullptr);
  void* q = GlobalLock(moveable);
  ASSERT_NE(q, nullptr);
  EXPECT_NE(q, static_cast<void*>(moveable));
  // A second lock gives the same address and raises the lock count to 2, so two unlocks are
  // needed.
  EXPECT_EQ(GlobalLock(moveable), q);
  EXPECT_TRUE(GlobalUnlock(moveable)) << "still locked once";
  // The result is zero when the count reaches zero, so FALSE here is not a failure.
  EXPECT_FALSE(GlobalUnlock(moveable)) << "now unlocked";
  EXPECT_EQ(GlobalFree(moveable), nullptr);
}

}  // namespace
