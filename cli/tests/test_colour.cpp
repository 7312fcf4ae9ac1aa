// Colours through profiles: CMYK files whose profile Little CMS cannot use
// fall back to the plain inversion, and --colour-convert srgb takes an RGB
// input through its profile to sRGB. (The CMYK files with a usable profile
// are compared with ImageMagick's conversion in
// test_readers_vs_imagemagick.cpp.)
#include <string>

#include "cli/formats/colour.h"
#include "cli/tests/tool.h"

namespace xkvclitest {
namespace {

using xkvcli::PictureMeta;

// JPEG decoders and 8- against 16-bit transforms round differently.
constexpr int kTolerance = 2;

Image Fixture(const std::string& name, PictureMeta* meta = nullptr) {
  const std::string bytes = ReadBytes(PictureFixture(name));
  return xkvcli::Decode(*xkvcli::SniffFormat(bytes), bytes, name, 1u << 30, meta);
}

// `file` with `bytes` written over its embedded copy of `profile`, from
// `at` in the profile on.
std::string Patched(const std::string& file, const std::string& profile, std::size_t at,
                    const std::string& bytes) {
  std::string b = ReadBytes(PictureFixture(file));
  const std::size_t start = b.find(profile);
  EXPECT_NE(start, std::string::npos) << file << " does not hold the profile";
  if (start != std::string::npos) b.replace(start + at, bytes.size(), bytes);
  return b;
}

// Where a tag's data starts in a profile, from its entry in the tag table.
std::size_t TagOffset(const std::string& profile, const char* signature) {
  const std::size_t count = std::uint8_t(profile[131]);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = 132 + 12 * i;
    if (profile.compare(entry, 4, signature) == 0)
      return std::size_t(std::uint8_t(profile[entry + 4])) << 24 |
             std::size_t(std::uint8_t(profile[entry + 5])) << 16 |
             std::size_t(std::uint8_t(profile[entry + 6])) << 8 | std::uint8_t(profile[entry + 7]);
  }
  ADD_FAILURE() << "no tag " << signature;
  return 0;
}

class Colour : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    if (!xkvcli::ConvertsColour()) GTEST_SKIP() << "this build converts no colours";
  }
};

// A CMYK profile that Little CMS refuses leaves the read as it is without
// one: the same pixels as the file's twin without a usable profile, no
// message, and no profile in the output.
TEST_F(Colour, CmykWithAnUnusableProfileGetsThePlainInversion) {
  const std::string cmyk = ReadBytes(PictureFixture("cmyk-print.icc"));
  const std::size_t table = TagOffset(cmyk, "A2B0");
  struct Damage {
    const char* name;
    std::size_t at;
    std::string bytes;
  };
  const Damage damages[] = {
      {"not a profile", 36, "junk"},
      {"grey in a CMYK file", 16, "GRAY"},
      {"table of an unknown type", table, "junk"},
      {"table larger than its tag", table + 10, "\xFF"},
      {"profile cut short", 0, std::string("\0\0\0\x90", 4)},
  };
  // The YCCK JPEG holds the data of cmyk-icc.jpg, the TIFF that of cmyk.tif.
  for (const auto& [file, twin] :
       {std::pair{"ycck-profile.jpg", "cmyk-icc.jpg"}, std::pair{"cmyk-profile.tif", "cmyk.tif"}}) {
    ASSERT_EQ(Tool({"run", PictureFixture(twin), "-o", "twin.png"}).status, 0);
    const Image plain = Read("twin.png");
    for (const Damage& d : damages) {
      SCOPED_TRACE(std::string(file) + ", " + d.name);
      Write("damaged", Patched(file, cmyk, d.at, d.bytes));
      const ToolResult r = Tool({"run", "damaged", "-o", "out.png"});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      PictureMeta meta;
      EXPECT_TRUE(SameImage(plain, Read("out.png", &meta)));
      EXPECT_TRUE(meta.icc.empty()) << meta.icc.size() << " bytes of profile";
    }
  }
}

// --colour-convert srgb: icc.jpg's gamma 2.2 through its profile as
// ImageMagick converts it, whatever the depth, in run and batch; the output
// carries no profile. Without the option the values and profile stay.
TEST_F(Colour, ConvertsAnRgbInputToSrgbOnlyWhenAsked) {
  PictureMeta stored;
  const Image asStored = Fixture("icc.jpg", &stored);
  ASSERT_NE(stored.icc, "");
  const Image converted = Fixture("icc-jpg-srgb.png");
  ASSERT_FALSE(SameImage(asStored, converted, 0x00FFFFFFu, kTolerance))
      << "the conversion must show beyond the tolerance";
  const std::string input = PictureFixture("icc.jpg");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string output;
    bool convert;
  };
  const Case cases[] = {
      {"run", {"run", input, "-o", "out.png", "--colour-convert", "srgb"}, "out.png", true},
      {"run at 24 bits",
       {"run", input, "-o", "out.tif", "--colour-convert=srgb", "--depth", "24"},
       "out.tif",
       true},
      {"batch",
       {"batch", "--colour-convert", "srgb", "--format", "png", "-o", "done", "--", input},
       "done/icc.png",
       true},
      {"run without the option", {"run", input, "-o", "out.png"}, "out.png", false},
      {"batch without the option",
       {"batch", "--format", "png", "-o", "done", "--", input},
       "done/icc.png",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "done");
    const ToolResult r = Tool(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    PictureMeta meta;
    const Image out = Read(c.output, &meta);
    if (c.convert) {
      EXPECT_TRUE(SameImage(converted, out, 0x00FFFFFFu, kTolerance));
      EXPECT_TRUE(meta.icc.empty()) << meta.icc.size() << " bytes of profile";
    } else {
      EXPECT_TRUE(SameImage(asStored, out));
      EXPECT_TRUE(meta.icc == stored.icc) << "the profile is not carried as it was";
    }
  }
}

// An RGB profile that passes as well-formed but whose curves Little CMS
// cannot read: one warning, the values and profile as without the option.
TEST_F(Colour, UnusableRgbProfileIsKeptWithAWarning) {
  const std::string rgb = ReadBytes(PictureFixture("test.icc"));
  Write("odd.jpg", Patched("icc.jpg", rgb, TagOffset(rgb, "rTRC"), "junk"));
  PictureMeta stored;
  const Image asStored = Read("odd.jpg", &stored);
  const ToolResult r = Tool({"run", "odd.jpg", "-o", "out.png", "--colour-convert", "srgb"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_EQ(lines[0].rfind("xkvpic: warning: odd.jpg: colour profile not used (", 0), 0u)
      << lines[0];
  PictureMeta meta;
  EXPECT_TRUE(SameImage(asStored, Read("out.png", &meta)));
  EXPECT_TRUE(meta.icc == stored.icc) << "the profile is not carried as it was";
}

TEST_F(Colour, OtherValuesOfTheOptionAreOneErrorLine) {
  const std::string input = PictureFixture("icc.jpg");
  for (const auto& args :
       {std::vector<std::string>{"run", input, "-o", "out.png", "--colour-convert", "adobe-rgb"},
        std::vector<std::string>{"batch", "--colour-convert=SRGB", "-o", "done", "--", input}}) {
    SCOPED_TRACE(args[0]);
    const ToolResult r = Tool(args);
    EXPECT_EQ(r.status, 2);
    const std::vector<std::string> lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_NE(lines[0].find("--colour-convert is srgb, not \""), std::string::npos) << lines[0];
    EXPECT_TRUE(Files().empty());
  }
}

}  // namespace
}  // namespace xkvclitest
