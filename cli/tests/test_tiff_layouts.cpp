// TIFF layouts read pixel for pixel as ImageMagick reads them: tiles,
// planes, both kinds of alpha, CMYK, JPEG in YCbCr, 1 to 16 bits and the
// first of several pages. ImageMagick's reading is taken at 16 bits and
// rounded as the tool rounds, since its own reduction to 8 bits truncates.
// Palette maps and damaged tiles are checked against values of their own.
#include <tiffio.h>

#include <algorithm>

#include "cli/tests/tool.h"

namespace xkvclitest {
namespace {

struct Layout {
  const char* file;
  int tolerance = 0;
  // Given to convert before -auto-orient where it has turned the rows itself.
  const char* orient = nullptr;
};

class TiffLayouts : public CliTest, public ::testing::WithParamInterface<Layout> {};

TEST_P(TiffLayouts, AsImageMagickReadsThem) {
  const Layout& c = GetParam();
  const std::string file = PictureFixture(c.file);
  const ToolResult r = Tool({"run", file, "-o", "out.png", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  if (!HaveImageMagick()) GTEST_SKIP() << "ImageMagick's convert is not on the PATH";
  std::optional<Image> want = ImageMagickRgba(file, {.orient = c.orient});
  ASSERT_TRUE(want) << "convert failed on " << c.file;
  Image got = Read("out.png");
  if (!got.hasAlpha)
    for (std::uint32_t& p : got.pixels) p |= 0xFF000000u;
  // The colour under a fully transparent pixel is nobody's.
  if (want->pixels.size() == got.pixels.size())
    for (std::size_t i = 0; i < got.pixels.size(); ++i)
      if (want->pixels[i] >> 24 == 0 && got.pixels[i] >> 24 == 0) want->pixels[i] = got.pixels[i];
  EXPECT_TRUE(SameImage(*want, got, 0xFFFFFFFFu, c.tolerance)) << c.file;
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, TiffLayouts,
    ::testing::Values(Layout{"tiled.tif"}, Layout{"tiled-rgba.tif"}, Layout{"planes.tif"},
                      // Where colour x 255 / alpha is an exact half, ImageMagick's
                      // floating-point division lands on either side of it.
                      Layout{"assoc.tif", 1}, Layout{"assoc-planes.tif", 1}, Layout{"cmyk.tif"},
                      Layout{"cmyk16.tif"}, Layout{"ycbcr-jpeg.tif", 1},
                      // ImageMagick reads this layout through libtiff's RGBA
                      // interface asking for the top row first, which turns
                      // orientations 2 to 4 already; -auto-orient would turn
                      // it back.
                      Layout{"orient3-ycbcr.tif", 1, "TopLeft"}, Layout{"grey1.tif"},
                      Layout{"grey2.tif"}, Layout{"grey4.tif"}, Layout{"rgb4.tif"},
                      Layout{"rgb12.tif"}, Layout{"gradient16.tif"}, Layout{"multipage.tif"}),
    NamedBy([](const Layout& c) { return c.file; }));

// On libtiff's RGBA path the rows come as stored, the orientation applied
// once by the tool: kept as stored, the turned file is the upright one.
TEST_F(CliTest, TiffOrientationThroughTheRgbaInterfaceAppliedOnce) {
  ASSERT_EQ(Tool({"run", PictureFixture("ycbcr-jpeg.tif"), "-o", "upright.png"}).status, 0);
  ASSERT_EQ(
      Tool({"run", PictureFixture("orient3-ycbcr.tif"), "-o", "stored.png", "--no-autorotate"})
          .status,
      0);
  ASSERT_EQ(Tool({"run", PictureFixture("orient3-ycbcr.tif"), "-o", "turned.png"}).status, 0);
  const Image upright = Read("upright.png"), turned = Read("turned.png");
  EXPECT_TRUE(SameImage(upright, Read("stored.png")));
  Image half = upright;  // turned half a turn
  std::reverse(half.pixels.begin(), half.pixels.end());
  EXPECT_TRUE(SameImage(half, turned));
}

// A palette TIFF of 2 x 1 pixels with the given colour map.
std::string PaletteTiff(const std::vector<std::uint16_t>& red) {
  const std::string path = testing::TempDir() + "palette-map.tif";
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (!t) return "";
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 2u);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, 1u);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
  std::vector<std::uint16_t> green{0, 0}, blue{0, 0};
  TIFFSetField(t, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
  std::uint8_t row = 0x40;  // index 0, then 1
  TIFFWriteScanline(t, &row, 0, 0);
  TIFFClose(t);
  const std::string bytes = ReadBytes(path);
  std::remove(path.c_str());
  return bytes;
}

// Colour maps hold 16-bit values, rounded to 8 like every 16-bit sample;
// maps of 8-bit values, from writers that never scaled them, are taken as
// they are.
TEST_F(CliTest, TiffColourMapsRounded) {
  struct Case {
    std::vector<std::uint16_t> map;
    std::uint32_t red0, red1;
  };
  for (const Case& c : {Case{{0xFF00, 0x00FF}, 254, 1}, Case{{200, 17}, 200, 17}}) {
    Write("palette.tif", PaletteTiff(c.map));
    ASSERT_EQ(Tool({"run", "palette.tif", "-o", "out.png"}).status, 0);
    const Image out = Read("out.png");
    ASSERT_EQ(out.pixels.size(), 2u);
    EXPECT_EQ(out.pixels[0] >> 16 & 0xFF, c.red0) << c.map[0];
    EXPECT_EQ(out.pixels[1] >> 16 & 0xFF, c.red1) << c.map[1];
  }
}

// Tiles of 60000 x 60000 pixels on a picture of 37 x 21: one clear line,
// not gigabytes of tile buffer.
TEST_F(CliTest, TiffTilesFarLargerThanThePictureRefused) {
  std::string tif = ReadBytes(PictureFixture("tiled.tif"));
  int patched = 0;
  for (const std::uint16_t tag : {322, 323}) {  // tile width, tile length
    for (std::size_t i = 8; i + 12 <= tif.size(); i += 2) {
      if (std::uint8_t(tif[i]) != (tag & 0xFF) || std::uint8_t(tif[i + 1]) != tag >> 8) continue;
      const int type = std::uint8_t(tif[i + 2]);
      if ((type != 3 && type != 4) || tif[i + 4] != 1) continue;
      tif[i + 8] = char(0x60), tif[i + 9] = char(0xEA);  // 60000
      if (type == 4) tif[i + 10] = tif[i + 11] = 0;
      ++patched;
      break;
    }
  }
  ASSERT_EQ(patched, 2);
  Write("huge-tiles.tif", tif);
  const ToolResult r = Tool({"run", "huge-tiles.tif", "-o", "out.png"});
  EXPECT_NE(r.status, 0);
  const std::vector<std::string> lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_NE(lines[0].find("huge-tiles.tif: damaged or truncated TIFF (tiles far larger than the "
                          "picture)"),
            std::string::npos)
      << lines[0];
  EXPECT_FALSE(fs::exists(dir / "out.png"));
}

}  // namespace
}  // namespace xkvclitest
