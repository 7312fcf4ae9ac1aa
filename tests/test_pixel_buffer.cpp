// The pixel buffer locks, called directly on the plugin's own code.
#include <cstring>

#include "pixels/pixel_buffer.h"

#include "testsupport/host_fixture.h"

namespace xkvtest {
namespace {

// Locks pictures through the plugin's functions and checks each resulting buffer against the
// fixture host's books of references, description locks and live objects. A source that already
// has 32 bits is used in place, while LockSourcePixels turns a 24-bit one into a temporary copy
// that the buffer then holds. ReleaseSourcePixels ends a source lock, and FinishDestination ends a
// destination and hands over its picture. Both leave the buffer empty, so a repeated call does
// nothing.
class PixelBufferTest : public HostTest {
 protected:
  // The resolver is installed before each test body because the tests call the plugin's functions
  // directly, and those look up their host services through it.
  void SetUp() override {
    HostTest::SetUp();
    xkv::SetHostResolver(Host::Resolver());
  }
};

TEST_F(PixelBufferTest, ThirtyTwoBitSourceIsLockedInPlace) {
  Obj p = Picture(5, 3, Pattern);
  xkv::PixelBuffer b;
  ASSERT_TRUE(xkv::LockSourcePixels(b, p.get()));
  EXPECT_EQ(b.width, 5);
  EXPECT_EQ(b.height, 3);
  EXPECT_EQ(b.bytesPerPixel, 4);
  // 5 pixels of 4 bytes, which already end on a 4-byte boundary.
  EXPECT_EQ(b.rowBytes, 20);
  EXPECT_EQ(b.baseAddress, H().Bits(p.get()));
  EXPECT_EQ(b.picture, p.get());
  EXPECT_EQ(b.lockedPicture, p.get());
  // One reference is the test's own and the other belongs to the lock, so the picture cannot go
  // away while its pixels are in use.
  EXPECT_EQ(H().RefCount(p.get()), 2);
  EXPECT_EQ(H().GetBooks().descriptionLocks, 1u);
  xkv::ReleaseSourcePixels(b);
  EXPECT_EQ(H().RefCount(p.get()), 1);
  // A zero picture marks the buffer as empty; a further release then has nothing to give back.
  EXPECT_EQ(b.picture, 0u);
}

TEST_F(PixelBufferTest, TwentyFourBitSourceIsConvertedAndTheCopyFreed) {
  Obj p = Picture(7, 2, Pattern, 24);
  ASSERT_EQ(H().Info(p.get()).rowBytes, 24);  // 21 bytes padded to 24
  xkv::PixelBuffer b;
  ASSERT_TRUE(xkv::LockSourcePixels(b, p.get()));
  EXPECT_EQ(b.bytesPerPixel, 4);
  EXPECT_EQ(b.width, 7);
  // The buffer refers to the converted copy, so writes through it never reach the caller's
  // picture.
  EXPECT_NE(b.picture, p.get());
  for (int x = 0; x < 7; ++x) {
    std::uint32_t v;
    std::memcpy(&v, b.Row(1) + 4 * x, 4);
    // The top byte is masked off because a 24-bit source has no value for it. Reading row 1 rather
    // than row 0 also tests the row stride.
    EXPECT_EQ(v & 0x00FFFFFFu, Rgb(Pattern(x, 1)));
  }
  EXPECT_EQ(H().GetBooks().liveObjects, 2u);  // the picture and its copy
  b.Row(0)[0] ^= 0xFF;                        // lands in the copy
  xkv::ReleaseSourcePixels(b);
  EXPECT_EQ(H().GetBooks().liveObjects, 1u);
  EXPECT_EQ(H().Pixel(p.get(), 0, 0), Rgb(Pattern(0, 0)));
}

// LockPixels32 and LockPixels24 each refuse the other's depth instead of converting, so a caller
// can try one and then the other on the same buffer.
TEST_F(PixelBufferTest, InPlaceLocksTestTheDepth) {
  Obj p24 = Picture(3, 3, Pattern, 24);
  Obj p32 = Picture(3, 3, Pattern, 32);
  xkv::PixelBuffer b;
  EXPECT_FALSE(xkv::LockPixels32(b, p24.get()));
  EXPECT_EQ(b.picture, 0u);
  ASSERT_TRUE(xkv::LockPixels24(b, p24.get()));
  EXPECT_EQ(b.bytesPerPixel, 3);
  // 3 pixels of 3 bytes make 9, padded to 12.
  EXPECT_EQ(b.rowBytes, 12);
  xkv::ReleaseSourcePixels(b);
  EXPECT_FALSE(xkv::LockPixels24(b, p32.get()));
  ASSERT_TRUE(xkv::LockPixelsAnyDepth(b, p24.get()));
  // 4 bytes per pixel are reported for a 24-bit picture too, where LockPixels24 reports 3.
  EXPECT_EQ(b.bytesPerPixel, 4);
  xkv::ReleaseSourcePixels(b);
  // The depth here is 32, so the refusals below come from the picture's form and not from its
  // depth.
  Obj odd = Picture(3, 3, Pattern, 32, PictureForm::OtherKind);
  EXPECT_FALSE(xkv::LockPixels32(b, odd.get()));
  EXPECT_FALSE(xkv::LockPixelsAnyDepth(b, odd.get()));
}

TEST_F(PixelBufferTest, FailuresHoldNothingAndMakeNoNeedlessCalls) {
  xkv::PixelBuffer b;
  H().Record(true);
  EXPECT_FALSE(xkv::LockSourcePixels(b, 0));
  EXPECT_FALSE(xkv::CreateDestinationPixels(b, 0, 5));
  EXPECT_FALSE(xkv::CreateDestinationPixels(b, 5, -1));
  xkv::ReleaseSourcePixels(b);
  // A nil picture, a zero width and a negative height are turned down before any host service is
  // called, and releasing an empty buffer is silent as well.
  EXPECT_TRUE(H().Calls().empty());

  Obj p = Picture(4, 4, Pattern, 24);
  // Each step of the conversion failing in turn.
  for (const char* service : {"REALGetPropValueInt", "newPicture"}) {
    H().FailCall(service, 1);
    EXPECT_FALSE(xkv::LockSourcePixels(b, p.get())) << service;
    EXPECT_EQ(b.picture, 0u);
    // The one live object is p itself: a conversion that stops halfway leaves no copy behind.
    EXPECT_EQ(H().GetBooks().liveObjects, 1u) << service;
    EXPECT_EQ(H().GetBooks().descriptionLocks, 0u) << service;
  }
  // No graphics or no DrawPicture: the copy comes back undrawn, as created.
  H().SetNewPictureFill(0x00112233);
  for (const char* service : {"pluginPictureGraphicsGetter", "REALLoadObjectMethod"}) {
    H().FailCall(service, 1);
    ASSERT_TRUE(xkv::LockSourcePixels(b, p.get())) << service;
    std::uint32_t v;
    std::memcpy(&v, b.Row(0), 4);
    // The fill colour is still there, which shows that nothing was drawn. The lock succeeds all
    // the same, so success does not prove that the copy holds the picture.
    EXPECT_EQ(v, 0x00112233u) << service;
    xkv::ReleaseSourcePixels(b);
  }
  // The destination: its lock or its description failing.
  H().FailCall("REALLockPictureDescription", 1);
  EXPECT_FALSE(xkv::CreateDestinationPixels(b, 3, 3));
  // Only p is left, so the new destination picture was freed when it could not be described.
  EXPECT_EQ(H().GetBooks().liveObjects, 1u);
}

TEST_F(PixelBufferTest, DestinationIsFinishedOnce) {
  xkv::PixelBuffer d;
  ASSERT_TRUE(xkv::CreateDestinationPixels(d, 6, 2));
  EXPECT_TRUE(d.descriptionLocked);
  // A destination is held by its description lock alone; lockedPicture is set for a source locked
  // in place.
  EXPECT_EQ(d.lockedPicture, 0u);
  EXPECT_EQ(d.rowBytes, 24);
  Obj result(&H(), xkv::FinishDestination(d));
  EXPECT_TRUE(result);
  EXPECT_EQ(H().GetBooks().descriptionLocks, 0u);
  H().Record(true);
  // The first call gave the picture away, so a second one must answer 0 rather than hand out the
  // same reference again.
  EXPECT_EQ(xkv::FinishDestination(d), 0u);
  EXPECT_TRUE(H().Calls().empty());
}

TEST_F(PixelBufferTest, ConversionDrawsThePictureUnscaled) {
  Obj p = Picture(3, 2, Pattern, 24);
  H().Record(true);
  Obj c(&H(), xkv::ConvertTo32Bit(p.get()));
  ASSERT_TRUE(c);
  const std::vector<std::string> want = {"REALGetPropValueInt",  "REALGetPropValueInt",
                                         "newPicture",           "pluginPictureGraphicsGetter",
                                         "REALLoadObjectMethod", "DrawPicture",
                                         "REALUnlockObject"};
  EXPECT_EQ(H().CallNames(), want);
  const ServiceCall& draw = H().Calls()[5];
  // The first two arguments are skipped. The other eight are two rectangles, both 3 by 2 at the
  // origin, and equal sizes mean no scaling.
  EXPECT_EQ(std::vector<std::uint64_t>(draw.args.begin() + 2, draw.args.end()),
            (std::vector<std::uint64_t>{0, 0, 3, 2, 0, 0, 3, 2}));
  EXPECT_EQ(H().Info(c.get()).depth, 32);
  EXPECT_EQ(xkv::ConvertTo32Bit(0), 0u);
}

}  // namespace
}  // namespace xkvtest
