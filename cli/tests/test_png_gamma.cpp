// What the PNG reader makes of 16-bit samples and of gamma: samples without
// a gAMA chunk (or with an sRGB or iCCP chunk) are sRGB as stored, 16 bits
// rounded to the nearest 8-bit level; a gAMA chunk of linear light is
// encoded with the sRGB curve, as ImageMagick reads such files.
#include <png.h>

#include <csetjmp>
#include <cstdio>

#include "cli/tests/tool.h"

namespace xkvclitest {
namespace {

Image DecodeBytes(const std::string& bytes, const std::string& name,
                  xkvcli::PictureMeta* meta = nullptr) {
  Image image = xkvcli::Decode(xkvcli::Format::Png, bytes, name, 1u << 30, meta);
  // Opaque where the file has no alpha, as ImageMagick gives it.
  if (!image.hasAlpha)
    for (std::uint32_t& p : image.pixels) p |= 0xFF000000u;
  return image;
}

Image DecodeFixture(const std::string& name, xkvcli::PictureMeta* meta = nullptr) {
  return DecodeBytes(ReadBytes(PictureFixture(name)), name, meta);
}

// A 16-bit PNG of `channels` samples a pixel (1 grey, 2 grey and alpha, 3
// RGB, 4 RGBA), with a gAMA chunk when gamma is not 0 and an iCCP chunk
// when icc is not empty.
std::string Png16(int width, int height, int channels, const std::vector<std::uint16_t>& samples,
                  double gamma = 0, bool interlaced = false, const std::string& icc = "") {
  static const int kColour[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                PNG_COLOR_TYPE_RGB_ALPHA};
  std::vector<png_byte> bytes;
  for (std::uint16_t v : samples) bytes.push_back(png_byte(v >> 8)), bytes.push_back(png_byte(v));
  std::vector<png_bytep> rows;
  for (int y = 0; y < height; ++y)
    rows.push_back(bytes.data() + std::size_t(y) * width * channels * 2);
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "libpng could not write the test picture";
    return {};
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), n);
      },
      nullptr);
  png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 16, kColour[channels - 1],
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (gamma != 0) png_set_gAMA(png, info, gamma);
  if (!icc.empty())
    png_set_iCCP(png, info, "test", PNG_COMPRESSION_TYPE_BASE,
                 reinterpret_cast<png_const_bytep>(icc.data()), png_uint_32(icc.size()));
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

TEST(Png16Bit, EverySampleRoundsToTheNearestLevel) {
  // Grey v and alpha 65535 - v for every 16-bit v: neither is taken as
  // linear light nor truncated, and the colour under alpha is not touched.
  std::vector<std::uint16_t> samples;
  for (std::uint32_t v = 0; v < 65536; ++v)
    samples.push_back(std::uint16_t(v)), samples.push_back(std::uint16_t(65535 - v));
  const Image image = DecodeBytes(Png16(256, 256, 2, samples), "ramp.png");
  ASSERT_EQ(image.width, 256);
  ASSERT_TRUE(image.hasAlpha);
  for (std::uint32_t v = 0; v < 65536; ++v) {
    const std::uint32_t g = Nearest8(v);
    ASSERT_EQ(image.pixels[v], Nearest8(65535 - v) << 24 | g << 16 | g << 8 | g) << "sample " << v;
  }
}

// Single pixels whose 8-bit result is known without any other reader.
struct PixelCase {
  std::string name;
  int channels;
  std::vector<std::uint16_t> samples;
  double gamma;
  std::uint32_t expected;  // 0xAARRGGBB
  bool icc = false;        // with the fixtures' profile
};
void PrintTo(const PixelCase& c, std::ostream* os) { *os << c.name; }

class Png16Pixel : public ::testing::TestWithParam<PixelCase> {};

