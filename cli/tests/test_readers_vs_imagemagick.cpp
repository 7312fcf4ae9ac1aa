// The tool's readers against ImageMagick's on every picture of the fixture
// folder, listed when the tests start, so that a new fixture is checked as
// soon as it is there: the picture the tool writes after reading a file, as
// RGBA, pixel for pixel with what `convert` decodes, turned upright as the
// tool turns it. A reader that goes wrong on one layout, depth or
// orientation fails here even where no test of its own looks.
#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "cli/tests/tool.h"

namespace xkvclitest {
namespace {

// Two JPEG decoders may round their inverse transforms and colour
// conversion differently.
constexpr int kJpegTolerance = 2;

// The fixtures that are not compared as they are, and why. Every other
// picture must match.
struct Known {
  const char* file;
  // The tool refuses the file by design: it must fail with one error line.
  bool refused = false;
  // Given to convert before -auto-orient, for orientations it does not read.
  const char* orient = nullptr;
  const char* why;
  // Levels two readings may differ by, where a conversion rounds.
  int tolerance = 0;
  // Compared with ImageMagick's reading of this file instead.
  const char* sameAs = nullptr;
};
const Known kKnown[] = {
    {"float.tif", true, nullptr, "floating-point samples are named as unsupported"},
    {"orient6.png", false, "RightTop", "ImageMagick 6 ignores a PNG's eXIf chunk"},
    {"orient6.webp", false, "RightTop",
     "ImageMagick 6 keeps a WebP's EXIF chunk but not its orientation"},
    // On libtiff's RGBA path ImageMagick turns the picture as it reads it and
    // then again for -auto-orient.
    {"orient3-ycbcr.tif", false, "TopLeft", "ImageMagick turns it twice", 1},
    // colour x 255 / alpha exactly on a half, which floating point rounds
    // either way.
    {"assoc.tif", false, nullptr, "associated alpha divided out", 1},
    {"assoc-planes.tif", false, nullptr, "associated alpha divided out", 1},
    // Linear samples encoded with the sRGB curve, from 16 bits.
    {"gamma1-8.png", false, nullptr, "gamma converted", 1},
    {"gamma1-16.png", false, nullptr, "gamma converted", 1},
    {"gamma25-8.png", false, nullptr, "gamma converted", 1},
    {"gamma25-16.png", false, nullptr, "gamma converted", 1},
    {"gamma1-rgba16.png", false, nullptr, "gamma converted", 1},
    {"gamma1-palette.png", false, nullptr, "gamma converted", 1},
    // An iCCP chunk says what the samples are: its gAMA is not applied
    // (ImageMagick applies it), so the samples are those of the file without
    // either chunk.
    {"png16-rgb-icc.png", false, nullptr, "the profile wins over gAMA", 0, "png16-rgb.png"},
    // CMYK through its profile, as ImageMagick's -profile converts it to
    // sRGB (in 16 bits, where the tool takes 8).
    {"cmyk-profile.jpg", false, nullptr, "CMYK profile", 0, "cmyk-profile-jpg-srgb.png"},
    {"ycck-profile.jpg", false, nullptr, "CMYK profile", 0, "ycck-profile-jpg-srgb.png"},
    {"cmyk-profile.tif", false, nullptr, "CMYK profile", 1, "cmyk-profile-tif-srgb.png"},
    {"cmyk16-profile.tif", false, nullptr, "CMYK profile", 1, "cmyk16-profile-tif-srgb.png"},
    {"cmyka-profile.tif", false, nullptr, "CMYK profile", 1, "cmyka-profile-tif-srgb.png"},
};

const Known* KnownDifference(const std::string& file) {
  for (const Known& k : kKnown)
    if (file == k.file) return &k;
  return nullptr;
}

struct Fixture {
  std::string name;
  xkvcli::Format format;
};
void PrintTo(const Fixture& f, std::ostream* os) { *os << f.name; }

// Every file of the folder that the tool reads by its content.
std::vector<Fixture> PictureFixtures() {
  std::vector<Fixture> list;
  const fs::path folder = fs::path(PictureFixture(""));
  for (const auto& e : fs::directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    std::string head = ReadBytes(e.path()).substr(0, xkvcli::kSniffBytes);
    const std::optional<xkvcli::Format> f = xkvcli::SniffFormat(head);
    if (f && *f != xkvcli::Format::Ppic) list.push_back({e.path().filename().string(), *f});
  }
  std::sort(list.begin(), list.end(),
            [](const Fixture& a, const Fixture& b) { return a.name < b.name; });
  return list;
}

// How far apart the two are, and where most: for a failure's message, where
// SameImage names only the first pixel that differs.
std::string Differences(const Image& expected, const Image& actual) {
  int count = 0, most = 0, mostX = 0, mostY = 0;
  for (int y = 0; y < expected.height; ++y)
    for (int x = 0; x < expected.width; ++x) {
      int d = 0;
      for (int shift = 0; shift < 32; shift += 8)
        d = std::max(d, std::abs(int(expected.At(x, y) >> shift & 0xFF) -
                                 int(actual.At(x, y) >> shift & 0xFF)));
      count += d > 0;
      if (d > most) most = d, mostX = x, mostY = y;
    }
  std::ostringstream s;
  s << count << " of " << expected.pixels.size() << " pixels differ, by up to " << most;
  if (most)
    s << ", at (" << mostX << ", " << mostY << "): " << std::hex << actual.At(mostX, mostY)
      << ", ImageMagick " << expected.At(mostX, mostY);
  return s.str();
}

class ReadersVsImageMagick : public CliTest, public ::testing::WithParamInterface<Fixture> {};

TEST_P(ReadersVsImageMagick, SamePixels) {
  const Fixture& f = GetParam();
  const Known* known = KnownDifference(f.name);
  const std::string file = PictureFixture(f.name);
  if (!xkvcli::Find(f.format)->read)
    GTEST_SKIP() << "this build does not read " << xkvcli::FormatName(f.format) << " files";
  const ToolResult r = Tool({"run", file, "-o", "out.png", "--quiet"});
  if (known && known->refused) {
    EXPECT_NE(r.status, 0) << known->why;
    const std::vector<std::string> lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_NE(lines[0].find(f.name), std::string::npos) << lines[0];
    EXPECT_FALSE(fs::exists(dir / "out.png"));
    return;
  }
  ASSERT_EQ(r.status, 0) << r.err;
  if (!HaveImageMagick()) GTEST_SKIP() << "ImageMagick's convert is not on the PATH";
  std::string err;
  const std::string reference = known && known->sameAs ? PictureFixture(known->sameAs) : file;
  const std::optional<Image> expected =
      ImageMagickRgba(reference, {.orient = known ? known->orient : nullptr}, &err);
  ASSERT_TRUE(expected) << "convert failed on " << f.name << ": " << err;

  const Image& want = *expected;
  Image actual = Read("out.png");
  // Opaque where the tool's output has no alpha, as ImageMagick gives it.
  if (!actual.hasAlpha)
    for (std::uint32_t& p : actual.pixels) p |= 0xFF000000u;
  actual.hasAlpha = true;
  const int tolerance = f.format == xkvcli::Format::Jpeg ? kJpegTolerance
                        : known                          ? known->tolerance
                                                         : 0;
  const ::testing::AssertionResult same = SameImage(want, actual, 0xFFFFFFFFu, tolerance);
  EXPECT_TRUE(same) << f.name << ": "
                    << (want.width == actual.width && want.height == actual.height
                            ? Differences(want, actual)
                            : std::string("sizes differ"));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ReadersVsImageMagick, ::testing::ValuesIn(PictureFixtures()),
                         ByName());

}  // namespace
}  // namespace xkvclitest
