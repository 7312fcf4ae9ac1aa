// PaintDesktopXKV: the desktop painted into a graphics object's picture.
#include <cstring>

#include "platform/host_loader.h"
#include "platform/win32/win32.h"

#include "testsupport/dib_fixture.h"
#include "testsupport/host_fixture.h"

namespace xkvtest {
namespace {

constexpr const char* kPaint = "PaintDesktopXKV";

// What PaintDesktop paints into a top-down section of this size and depth on
// a DC of our own, as 0xAARRGGBB (24 bits: 0x00RRGGBB; 8 bits: the index).
std::vector<std::uint32_t> ReferenceDesktop(int w, int h, int depth) {
  // The negative height asks for a top-down section, so row y starts at y * rowBytes with no
  // flipping.
  BitmapInfo info = InfoFor(w, -h, static_cast<WORD>(depth));
  void* bits = nullptr;
  HBITMAP section = CreateDIBSection(nullptr, info.get(), DIB_RGB_COLORS, &bits, nullptr, 0);
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ previous = SelectObject(dc, section);
  std::vector<std::uint32_t> out;
  // If the bitmap can't be selected or the paint fails, the result stays empty, and callers notice
  // by its size.
  if (previous && PaintDesktop(dc)) {
    // DIB rows are padded to 4 bytes: 19 pixels of 24 bits are 57 bytes, and (456 + 31) / 32 * 4
    // gives 60.
    const int rowBytes = ((w * depth + 31) / 32) * 4;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const std::uint8_t* p = static_cast<std::uint8_t*>(bits) + y * rowBytes + x * depth / 8;
        std::uint32_t v = 0;
        // Copies 4, 3 or 1 bytes into a zeroed value, so on this little-endian platform the unused
        // high bytes stay 0.
        std::memcpy(&v, p, depth / 8);
        out.push_back(v);
      }
  }
  // The section has to leave the DC before it is deleted, as GDI doesn't delete a bitmap that is
  // still selected.
  SelectObject(dc, previous);
  DeleteDC(dc);
  DeleteObject(section);
  return out;
}

// A snapshot of the native paint log. When seen is false the other two fields say nothing, so
// tests compare them only after checking it.
struct DesktopLog {
  bool seen = false;
  std::size_t calls = 0;
  void* lastDC = nullptr;
};
DesktopLog ReadLog() {
  DesktopLog l;
  l.seen = xkv::platform::NativePaintDesktopLog(&l.calls, &l.lastDC);
  return l;
}

using DesktopTest = HostTest;

TEST_F(DesktopTest, ThePicturesPixelsBecomeTheDesktop) {
  for (int depth : {32, 24, 8}) {
    const int w = 19, h = 11;  // odd, and wider than a pattern's tile
    const std::vector<std::uint32_t> want = ReferenceDesktop(w, h, depth);
    // Stops before want[0] is used below if the reference could not be painted.
    ASSERT_EQ(want.size(), std::size_t(w) * h) << depth;
    // Start from a colour the desktop does not have.
    Obj p = Picture(
        w, h, [&](int, int) { return ~want[0] & 0x00FFFFFFu; }, depth);
    Obj g = H().NewGraphics(p.get());
    H().CallMethod("", kPaint, g.get());
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        ASSERT_EQ(H().Pixel(p.get(), x, y), want[y * w + x]) << depth << " at " << x << "," << y;
  }
}

// The number of paints is judged by the difference between two snapshots, because the native log's
// count isn't reset between tests.
TEST_F(DesktopTest, OneDeviceContextRequestThenOnePaint) {
  Obj p = Picture(4, 4, Pattern);
  Obj g = H().NewGraphics(p.get());
  const DesktopLog before = ReadLog();
  H().Record(true);
  CallResult r = H().CallMethod("", kPaint, g.get());
  EXPECT_TRUE(r.found);
  EXPECT_FALSE(r.raised);
  ASSERT_EQ(H().CallNames(), std::vector<std::string>{"REALGraphicsDC"});
  EXPECT_EQ(H().Calls()[0].args[0], g.get());
  const DesktopLog after = ReadLog();
  if (after.seen) {
    EXPECT_EQ(after.calls, before.calls + 1);
    // The host keeps one DC per graphics object: asking again gives the same.
    auto dcOf = reinterpret_cast<void* (*)(Ref)>(Host::Resolver()("REALGraphicsDC"));
    EXPECT_EQ(after.lastDC, dcOf(g.get()));
    EXPECT_NE(after.lastDC, nullptr);
  }
}

// Both ways of having no DC must still lead to exactly one PaintDesktop call, with a null DC, and
// leave the picture as it was.
TEST_F(DesktopTest, NoDeviceContextStillPaintsWithZero) {
  Obj p = Picture(3, 3, Pattern);
  Obj g = H().NewGraphics(p.get());
  struct Case {
    const char* name;
    Ref graphics;
    bool failDC;
  };
  for (Case c : {Case{"host gives none", g.get(), true}, Case{"nil graphics", 0, false}}) {
    // Applies to the first case only. The second needs no injected failure, since nil graphics
    // alone yields no DC.
    if (c.failDC) H().FailCall("REALGraphicsDC", 1);
    const DesktopLog before = ReadLog();
    CallResult r = H().CallMethod("", kPaint, c.graphics);
    EXPECT_TRUE(r.found) << c.name;
    EXPECT_FALSE(r.raised) << c.name;
    const DesktopLog after = ReadLog();
    if (after.seen) {
      EXPECT_EQ(after.calls, before.calls + 1) << c.name;
      EXPECT_EQ(after.lastDC, nullptr) << c.name;
    }
    EXPECT_EQ(H().Pixel(p.get(), 2, 1), Pattern(2, 1)) << c.name << ": nothing painted";
  }
}

class DesktopFreshTest : public FreshHostTest {};

// Differs from the failing request above: there the service exists and gives nothing, here the
// host doesn't offer it, so the call log must stay empty while the paint with a null DC still
// happens.
TEST_F(DesktopFreshTest, AHostWithoutDeviceContextsStillPaintsWithZero) {
  // Done before the first plugin call of the test, so the service is already absent when the
  // plugin needs it.
  H().Withhold("REALGraphicsDC");
  Obj p = Picture(3, 3, Pattern);
  Obj g = H().NewGraphics(p.get());
  const DesktopLog before = ReadLog();
  H().Record(true);
  EXPECT_FALSE(H().CallMethod("", kPaint, g.get()).raised);
  EXPECT_TRUE(H().Calls().empty()) << "the withheld service is not called";
  const DesktopLog after = ReadLog();
  if (after.seen) {
    EXPECT_EQ(after.calls, before.calls + 1);
    EXPECT_EQ(after.lastDC, nullptr);
  }
  EXPECT_EQ(H().Pixel(p.get(), 0, 0), Pattern(0, 0));
}

}  // namespace
}  // namespace xkvtest
