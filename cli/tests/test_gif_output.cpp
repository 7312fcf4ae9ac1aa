// GIF output: pictures of few colours written exactly, others within a small
// error through the quantiser, transparency all or nothing, the same bytes
// every time, and failures as one clear error.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <set>

#include "cli/formats/quantise.h"
#include "cli/platform/cli_error.h"
#include "cli/tests/tool.h"

namespace xkvclitest {
namespace {

// `colours` distinct colours spread over the cube, in a pattern that puts
// every colour next to others; with alpha, a pixel in seven is transparent
// (alpha 0 to 127 by turns) and the rest have alpha from 128 to 255.
Image FewColours(int width, int height, int colours, bool alpha) {
  return Filled(width, height, alpha, [&](int x, int y) {
    const int i = x + y * width;
    const std::uint32_t k = std::uint32_t((x * 7 + y * 13) % colours);
    std::uint32_t p = ((k + 1) * 2654435761u >> 8) & 0x00FFFFFFu;
    if (alpha) p |= std::uint32_t(i % 7 == 3 ? (i * 37) % 128 : 128 + (i * 53) % 128) << 24;
    return p;
  });
}

// Smooth shading with fine noise, as in a photograph: tens of thousands of colours.
Image PhotoLike(int width, int height) {
  std::mt19937 noise(7);
  return Filled(width, height, false, [&](int x, int y) {
    auto channel = [&](double v) {
      const int n = int(noise() % 13) - 6;
      return std::uint32_t(std::clamp(int(v) + n, 0, 255));
    };
    const double u = double(x) / width, v = double(y) / height;
    return channel(128 + 120 * std::sin(6 * u + 2 * v)) << 16 | channel(40 + 200 * u * v) << 8 |
           channel(128 + 100 * std::cos(9 * v - 3 * u * u));
  });
}

std::set<std::uint32_t> Colours(const Image& image, std::uint32_t mask = 0x00FFFFFFu) {
  std::set<std::uint32_t> s;
  for (std::uint32_t p : image.pixels) s.insert(p & mask);
  return s;
}

// What a GIF output should read back as: alpha under 128 transparent (its
// colour left aside), the rest opaque.
Image AsGifHoldsIt(const Image& in) {
  Image out = in;
  for (std::uint32_t& p : out.pixels)
    p = !in.hasAlpha ? p | 0xFF000000u : (p >> 24) < 128 ? 0 : p | 0xFF000000u;
  out.hasAlpha = true;
  return out;
}

// The picture with alpha as its top byte, 255 where it has none, and the
// colour of transparent pixels cleared, to compare with AsGifHoldsIt.
Image Comparable(Image image) {
  for (std::uint32_t& p : image.pixels) {
    if (!image.hasAlpha) p |= 0xFF000000u;
    if ((p >> 24) == 0) p = 0;
  }
  image.hasAlpha = true;
  return image;
}

#ifdef XKV_WITH_GIF

class GifOutput : public CliTest {
 protected:
  ToolResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), "run");
    return Tool(args);
  }
  // The GIF as ImageMagick decodes it.
  Image ImageMagickRead(const std::string& name) {
    std::string err;
    const std::optional<Image> image = ImageMagickRgba(Path(name), {.autoOrient = false}, &err);
    EXPECT_TRUE(image) << err;
    return image.value_or(Image{});
  }
};

