// QuickTime picture data all the way to a host picture: the layer's bitmap
// through the host's REALBuildPictureFromDIB.
#include "bridges/quicktime.h"
#include "testsupport/alloc_hook.h"
#include "testsupport/case_names.h"
#include "testsupport/pict_fixtures.h"
#include "testsupport/quicktime_fixture.h"

namespace xkvtest {
namespace {

class RealPicturesThroughTheHost : public HostTest,
                                   public ::testing::WithParamInterface<Fixture> {};

TEST_P(RealPicturesThroughTheHost, BecomePicturesPixelForPixel) {
  const Fixture& f = GetParam();
  const std::vector<std::uint8_t> data = ReadFixture(f.file);
  ASSERT_FALSE(data.empty()) << "missing fixture " << f.file;
  Obj s = H().NewString(std::string(data.begin(), data.end()));
  Obj p = H().PictureResult(
      H().CallGlobal(kFromData, {Value::Object(s.get(), xkvhost::ParamType::String)}));
  ASSERT_TRUE(p) << f.file;
  const PictureInfo info = H().Info(p.get());
  ASSERT_EQ(info.width, f.width);
  ASSERT_EQ(info.height, f.height);
  for (int y = 0; y < f.height; ++y)
    for (int x = 0; x < f.width; ++x)
      ASSERT_EQ(H().Pixel(p.get(), x, y) & 0x00FFFFFFu, f.pixel(x, y))
          << f.file << " at " << x << "," << y;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RealPicturesThroughTheHost, ::testing::ValuesIn(kFixtures),
                         NamedBy(FixtureTestName));

using QuickTimeHostTest = QuickTimeTest;

TEST_F(QuickTimeHostTest, PictureDataCopiesSavesConvertsBuildsDisposesRestores) {
  const std::vector<std::uint8_t> data = SmallPicture();
  Obj s = H().NewString(std::string(data.begin(), data.end()));
  H().ClearCalls();
  Obj p(&H(), BuildPictureWithPicHandleDataXKV(s.get()));
  ASSERT_TRUE(p);
  const std::vector<std::string> want = {"0x0015005D", "0x001C0006",
                                         "0x0017000F", "REALBuildPictureFromDIB",
                                         "0x001E0060", "0x001C0007"};
  ASSERT_EQ(Sequence(), want);
  // The bitmap goes to the host as it came, with true.
  const qt::Call& convert = ops[2].second;
  EXPECT_NE(convert.result, 0);
  EXPECT_EQ(H().Calls()[0].args[0], static_cast<std::uint64_t>(convert.result));
  EXPECT_EQ(H().Calls()[0].args[1], 1u);
  EXPECT_EQ(ops[3].second.args[0], convert.args[0]) << "the converted handle is disposed of";
  EXPECT_EQ(qt::CurrentDrawingState().port, qt::kScreenPort);
  EXPECT_EQ(qt::LiveObjects(), 0u);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      EXPECT_EQ(H().Pixel(p.get(), x, y), static_cast<std::uint32_t>(0x102030 * (x + 1) + y));
}

// A picture whose frame needs more memory than there is: the failed
// allocation inside the conversion gives nil through the host like any other
// failure, nothing is thrown into the host, QuickTime's drawing state is
// restored and everything is given back.
TEST_F(QuickTimeHostTest, AllocationFailureGivesNil) {
  if (!AllocationHookAvailable()) GTEST_SKIP() << "the Windows DLL has its own allocator";
  pict::Raster dot;
  dot.width = dot.height = 1;
  dot.pixelSize = 32;
  dot.packType = 1;
  dot.pixel = [](int, int) { return 0x123456u; };
  const pict::Rect one{0, 0, 1, 1}, frame{0, 0, 2048, 2048};
  pict::Writer w(frame);
  const std::vector<std::uint8_t> data = w.Bits(dot, one, one, frame).End();
  Obj s = H().NewString(std::string(data.begin(), data.end()));
  const std::vector<Value> args = {Value::Object(s.get(), xkvhost::ParamType::String)};
  {
    Obj whole = H().PictureResult(H().CallGlobal(kFromData, args));
    ASSERT_TRUE(whole) << "the picture itself is sound";
  }
  CallResult r;
  {
    AllocationFailures fail(std::size_t{8} << 20);  // the frame's 16 MiB of pixels
    EXPECT_NO_THROW(r = H().CallGlobal(kFromData, args));
  }
  EXPECT_EQ(r.value.ref, 0u);
  EXPECT_FALSE(r.raised);
  EXPECT_EQ(qt::CurrentDrawingState().port, qt::kScreenPort);
  EXPECT_EQ(qt::LiveObjects(), 0u);
}

}  // namespace
}  // namespace xkvtest
