// Images into host pictures and back: the pixels each depth keeps, read
// through Host::Pixel, and what a picture gives back as an image.
#include "testsupport/host_fixture.h"

namespace xkvtest {
namespace {

using xkv::dib::Image;

// 5 x 3: odd width, so 24- and 8-bit rows are padded.
Image Chart(bool hasAlpha) {
  Image image;
  image.width = 5;
  image.height = 3;
  image.hasAlpha = hasAlpha;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) image.pixels.push_back(PatternAt(x, y));
  return image;
}

struct ImageCase {
  int depth;
  bool hasAlpha;
  std::uint32_t stored;  // the part of an image pixel that Host::Pixel answers
  bool readAlpha;        // ReadImage's hasAlpha
};

class HostImageTest : public HostTest, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(HostImageTest, PixelsSurviveTheRoundTrip) {
  const ImageCase c = GetParam();
  const Image in = Chart(c.hasAlpha);
  Obj p = H().NewPicture(in, c.depth);
  ASSERT_TRUE(p);
  const PictureInfo info = H().Info(p.get());
  EXPECT_EQ(info.depth, c.depth);
  EXPECT_EQ(info.width, in.width);
  EXPECT_EQ(info.height, in.height);

  const Image out = H().ReadImage(p.get());
  ASSERT_EQ(out.width, in.width);
  ASSERT_EQ(out.height, in.height);
  ASSERT_EQ(out.pixels.size(), in.pixels.size());
  EXPECT_EQ(out.hasAlpha, c.readAlpha);
  for (int y = 0; y < in.height; ++y) {
    for (int x = 0; x < in.width; ++x) {
      const std::uint32_t stored = in.At(x, y) & c.stored;
      ASSERT_EQ(H().Pixel(p.get(), x, y), stored) << x << "," << y;
      // 8-bit pictures read through their grey palette.
      ASSERT_EQ(out.At(x, y), c.depth == 8 ? stored * 0x010101u : stored) << x << "," << y;
    }
  }

  // What a picture gives back makes the same picture again.
  Obj again = H().NewPicture(out, c.depth);
  ASSERT_TRUE(again);
  for (int y = 0; y < in.height; ++y)
    for (int x = 0; x < in.width; ++x)
      ASSERT_EQ(H().Pixel(again.get(), x, y), H().Pixel(p.get(), x, y)) << x << "," << y;
}

INSTANTIATE_TEST_SUITE_P(Depths, HostImageTest,
                         ::testing::Values(ImageCase{32, true, 0xFFFFFFFFu, true},
                                           ImageCase{32, false, 0x00FFFFFFu, true},
                                           ImageCase{24, true, 0x00FFFFFFu, false},
                                           ImageCase{24, false, 0x00FFFFFFu, false},
                                           ImageCase{8, true, 0x000000FFu, false},
                                           ImageCase{8, false, 0x000000FFu, false}));

TEST_F(HostTest, ImagesTheHostCannotMakeGiveNoPicture) {
  Image empty;
  EXPECT_FALSE(H().NewPicture(empty));
  Image short_ = Chart(true);
  short_.pixels.pop_back();
  EXPECT_FALSE(H().NewPicture(short_));
  EXPECT_FALSE(H().NewPicture(Chart(true), 16));
  EXPECT_TRUE(H().ReadImage(0).pixels.empty());
}

}  // namespace
}  // namespace xkvtest
