// The Windows forms of the substitute host's pictures and graphics objects:
// pictures from packed bitmaps, device contexts of graphics objects.
#include "platform/host_loader.h"

#include "testsupport/dib_fixture.h"
#include "testsupport/host_fixture.h"

namespace xkvtest {
namespace {

template <class F>
F Service(const char* name) {
  return reinterpret_cast<F>(Host::Resolver()(name));
}

using HostWindowsPicturesTest = HostTest;

TEST_F(HostWindowsPicturesTest, PictureFromAPackedBitmap) {
  auto build = Service<Ref (*)(void*, std::int32_t)>("REALBuildPictureFromDIB");
  ASSERT_NE(build, nullptr);
  const std::size_t blocks = xkv::platform::NativeGlobalBlocks();
  for (bool owned : {true, false}) {
    PackedFixture f = MakePacked(HeaderForm::Info, 8, 5, 3, false, 12);
    HGLOBAL block = BlockOf(f.bytes);
    Obj p(&H(), build(block, owned));
    ASSERT_TRUE(p) << owned;
    EXPECT_EQ(H().Info(p.get()).depth, 32);
    EXPECT_EQ(H().Info(p.get()).width, 5);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x) EXPECT_EQ(H().Pixel(p.get(), x, y), f.pixels[y * 5 + x]);
    if (owned) {
      EXPECT_EQ(xkv::platform::NativeGlobalBlocks(), blocks) << "the host freed the block";
    } else {
      EXPECT_NE(GlobalLock(block), nullptr) << "the caller's block is still there";
      GlobalUnlock(block);
      GlobalFree(block);
    }
  }
  // What is not a whole bitmap gives nil; a block handed over is freed all the same.
  PackedFixture f = MakePacked(HeaderForm::Info, 24, 4, 4);
  EXPECT_EQ(build(BlockOf(f.bytes.data(), f.bytes.size() - 1), 1), 0u);
  EXPECT_EQ(build(nullptr, 1), 0u);
}

TEST_F(HostWindowsPicturesTest, AGraphicsObjectKeepsOneDeviceContext) {
  auto dcOf = Service<void* (*)(Ref)>("REALGraphicsDC");
  Obj p = Picture(4, 3, Pattern);
  Obj g = H().NewGraphics(p.get());
  HDC dc = static_cast<HDC>(dcOf(g.get()));
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(dcOf(g.get()), dc) << "made once";
  Obj other = H().NewGraphics(p.get());
  EXPECT_EQ(dcOf(other.get()), nullptr) << "the bitmap is in the first graphics' DC";
  EXPECT_EQ(dcOf(0), nullptr);
  g.reset();  // the DC goes with its graphics, and frees the bitmap for the next
  EXPECT_NE(dcOf(other.get()), nullptr);
}

}  // namespace
}  // namespace xkvtest
