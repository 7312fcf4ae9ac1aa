// MakeHBITMAPXKV through the host: the picture as a screen bitmap that the
// program owns.
#include "pixels/pixel_buffer.h"
#include "platform/host_loader.h"

#include "testsupport/dib_fixture.h"
#include "testsupport/host_fixture.h"

namespace xkvtest {
namespace {

// Each test makes a host picture, calls the entry named by kMake and turns the integer answer into
// a GDI handle with AsHandle. A nonzero answer is then checked by its pixels, by the host calls it
// took or by the locks and global blocks left behind; zero is the answer for failure. The tests
// own the bitmaps they receive and delete them themselves, while the picture stays with its Obj.
constexpr const char* kMake = "MakeHBITMAPXKV as integer";

// The integer goes through 32 unsigned bits first, so a handle with its top bit set is not
// sign-extended where pointers have 64 bits: -2 becomes 0xFFFFFFFE, not 0xFFFFFFFFFFFFFFFE.
HBITMAP AsHandle(const CallResult& r) {
  return reinterpret_cast<HBITMAP>(
      static_cast<std::uintptr_t>(static_cast<std::uint32_t>(r.value.i)));
}

using DeviceBitmapTest = HostTest;

TEST_F(DeviceBitmapTest, ReadsBackAsThePicture) {
  for (int depth : {32, 24, 8}) {
    Obj p = Picture(7, 5, Pattern, depth);  // odd width: padded rows at 24 and 8 bits
    HBITMAP bmp = AsHandle(H().CallPicture(kMake, p.get()));
    ASSERT_NE(bmp, nullptr) << depth;
    BITMAP bm{};
    ASSERT_EQ(GetObjectA(bmp, sizeof bm, &bm), static_cast<int>(sizeof bm));
    EXPECT_EQ(bm.bmWidth, 7);
    EXPECT_EQ(bm.bmHeight, 5);
    EXPECT_EQ(bm.bmBitsPixel, 32) << "the screen's depth, whatever the picture's";
    std::vector<std::uint32_t> got = ColorsOnly(ReadBack(bmp, 7, 5));
    ASSERT_EQ(got.size(), 35u) << depth;
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 7; ++x) {
        const std::uint32_t v = H().Pixel(p.get(), x, y);
        // At 8 bits Pixel gives one grey level, which the multiplication copies into all three
        // colour bytes: 0x40 becomes 0x404040.
        const std::uint32_t want = depth == 8 ? v * 0x010101u : Rgb(v);  // grey table
        EXPECT_EQ(got[y * 7 + x], want) << depth << " at " << x << "," << y;
      }
    EXPECT_TRUE(DeleteObject(bmp));
  }
}

TEST_F(DeviceBitmapTest, LocksAndUnlocksTheDescriptionOnce) {
  Obj p = Picture(3, 2, Pattern);
  // Recording starts after the picture is made, so the exact list below holds only the calls of
  // this one conversion.
  H().Record(true);
  HBITMAP bmp = AsHandle(H().CallPicture(kMake, p.get()));
  EXPECT_NE(bmp, nullptr);
  EXPECT_EQ(H().CallNames(),
            (std::vector<std::string>{"lockPictureDescription", "unlockPictureDescription"}));
  EXPECT_EQ(H().Calls()[0].args[0], p.get());
  EXPECT_EQ(H().Calls()[1].args[0], p.get());
  EXPECT_TRUE(DeleteObject(bmp));
}

TEST_F(DeviceBitmapTest, EachCallGivesANewHandle) {
  Obj p = Picture(4, 4, Pattern);
  HBITMAP a = AsHandle(H().CallPicture(kMake, p.get()));
  HBITMAP b = AsHandle(H().CallPicture(kMake, p.get()));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Both bitmaps are still alive here; after a deletion the system may reuse a handle value, and
  // the comparison would prove nothing.
  EXPECT_NE(a, b);
  EXPECT_TRUE(DeleteObject(a));
  EXPECT_EQ(ColorsOnly(ReadBack(b, 4, 4)).at(5), Rgb(Pattern(1, 1))) << "b outlives a";
  EXPECT_TRUE(DeleteObject(b));
  EXPECT_EQ(H().Pixel(p.get(), 1, 1), Pattern(1, 1)) << "the picture is unchanged";
}

TEST_F(DeviceBitmapTest, NilAndUnusableDescriptionsGiveZero) {
  H().Record(true);
  EXPECT_EQ(H().CallPicture(kMake, 0).value.i, 0);
  EXPECT_TRUE(H().Calls().empty()) << "nil asks the host nothing";
  // Unfilled (no handle), or a handle that is no global block.
  for (PictureForm form : {PictureForm::Undescribable, PictureForm::OtherKind}) {
    Obj p = Picture(3, 3, Pattern, 32, form);
    H().ClearCalls();
    EXPECT_EQ(H().CallPicture(kMake, p.get()).value.i, 0);
    EXPECT_EQ(H().CallNames().back(), "unlockPictureDescription") << "given back on failure";
  }
}

TEST_F(DeviceBitmapTest, InsideAnotherDescriptionLock) {
  // The host's two description locks share one unlock; the packed bitmap's
  // lock, taken inside the other, is the one that goes first.
  xkv::SetHostResolver(Host::Resolver());
  Obj p = Picture(2, 2, Pattern);
  xkv::PixelBuffer b;
  ASSERT_TRUE(xkv::LockSourcePixels(b, p.get()));
  // Counted after the outer lock is taken, so any blocks that lock holds are in the baseline.
  const std::size_t blocks = xkv::platform::NativeGlobalBlocks();
  HBITMAP bmp = AsHandle(H().CallPicture(kMake, p.get()));
  EXPECT_NE(bmp, nullptr);
  EXPECT_EQ(xkv::platform::NativeGlobalBlocks(), blocks) << "the packed bitmap is freed";
  // The one lock left is the outer one, which ReleaseSourcePixels gives back below.
  EXPECT_EQ(H().GetBooks().descriptionLocks, 1u);
  xkv::ReleaseSourcePixels(b);
  EXPECT_TRUE(DeleteObject(bmp));
}

class DeviceBitmapFreshTest : public FreshHostTest {};

TEST_F(DeviceBitmapFreshTest, AHostWithoutDescriptionsGivesZero) {
  H().Withhold("lockPictureDescription");
  H().Withhold("unlockPictureDescription");
  Obj p = Picture(3, 3, Pattern);
  EXPECT_EQ(H().CallPicture(kMake, p.get()).value.i, 0);
}

}  // namespace
}  // namespace xkvtest
