// Pages of a TIFF and frames of a GIF or WebP animation, picked by
// "FILE[N]" wherever the tool reads a picture: each one pixel for pixel with
// what ImageMagick shows, the errors past the last, and names that end in
// "]" of their own.

#include "cli/tests/tool.h"

namespace xkvclitest {
namespace {

// Colours under fully transparent pixels are no part of the picture: two
// readers may leave anything there.
Image Visible(Image image) {
  for (std::uint32_t& p : image.pixels) {
    if (!image.hasAlpha) p |= 0xFF000000u;
    if (p >> 24 == 0) p = 0;
  }
  image.hasAlpha = true;
  return image;
}

class Pages : public CliTest {
 protected:
  static bool Reads(xkvcli::Format f) { return xkvcli::Find(f) && xkvcli::Find(f)->read; }
};

struct PageCase {
  std::string file;  // a fixture
  int page;
  xkvcli::Format format;
  std::string name;
};
void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }

class EachPage : public Pages, public ::testing::WithParamInterface<PageCase> {};

// A TIFF's page as ImageMagick reads it, turned upright by its own
// orientation; a frame as `convert -coalesce` shows it: the frames before
// drawn under it, each disposed of as it says. The WebP animation holds the
// GIF's frames as shown, so those are its frames too (ImageMagick 6 draws
// the WebP rectangles that replace what is under them as if blended).
TEST_P(EachPage, AsImageMagickShowsIt) {
  const PageCase& c = GetParam();
  if (!Reads(c.format)) GTEST_SKIP() << "this build does not read " << c.file;
  const std::string page = "[" + std::to_string(c.page) + "]";
  const ToolResult r = Tool({"run", PictureFixture(c.file) + page, "-o", "out.png", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  if (!HaveImageMagick()) GTEST_SKIP() << "ImageMagick's convert is not on the PATH";
  std::string err;
  const std::optional<Image> want =
      c.format == xkvcli::Format::Tiff
          ? ImageMagickRgba(PictureFixture(c.file), {.picture = c.page}, &err)
          : ImageMagickRgba(PictureFixture("frames.gif"),
                            {.picture = c.page, .coalesce = true, .autoOrient = false}, &err);
  ASSERT_TRUE(want) << err;
  EXPECT_TRUE(SameImage(Visible(*want), Visible(Read("out.png")), 0xFFFFFFFFu));
}

std::vector<PageCase> PageCases() {
  std::vector<PageCase> cases;
  for (int page = 0; page < 3; ++page)
    cases.push_back({"pages.tif", page, xkvcli::Format::Tiff, "tif" + std::to_string(page)});
  for (int frame = 0; frame < 4; ++frame) {
    cases.push_back({"frames.gif", frame, xkvcli::Format::Gif, "gif" + std::to_string(frame)});
    cases.push_back({"frames.webp", frame, xkvcli::Format::Webp, "webp" + std::to_string(frame)});
  }
  return cases;
}
INSTANTIATE_TEST_SUITE_P(Fixtures, EachPage, ::testing::ValuesIn(PageCases()), ByName());

// Past the last page, a page of a file of one picture, and names that are
// no page of a file that is there: one error line, and no output.
TEST_F(Pages, PagesThatAreNotThereFailWithOneLine) {
  Write("one.png", ReadBytes(PictureFixture("base.png")));
  Write("pages.tif", ReadBytes(PictureFixture("pages.tif")));
  Write("frames.gif", ReadBytes(PictureFixture("frames.gif")));
  Write("frames.webp", ReadBytes(PictureFixture("frames.webp")));
  Write("still.webp", ReadBytes(PictureFixture("base.webp")));
  struct Case {
    std::string given, error;
    xkvcli::Format format = xkvcli::Format::Png;
  };
  const Case cases[] = {
      {"pages.tif[3]", "pages.tif: has only 3 pages", xkvcli::Format::Tiff},
      {"pages.tif[2147483647]", "pages.tif: has only 3 pages", xkvcli::Format::Tiff},
      {"frames.gif[4]", "frames.gif: has only 4 frames", xkvcli::Format::Gif},
      {"frames.webp[4]", "frames.webp: has only 4 frames", xkvcli::Format::Webp},
      {"still.webp[1]", "still.webp: has only 1 picture", xkvcli::Format::Webp},
      {"one.png[1]", "one.png: has only 1 picture"},
      {"-[1]", "standard input: has only 1 picture"},
      {"one.png[2147483648]", "cannot read one.png[2147483648]: No such file or directory"},
      {"one.png[-1]", "cannot read one.png[-1]: No such file or directory"},
      {"one.png[]", "cannot read one.png[]: No such file or directory"},
      {"one.png[1x]", "cannot read one.png[1x]: No such file or directory"},
      {"none.png[0]", "cannot read none.png[0]: No such file or directory"},
  };
  for (const Case& c : cases) {
    if (!Reads(c.format)) continue;
    const ToolResult r = Tool({"run", c.given, "-o", "out.png"}, Path("one.png"));
    EXPECT_NE(r.status, 0) << c.given;
    EXPECT_EQ(Lines(r.err), std::vector<std::string>{"xkvpic: " + c.error}) << c.given;
    EXPECT_FALSE(fs::exists(dir / "out.png")) << c.given;
  }
}

// A file whose own name ends in "[N]" is that file, even beside the file
// that the name would otherwise pick a page of.
TEST_F(Pages, NamesEndingInBracketsOpenAsGiven) {
  const Image base = Read(PictureFixture("base.png"));
  Write("shot[1]", ReadBytes(PictureFixture("base.png")));
  Write("pages.tif", ReadBytes(PictureFixture("pages.tif")));
  Write("pages.tif[2]", ReadBytes(PictureFixture("base.png")));
  for (const std::string name : {"shot[1]", "pages.tif[2]"}) {
    const ToolResult r = Tool({"run", name, "-o", "out.png"});
    ASSERT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_TRUE(SameImage(base, Read("out.png"))) << name;
  }
  // Without the file of that name, the page of the TIFF.
  ASSERT_EQ(Tool({"run", "pages.tif[1]", "-o", "page.png"}).status, 0);
  EXPECT_EQ(Read("page.png").width, 24);
}

// --mask, a picture argument and standard input take a page as the input
// does.
TEST_F(Pages, MaskPictureArgumentsAndStandardInputTakePages) {
  if (!Reads(xkvcli::Format::Tiff) || !Reads(xkvcli::Format::Gif))
    GTEST_SKIP() << "this build reads no TIFF or GIF files";
  const std::string tif = PictureFixture("pages.tif"), gif = PictureFixture("frames.gif");
  ASSERT_EQ(Tool({"run", tif + "[1]", "-o", "page1.png"}).status, 0);
  ASSERT_EQ(Tool({"run", gif + "[2]", "-o", "frame2.png"}).status, 0);
  const Image page1 = Read("page1.png"), frame0 = Read(PictureFixture("frames.gif")),
              frame2 = Read("frame2.png");
  ASSERT_EQ(page1.width, 24);

  ToolResult r = Tool({"run", PictureFixture("blocks.png"), "--mask", tif + "[1]", "-o", "out.png",
                       "--save-mask", "mask.png", "--plugin", FakePlugin()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(SameImage(page1, Read("mask.png")));

  r = Tool({"run", gif, "FakeOverlayXKV(" + gif + "[2])", "-o", "overlay.png", "--plugin",
            FakePlugin()});
  ASSERT_EQ(r.status, 0) << r.err;
  Image want = frame0;
  for (std::size_t i = 0; i < want.pixels.size(); ++i) {
    std::uint32_t p = 0;
    for (int shift = 0; shift < 24; shift += 8)
      p |= ((frame0.pixels[i] >> shift & 0xFF) + (frame2.pixels[i] >> shift & 0xFF)) / 2 << shift;
    want.pixels[i] = p;
  }
  EXPECT_TRUE(SameImage(want, Read("overlay.png")));

  r = Tool({"run", "-[1]", "-o", "stdin.png"}, tif);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(SameImage(page1, Read("stdin.png")));
}

// ---- GIF frames made byte by byte: a screen with four colours (black,
// 0x3366CC, red, white) and frames of the given indices.
std::string LE16(int v) { return {char(v & 0xFF), char(v >> 8 & 0xFF)}; }

// LZW data of 3-bit codes: a clear code before every index keeps the codes
// that wide; then the end code, in sub-blocks.
std::string Lzw(const std::vector<int>& indices) {
  std::string data;
  std::uint32_t bits = 0;
  int count = 0;
  auto put = [&](std::uint32_t code) {
    bits |= code << count;
    for (count += 3; count >= 8; count -= 8, bits >>= 8) data += char(bits & 0xFF);
  };
  for (int i : indices) put(4), put(std::uint32_t(i));
  put(5);
  if (count > 0) data += char(bits & 0xFF);
  std::string blocks;
  for (std::size_t at = 0; at < data.size(); at += 255)
    blocks += char(std::min<std::size_t>(255, data.size() - at)) + data.substr(at, 255);
  return "\x02" + blocks + '\0';
}

struct GifFrame {
  int left, top, width, height;
  std::vector<int> indices;
};
std::string Gif(int width, int height, const std::vector<GifFrame>& frames) {
  std::string g = "GIF89a" + LE16(width) + LE16(height) + "\x81" + std::string(2, '\0') +
                  std::string("\0\0\0\x33\x66\xCC\xFF\0\0\xFF\xFF\xFF", 12);
  for (const GifFrame& f : frames)
    g += "," + LE16(f.left) + LE16(f.top) + LE16(f.width) + LE16(f.height) + '\0' + Lzw(f.indices);
  return g + ";";
}

// Of a frame that reaches below the screen only the rows on it are decoded,
// and the rest of its data is passed over to the frame after it; a later
// frame of more pixels than the limit is refused as the first is.
TEST_F(Pages, LaterGifFramesPassOverWhatIsOffTheScreen) {
  if (!Reads(xkvcli::Format::Gif)) GTEST_SKIP() << "this build reads no GIF files";
  Write("tall.gif", Gif(2, 1, {{0, 0, 2, 3, {1, 2, 3, 3, 3, 3}}, {1, 0, 1, 1, {3}}}));
  Write("huge.gif", Gif(2, 1, {{0, 0, 2, 1, {1, 2}}, {0, 0, 65535, 65535, {3}}}));
  struct Case {
    std::string given;
    std::uint32_t left, right;
  };
  for (const Case& c :
       {Case{"tall.gif", 0x3366CC, 0xFF0000}, Case{"tall.gif[1]", 0x3366CC, 0xFFFFFF},
        Case{"huge.gif", 0x3366CC, 0xFF0000}}) {
    const ToolResult r = Tool({"run", c.given, "-o", "out.png"});
    ASSERT_EQ(r.status, 0) << c.given << ": " << r.err;
    const Image image = Read("out.png");
    ASSERT_EQ(image.width, 2);
    ASSERT_EQ(image.height, 1);
    EXPECT_EQ(image.At(0, 0) & 0xFFFFFFu, c.left) << c.given;
    EXPECT_EQ(image.At(1, 0) & 0xFFFFFFu, c.right) << c.given;
  }
  const ToolResult r = Tool({"run", "huge.gif[1]", "-o", "huge.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "xkvpic: huge.gif: 65535 x 65535 pixels is more than the limit of 100000000 (see "
            "--max-pixels)\n");
  EXPECT_FALSE(fs::exists(dir / "huge.png"));
}

}  // namespace
}  // namespace xkvclitest