TEST_P(Png16Pixel, Reads) {
  const PixelCase& c = GetParam();
  const std::string icc = c.icc ? ReadBytes(PictureFixture("test.icc")) : "";
  xkvcli::PictureMeta meta;
  const Image image =
      DecodeBytes(Png16(1, 1, c.channels, c.samples, c.gamma, false, icc), c.name, &meta);
  ASSERT_EQ(image.pixels.size(), 1u);
  EXPECT_EQ(image.pixels[0], c.expected) << std::hex << image.pixels[0];
  EXPECT_EQ(meta.icc, icc);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Png16Pixel,
    ::testing::Values(
        // Half-way blue, as stored: 32768 / 257 = 127.5 rounds up.
        PixelCase{"rgb_half_blue", 3, {0, 0, 32768}, 0, 0xFF000080u},
        PixelCase{"rgba_unpremultiplied", 4, {65535, 32768, 0, 16384}, 0, 0x40FF8000u},
        PixelCase{"transparent_colour_kept", 4, {0, 65535, 4369, 0}, 0, 0x0000FF11u},
        // Linear light 0.18 is sRGB 117.7 (a 2.2 power would give 117), and
        // 0.00305 lies on the curve's straight foot: 10 (the power gives 18).
        PixelCase{"linear_mid_grey", 1, {11796}, 1.0, 0xFF767676u},
        PixelCase{"linear_dark", 3, {200, 0, 65535}, 1.0, 0xFF0A00FFu},
        PixelCase{"linear_alpha_as_stored", 2, {11796, 32768}, 1.0, 0x80767676u},
        // A profile says what the samples are, whatever the gAMA chunk says.
        PixelCase{"profile_over_gamma", 3, {0, 0, 32768}, 1.0, 0xFF000080u, true}),
    ByName());

TEST(Png16Bit, InterlacedLinearPassesLandWhereTheyBelong) {
  // 13 x 11: every pass of Adam7 is cut at the right and bottom edges.
  const int w = 13, h = 11;
  std::vector<std::uint16_t> samples;
  for (int i = 0; i < w * h * 4; ++i) samples.push_back(std::uint16_t(i * 2654435761u >> 16));
  const Image plain = DecodeBytes(Png16(w, h, 4, samples, 1.0), "plain.png");
  const Image interlaced = DecodeBytes(Png16(w, h, 4, samples, 1.0, true), "adam7.png");
  EXPECT_TRUE(SameImage(plain, interlaced, 0xFFFFFFFFu));
  // And the plain one is the sRGB encoding, not the stored samples.
  EXPECT_NE(plain.pixels[0] & 0xFFFFFF,
            Nearest8(samples[0]) << 16 | Nearest8(samples[1]) << 8 | Nearest8(samples[2]));
}

// -------------------------------------------------------- against ImageMagick
struct FixtureCase {
  std::string name;
  int tolerance;  // 1 where a gamma is converted, else exact
};
void PrintTo(const FixtureCase& c, std::ostream* os) { *os << c.name; }

class PngVsImageMagick : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(PngVsImageMagick, SamePixels) {
  const FixtureCase& c = GetParam();
  if (!HaveImageMagick()) GTEST_SKIP() << "ImageMagick's convert is not on the PATH";
  const Image actual = DecodeFixture(c.name);
  std::string err;
  const std::optional<Image> expected =
      ImageMagickRgba(PictureFixture(c.name),
                      {.autoOrient = false, .width = actual.width, .height = actual.height}, &err);
  ASSERT_TRUE(expected) << "convert could not read " << c.name << ": " << err;
  EXPECT_TRUE(SameImage(*expected, actual, 0xFFFFFFFFu, c.tolerance));
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, PngVsImageMagick,
    ::testing::Values(FixtureCase{"png16-grey.png", 0}, FixtureCase{"png16-grey-alpha.png", 0},
                      FixtureCase{"png16-rgb.png", 0}, FixtureCase{"png16-rgba.png", 0},
                      FixtureCase{"png16-rgb-icc.png", 0}, FixtureCase{"gamma045-8.png", 0},
                      FixtureCase{"gamma045-16.png", 0}, FixtureCase{"gamma1-srgb.png", 0},
                      FixtureCase{"gamma1-8.png", 1}, FixtureCase{"gamma1-16.png", 1},
                      FixtureCase{"gamma25-8.png", 1}, FixtureCase{"gamma25-16.png", 1},
                      FixtureCase{"gamma1-rgba16.png", 1}, FixtureCase{"gamma1-palette.png", 1}),
    ByName());

}  // namespace
}  // namespace xkvclitest