// Up to 256 colours (255 beside a transparent one) are written exactly, as
// the tool and ImageMagick read them back.
TEST_F(GifOutput, FewColoursRoundTripExactly) {
  struct Case {
    const char* name;
    int width, height, colours;
    bool alpha;
  };
  const Case cases[] = {
      {"one colour", 5, 3, 1, false},
      {"two colours, one pixel wide", 1, 9, 2, false},
      {"256 colours", 67, 41, 256, false},
      {"255 colours beside transparent pixels", 67, 41, 255, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image in = FewColours(c.width, c.height, c.colours, c.alpha);
    ASSERT_EQ(Colours(in).size(), std::size_t(c.colours));
    WritePng("in.png", in, c.alpha);
    const ToolResult r = Run({"in.png", "-o", "out.gif"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Image expected = AsGifHoldsIt(in);
    const Image tool = Read("out.gif");
    EXPECT_EQ(tool.hasAlpha, c.alpha);
    EXPECT_TRUE(SameImage(expected, Comparable(tool), 0xFFFFFFFFu));
    if (!HaveImageMagick()) continue;
    EXPECT_TRUE(SameImage(expected, Comparable(ImageMagickRead("out.gif")), 0xFFFFFFFFu));
  }
}

// One colour more than the palette holds: at most 256 entries (255 with a
// transparent one), and nearly every colour still exact.
TEST_F(GifOutput, JustBeyondThePalette) {
  struct Case {
    const char* name;
    int colours;
    bool alpha;
  };
  for (const Case& c : {Case{"257 colours", 257, false},
                        Case{"256 colours beside transparent pixels", 256, true}}) {
    SCOPED_TRACE(c.name);
    const Image in = FewColours(97, 61, c.colours, c.alpha);
    WritePng("in.png", in, c.alpha);
    const ToolResult r = Run({"in.png", "-o", "out.gif"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Image out = Comparable(Read("out.gif"));
    const Image expected = AsGifHoldsIt(in);
    EXPECT_TRUE(SameImage(expected, out, 0xFF000000u));  // transparency exact
    std::set<std::uint32_t> opaque;
    for (std::uint32_t p : out.pixels)
      if (p >> 24) opaque.insert(p);
    EXPECT_LE(opaque.size(), std::size_t(c.alpha ? 255 : 256));
    std::set<std::uint32_t> kept;
    for (std::size_t i = 0; i < out.pixels.size(); ++i)
      if (out.pixels[i] >> 24 && out.pixels[i] == expected.pixels[i]) kept.insert(out.pixels[i]);
    EXPECT_GE(kept.size(), std::size_t(c.colours - 6));
  }
}

// A photograph's colours within a small error, and the same bytes every
// time, to a file or to standard output.
TEST_F(GifOutput, PhotographWithinErrorAndSameEveryTime) {
  const Image in = PhotoLike(320, 240);
  ASSERT_GT(Colours(in).size(), 20000u);
  WritePng("in.png", in);
  ASSERT_EQ(Run({"in.png", "-o", "out.gif"}).status, 0);
  const Image out = Read("out.gif");
  ASSERT_FALSE(out.hasAlpha);
  EXPECT_LE(Colours(out).size(), 256u);
  double sum = 0;
  int most = 0;
  for (std::size_t i = 0; i < in.pixels.size(); ++i)
    for (int shift = 0; shift < 24; shift += 8) {
      const int d =
          std::abs(int(in.pixels[i] >> shift & 0xFF) - int(out.pixels[i] >> shift & 0xFF));
      sum += d;
      most = std::max(most, d);
    }
  // The noise alone spans 13 levels a channel: no 256 colours follow it.
  const double mean = sum / (3.0 * double(in.pixels.size()));
  EXPECT_LT(mean, 6.0);
  EXPECT_LE(most, 32);

  ASSERT_EQ(Run({"in.png", "-o", "again.gif"}).status, 0);
  const ToolResult piped = Run({"in.png", "-o", "-", "--format", "gif"});
  ASSERT_EQ(piped.status, 0) << piped.err;
  const std::string bytes = ReadBytes(dir / "out.gif");
  EXPECT_EQ(bytes.substr(0, 6), "GIF87a");
  EXPECT_EQ(ReadBytes(dir / "again.gif"), bytes);
  EXPECT_EQ(piped.out, bytes);
}

// A GIF's transparent colour stays transparent in a GIF output, with every
// other pixel as it was; run's --no-alpha writes none.
TEST_F(GifOutput, TransparentColourKept) {
  fs::copy_file(PictureFixture("trns.gif"), dir / "trns.gif");
  const Image in = Read("trns.gif");
  ASSERT_TRUE(in.hasAlpha);
  ASSERT_EQ(Run({"trns.gif", "-o", "out.gif"}).status, 0);
  EXPECT_EQ(ReadBytes(dir / "out.gif").substr(0, 6), "GIF89a");
  EXPECT_TRUE(SameImage(in, Read("out.gif"), 0xFFFFFFFFu));
  if (HaveImageMagick()) {
    EXPECT_TRUE(SameImage(Comparable(in), Comparable(ImageMagickRead("out.gif")), 0xFFFFFFFFu));
  }

  ASSERT_EQ(Run({"trns.gif", "-o", "opaque.gif", "--no-alpha"}).status, 0);
  const Image opaque = Read("opaque.gif");
  EXPECT_FALSE(opaque.hasAlpha);
  EXPECT_TRUE(SameImage(in, opaque));  // the transparent pixels' own colour
}

// batch writes a GIF input as GIF, in its own format.
TEST_F(GifOutput, BatchKeepsGifAsGif) {
  fs::copy_file(PictureFixture("trns.gif"), dir / "trns.gif");
  const ToolResult r = Tool({"batch", "-o", "out", "-j", "1", "--", "trns.gif"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(fs::exists(dir / "out" / "trns.gif"));
  EXPECT_TRUE(SameImage(Read("trns.gif"), Read("out/trns.gif"), 0xFFFFFFFFu));
}

TEST_F(GifOutput, WiderThanGifHolds) {
  Image wide;
  wide.width = 65536;
  wide.height = 1;
  wide.pixels.assign(65536, 0x336699u);
  WritePng("wide.png", wide);
  const ToolResult r = Run({"wide.png", "-o", "out.gif"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "xkvpic: cannot encode GIF: the picture is too large (GIF holds at most 65535 x "
            "65535 pixels)\n");
  EXPECT_FALSE(fs::exists(dir / "out.gif"));
}

// A sink that fails after `room` bytes.
class FailingSink : public xkvcli::ByteSink {
 public:
  explicit FailingSink(std::size_t room) : room_(room) {}
  void Write(const void*, std::size_t n) override {
    if (n > room_) xkvcli::Failure("cannot write out.gif: the disk is full");
    room_ -= n, at_ += n;
  }
  std::uint64_t Tell() const override { return at_; }
  std::uint64_t End() const override { return at_; }

 private:
  std::size_t room_, at_ = 0;
};

// A write that fails anywhere, the trailer's last byte among them, gives the
// sink's own error.
TEST(GifWriter, FailedWriteAnywhereIsTheSinksError) {
  const Image in = FewColours(24, 16, 200, true);
  const xkvcli::FormatInfo* gif = xkvcli::Find(xkvcli::Format::Gif);
  ASSERT_TRUE(gif && gif->write);
  xkvcli::ImageSource whole(in, true);
  xkvcli::StringSink full;
  gif->write(whole, {}, {}, full);
  ASSERT_GT(full.bytes.size(), 100u);
  for (std::size_t room = 0; room < full.bytes.size(); ++room) {
    SCOPED_TRACE(room);
    xkvcli::ImageSource source(in, true);
    FailingSink sink(room);
    try {
      gif->write(source, {}, {}, sink);
      ADD_FAILURE() << "no error";
    } catch (const xkvcli::CliError& e) {
      EXPECT_STREQ(e.what(), "cannot write out.gif: the disk is full");
    }
  }
}

#endif  // XKV_WITH_GIF

// Every pixel takes the entry nearest its colour, whatever the palette.
TEST(Quantiser, EveryPixelTakesTheNearestEntry) {
  std::mt19937 random(3);
  for (int colours : {2, 40, 5000}) {
    SCOPED_TRACE(colours);
    std::vector<std::uint32_t> pool, pixels;
    for (int i = 0; i < colours; ++i) pool.push_back(random() & 0x00FFFFFFu);
    for (int i = 0; i < 20000; ++i) pixels.push_back(pool[random() % pool.size()]);
    xkvcli::Quantiser q;
    q.Add(pixels.data(), pixels.size(), false);
    q.Finish();
    const std::vector<std::uint32_t>& palette = q.Palette();
    ASSERT_LE(palette.size(), 256u);
    EXPECT_EQ(q.Exact(), colours <= 256);
    std::vector<std::uint8_t> entries(pixels.size());
    q.Map(pixels.data(), pixels.size(), false, entries.data());
    auto distance = [](std::uint32_t a, std::uint32_t b) {
      int d = 0;
      for (int shift = 0; shift < 24; shift += 8) {
        const int c = int(a >> shift & 0xFF) - int(b >> shift & 0xFF);
        d += c * c;
      }
      return d;
    };
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      ASSERT_LT(entries[i], palette.size());
      int best = 1 << 30;
      for (std::uint32_t e : palette) best = std::min(best, distance(pixels[i], e));
      ASSERT_EQ(distance(pixels[i], palette[entries[i]]), best) << "pixel " << i;
    }
  }
}

}  // namespace
}  // namespace xkvclitest
