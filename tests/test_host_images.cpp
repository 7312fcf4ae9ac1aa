// Images into host pictures and back: the pixels each depth keeps, read
// through Host::Pixel, and what a picture gives back as an image; what a new
// picture holds before anything writes it.
#include <cstring>
#include <vector>

#include "platform/win32/win32.h"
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

// A row as the host lays it out: each pixel v (32-bit: the word; 24-bit:
// blue, green, red; 8-bit: the index), then 0 in the bytes that pad it.
std::vector<std::uint8_t> RowOf(std::uint32_t v, int width, int depth, std::size_t rowBytes) {
  std::vector<std::uint8_t> row(rowBytes, 0);
  const int bytes = depth / 8;
  for (int x = 0; x < width; ++x)
    for (int k = 0; k < bytes; ++k) row[std::size_t(x) * bytes + k] = (v >> (8 * k)) & 0xFF;
  return row;
}

// The first row of the picture whose bytes differ from want; -1 when none.
int FirstRowUnlike(Host& h, Ref picture, const std::vector<std::uint8_t>& want) {
  const PictureInfo info = h.Info(picture);
  const std::uint8_t* bits = h.Bits(picture);
  for (int y = 0; y < info.height; ++y)
    if (std::memcmp(bits + std::size_t(y) * info.rowBytes, want.data(), want.size()) != 0) return y;
  return -1;
}

struct NewPictureCase {
  int width, height, depth;
  std::uint32_t fill;
  bool reused;            // large enough for the native layer to keep its block when it goes
  bool streamed = false;  // filled past the caches
};

class NewPictureTest : public HostTest, public ::testing::WithParamInterface<NewPictureCase> {
 protected:
  HostOptions Options() override {
    HostOptions o;
    if (GetParam().streamed) o.streamingFillBytes = 1 << 20;
    return o;
  }
};

// newPicture as the plugin calls it, twice in a row: the second picture gets
// the memory of the first, which was scribbled over, and still reads the
// host's fill, rows padded with 0.
TEST_P(NewPictureTest, ReadsTheFillWhereAnotherPictureWas) {
  const NewPictureCase c = GetParam();
  auto newPicture = reinterpret_cast<Ref (*)(std::int32_t, std::int32_t, std::int32_t)>(
      Host::Resolver()("newPicture"));
  ASSERT_NE(newPicture, nullptr);
  H().SetNewPictureFill(c.fill);
  [[maybe_unused]] const std::uint8_t* before = nullptr;
  for (int round = 0; round < 2; ++round) {
    Obj p(&H(), newPicture(c.width, c.height, c.depth));
    ASSERT_TRUE(p);
    const PictureInfo info = H().Info(p.get());
    ASSERT_EQ(info.depth, c.depth);
    std::uint8_t* bits = H().Bits(p.get());
#if !defined(_WIN32)
    if (round == 1 && c.reused) {
      EXPECT_EQ(bits, before) << "the block that went is reused";
    }
#endif
    EXPECT_EQ(FirstRowUnlike(H(), p.get(), RowOf(c.fill, c.width, c.depth, info.rowBytes)), -1)
        << "round " << round;
    EXPECT_EQ(H().Pixel(p.get(), c.width - 1, c.height - 1), c.depth == 32   ? c.fill
                                                             : c.depth == 24 ? c.fill & 0x00FFFFFFu
                                                                             : c.fill & 0xFFu);
    std::memset(bits, 0x5A, std::size_t(info.rowBytes) * info.height);
    before = bits;
  }
}

constexpr std::uint32_t kWhite = 0x00FFFFFF;

INSTANTIATE_TEST_SUITE_P(SizesDepthsFills, NewPictureTest,
                         ::testing::Values(NewPictureCase{5, 3, 32, kWhite, false},
                                           NewPictureCase{5, 3, 24, kWhite, false},
                                           NewPictureCase{5, 3, 8, kWhite, false},
                                           NewPictureCase{512, 512, 32, kWhite, true},
                                           NewPictureCase{603, 580, 24, kWhite, true},
                                           NewPictureCase{1023, 1025, 8, kWhite, true},
                                           NewPictureCase{512, 512, 32, 0, true},
                                           NewPictureCase{603, 580, 24, 0, true},
                                           NewPictureCase{603, 580, 24, 0x00112233, true},
                                           // An odd number of words, filled past the caches.
                                           NewPictureCase{1025, 1023, 32, 0x00112233, true, true},
                                           NewPictureCase{1025, 1023, 32, kWhite, true, true}));

// A picture made from an image, whose pixels are all written from it, and a
// bare section, which reads 0 as a Windows one does, where a scribbled-over
// picture was.
TEST_F(HostTest, ImagesAndSectionsLeaveNothingOfTheMemoryBefore) {
  for (int depth : {24, 8}) {
    const int w = 1023, h = depth == 24 ? 400 : 1100;  // over 1 MB, rows padded
    Image image;
    image.width = w;
    image.height = h;
    image.pixels.assign(std::size_t(w) * h, 0x00C0FFEEu);
    for (int round = 0; round < 2; ++round) {
      Obj p = H().NewPicture(image, depth);
      ASSERT_TRUE(p);
      const PictureInfo info = H().Info(p.get());
      EXPECT_EQ(FirstRowUnlike(H(), p.get(), RowOf(0x00C0FFEEu, w, depth, info.rowBytes)), -1)
          << depth << " round " << round;
      std::memset(H().Bits(p.get()), 0x5A, std::size_t(info.rowBytes) * info.height);
    }
  }

  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = 512;
  info.bmiHeader.biHeight = -512;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  {
    Obj p = H().NewPicture(512, 512, 32);
    std::memset(H().Bits(p.get()), 0x5A, 512 * 512 * 4);
  }
  void* bits = nullptr;
  HBITMAP section = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(section, nullptr);
  const std::vector<std::uint8_t> zeros(512 * 512 * 4, 0);
  EXPECT_EQ(std::memcmp(bits, zeros.data(), zeros.size()), 0);
  DeleteObject(section);
}

#if defined(__SANITIZE_ADDRESS__)
#define XKV_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define XKV_TEST_ASAN 1
#endif
#endif

#if defined(XKV_TEST_ASAN)
// The native layer keeps the blocks of pictures that went for the next ones:
// reading a block while it waits there is still caught.
TEST_F(HostTest, PixelsOfAPictureThatWentCannotBeRead) {
  volatile std::uint8_t* bits = nullptr;
  {
    Obj p = H().NewPicture(512, 512);
    bits = H().Bits(p.get());
  }
  EXPECT_DEATH((void)bits[1000], "AddressSanitizer");
}
#endif

}  // namespace
}  // namespace xkvtest
