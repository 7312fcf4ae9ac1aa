// The tool on the pictures people have: formats read pixel for pixel, alpha
// kept beside the picture, EXIF orientation applied, colour profiles and
// EXIF carried, and what it does not read named. The fixtures are made by
// cli/tests/fixtures/make-fixtures.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "base/byte_order.h"
#include "cli/tests/tool.h"

namespace xkvclitest {
namespace {

using xkvcli::PictureMeta;

// Decodes in this process, without running the tool, so a test can set the tool's output beside
// what Decode makes of a known file. The format comes from the bytes and not from the extension; a
// fixture whose bytes are not recognised gives no value to go on with, and the test fails there.
// Pass meta to get the profile and EXIF as well.
Image Fixture(const std::string& name, PictureMeta* meta = nullptr) {
  const std::string bytes = ReadBytes(PictureFixture(name));
  return xkvcli::Decode(xkvcli::SniffFormat(bytes).value(), bytes, name, 1u << 20, meta);
}

// The middle pixel of every 8 x 8 block.
Image BlockMiddles(const Image& in) {
  // Whole blocks only: the integer division drops a strip of fewer than 8 pixels at the right or
  // bottom, which also keeps every sample inside the picture. A width of 16 gives 2 blocks,
  // sampled at x = 4 and x = 12, as far as can be from the edges that JPEG blurs.
  Image out;
  out.width = in.width / 8;
  out.height = in.height / 8;
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x) out.pixels.push_back(in.At(8 * x + 4, 8 * y + 4));
  return out;
}

// Tests name their files by bare names inside dir, so the tool's messages carry no path and can be
// compared whole. Run is for plain "run" calls; a test that needs standard input calls Tool
// itself.
class Photos : public CliTest {
 protected:
  ToolResult Run(std::vector<std::string> args) {
    // args is a copy, so the const argument lists of the parameter tables can be passed in and
    // stay as they are.
    args.insert(args.begin(), "run");
    return Tool(args);
  }
  void Copy(const std::string& fixture) {
    fs::copy_file(PictureFixture(fixture), dir / fixture, fs::copy_options::overwrite_existing);
  }
};

// ------------------------------------------------------------------ formats
struct SamePicture {
  const char* file;
  const char* png;  // the same picture as PNG
  // Decides two things: the hasAlpha expected of the output, and whether the top byte of each
  // pixel is compared.
  bool alpha;
};

class FormatsRead : public Photos, public ::testing::WithParamInterface<SamePicture> {};

TEST_P(FormatsRead, PixelForPixelAsThePng) {
  const SamePicture& c = GetParam();
  Copy(c.file);
  const ToolResult r = Run({c.file, "-o", "out.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Image out = Read("out.png");
  // Checked apart from the pixels, since the mask for pictures without alpha leaves out the byte
  // that would show a stray one.
  EXPECT_EQ(out.hasAlpha, c.alpha);
  // No tolerance is passed, so each file must be paired with a PNG of exactly its colours. The
  // fourth byte of a picture without alpha means nothing, and the mask 0x00FFFFFF leaves it out.
  EXPECT_TRUE(SameImage(Fixture(c.png), out, c.alpha ? 0xFFFFFFFFu : 0x00FFFFFFu));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FormatsRead,
                         ::testing::Values(SamePicture{"rgb.tif", "base.png", false},
                                           SamePicture{"rgb16.tif", "base.png", false},
                                           SamePicture{"grey.tif", "grey.png", false},
                                           SamePicture{"palette.tif", "base.png", false},
                                           SamePicture{"rgba.tif", "rgba.png", true},
                                           SamePicture{"base.webp", "base.png", false},
                                           SamePicture{"rgba.webp", "rgba-webp.png", true},
                                           SamePicture{"base.gif", "base.png", false},
                                           SamePicture{"trns.gif", "trns-gif.png", true},
                                           SamePicture{"rle8.bmp", "base.png", false},
                                           SamePicture{"rle4.bmp", "rle4.png", false}),
                         NamedBy([](const SamePicture& c) { return c.file; }));

// Every format written with alpha reads back as it was written, through a
// file and through standard output.
TEST_F(Photos, WrittenFormatsReadBackWithTheirAlpha) {
  Copy("rgba.png");
  const Image in = Fixture("rgba.png");
  for (const char* name : {"out.png", "out.tif", "out.webp", "out.bmp"}) {
    SCOPED_TRACE(name);
    std::vector<std::string> args = {"rgba.png", "-o", name};
    // WebP is written lossy otherwise, and the exact comparison below would fail.
    if (std::string(name) == "out.webp") args.push_back("--lossless");
    const ToolResult r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(SameImage(in, Read(name), 0xFFFFFFFFu));
  }
  // Standard output has no extension to tell the format by, hence --format.
  const ToolResult piped = Run({"rgba.png", "-o", "-", "--format", "tiff"});
  ASSERT_EQ(piped.status, 0) << piped.err;
  Write("piped.tif", piped.out);
  EXPECT_TRUE(SameImage(in, Read("piped.tif"), 0xFFFFFFFFu));
}

// A TIFF from a pipe, which cannot go back, is read whole first.
TEST_F(Photos, TiffFromStandardInputThatCannotSeek) {
  const std::string fifo = Path("in.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO to write blocks until someone opens it to read, so the writer has to be a
  // process of its own: done here before Tool, it would wait for ever.
  const pid_t writer = fork();
  if (writer == 0) {
    const std::string bytes = ReadBytes(PictureFixture("rgb.tif"));
    FILE* f = std::fopen(fifo.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    // Not exit or return: the child holds a copy of the test program, and must neither run its
    // exit handlers, nor write out its buffered output a second time, nor go on with the tests.
    _exit(0);
  }
  const ToolResult r = Tool({"run", "-", "-o", "out.png"}, "in.fifo");
  // Reaped before the assertions, because a failed ASSERT leaves the test at once and the child
  // would stay behind as a zombie.
  waitpid(writer, nullptr, 0);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(SameImage(Fixture("base.png"), Read("out.png")));
}

// Lossy WebP follows --quality: a lower quality gives a smaller file of the
// same picture, roughly.
TEST_F(Photos, LossyWebpFollowsQuality) {
  WritePng("in.png", Pattern(64, 48));
  ASSERT_EQ(Run({"in.png", "-o", "low.webp", "--quality", "10"}).status, 0);
  ASSERT_EQ(Run({"in.png", "-o", "high.webp", "--quality", "95"}).status, 0);
  EXPECT_LT(fs::file_size(dir / "low.webp"), fs::file_size(dir / "high.webp"));
  // Lossy pixels cannot be compared exactly, so only the size and the missing alpha of the input
  // are looked for.
  EXPECT_EQ(Read("low.webp").width, 64);
  EXPECT_FALSE(Read("high.webp").hasAlpha);
}

// PNG and TIFF follow --compression: level 0 stores, 9 packs tightest, and
// every level gives the same pixels.
TEST_F(Photos, CompressionLevelsTradeSizeNotPixels) {
  Image in;  // smooth, as photographs are
  in.width = 64;
  in.height = 48;
  // The factors keep each channel within its byte, so none spills into the next: the last pixel, x
  // = 63 and y = 47, has red 252, green 235 and blue 220, that is 0xFCEBDC. Larger sides need
  // smaller factors.
  for (int y = 0; y < in.height; ++y)
    for (int x = 0; x < in.width; ++x)
      in.pixels.push_back(std::uint32_t(x * 4) << 16 | std::uint32_t(y * 5) << 8 | (x + y) * 2);
  WritePng("in.png", in);
  for (const char* ext : {".png", ".tif"}) {
    SCOPED_TRACE(ext);
    std::vector<std::uintmax_t> sizes;
    for (const char* level : {"0", "9"}) {
      const std::string out = std::string("out") + level + ext;
      ASSERT_EQ(Run({"in.png", "-o", out, "--compression", level}).status, 0);
      EXPECT_TRUE(SameImage(in, Read(out)));
      // Pushed in the order of the levels: sizes[0] is level 0 and sizes[1] level 9.
      sizes.push_back(fs::file_size(dir / out));
    }
    EXPECT_GT(sizes[0], sizes[1]);
    // 64 x 48 pixels of 3 bytes are 9216 bytes. A smaller file at level 0 would mean that the
    // pixels were packed after all, which the comparison with level 9 alone would not show.
    EXPECT_GE(sizes[0], 64u * 48u * 3u);
  }
  const ToolResult bad = Run({"in.png", "-o", "out.png", "--compression", "10"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--compression needs a whole number from 0 to 9"), std::string::npos);
}

// ------------------------------------------------------------------ alpha
struct AlphaCase {
  const char* file;
  // Added after the output name. The first one also becomes part of the test's name.
  std::vector<std::string> options;
  bool alphaOut;  // the output has the input's alpha
};

class AlphaKept : public Photos, public ::testing::WithParamInterface<AlphaCase> {};

TEST_P(AlphaKept, ThroughAMethodUnlessNoAlpha) {
  const AlphaCase& c = GetParam();
  Copy(c.file);
  const Image in = Fixture(c.file);
  // A fixture without alpha would make the cases below prove nothing.
  ASSERT_TRUE(in.hasAlpha);
  std::vector<std::string> args = {c.file, "InvertXKV", "-o", "out.png"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  const ToolResult r = Run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  const Image out = Read("out.png");
  ASSERT_EQ(out.hasAlpha, c.alphaOut);
  Image expected = in;
  // What InvertXKV should give: the three colour bytes flipped and the alpha as it was, so
  // 0x80112233 becomes 0x80EEDDCC. With --no-alpha the same colours are expected and the top byte
  // is not compared.
  for (std::uint32_t& p : expected.pixels) p ^= 0x00FFFFFFu;
  EXPECT_TRUE(SameImage(expected, out, c.alphaOut ? 0xFFFFFFFFu : 0x00FFFFFFu));
}

INSTANTIATE_TEST_SUITE_P(Files, AlphaKept,
                         ::testing::Values(AlphaCase{"rgba.png", {}, true},
                                           AlphaCase{"palette-trns.png", {}, true},
                                           AlphaCase{"rgba.webp", {}, true},
                                           AlphaCase{"rgba.png", {"--depth", "24"}, true},
                                           AlphaCase{"interlaced.png", {"--depth", "24"}, true},
                                           AlphaCase{"rgba.png", {"--no-alpha"}, false},
                                           AlphaCase{"palette-trns.png", {"--no-alpha"}, false}),
                         NamedBy([](const AlphaCase& c) {
                           // One file appears with several options, and GoogleTest wants each name
                           // once in a suite, so the first option is added. Two cases of one file
                           // must therefore differ in their first option.
                           return std::string(c.file) +
                                  (c.options.empty() ? "" : "_" + c.options[0]);
                         }));

// A result of another size has no alpha, unless --alpha asks for its own
// fourth bytes.
TEST_F(Photos, AResultOfAnotherSizeHasNoAlpha) {
  Copy("rgba.png");
  ASSERT_EQ(Tool({"run", "rgba.png", "-o", "small.ppic", "--plugin", FakePlugin()}).status, 0);
  WritePng("small.png", Pattern(3, 2));
  ASSERT_EQ(Tool({"run", "small.png", "-o", "small.ppic", "--plugin", FakePlugin()}).status, 0);
  // The method's result is the 3 x 2 picture of small.ppic and not a changed rgba.png, so the
  // input's alpha has no pixels there to belong to.
  const ToolResult r = Tool({"run", "rgba.png", "BinaryStringtoPictureXKV(small.ppic)", "-o",
                             "out.png", "--plugin", FakePlugin()});
  ASSERT_EQ(r.status, 0) << r.err;
  const Image out = Read("out.png");
  EXPECT_EQ(out.width, 3);
  EXPECT_FALSE(out.hasAlpha);
}

// A 32-bit BMP whose fourth bytes are all 0 is opaque, not invisible; one
// with an alpha keeps it.
TEST_F(Photos, ThirtyTwoBitBmpWithoutAlphaStaysOpaque) {
  Write("filler.bmp", xkvcli::EncodeBmp(Pattern(9, 6), true));
  const Image withAlpha = Pattern(9, 6, 1, true);
  Write("alpha.bmp", xkvcli::EncodeBmp(withAlpha, true));
  ASSERT_EQ(Run({"filler.bmp", "InvertXKV", "-o", "filler.png"}).status, 0);
  ASSERT_EQ(Run({"alpha.bmp", "InvertXKV", "-o", "alpha.png"}).status, 0);
  EXPECT_FALSE(Read("filler.png").hasAlpha);
  const Image out = Read("alpha.png");
  ASSERT_TRUE(out.hasAlpha);
  // Alpha only: InvertXKV has changed the colours, while withAlpha still holds those from before.
  EXPECT_TRUE(SameImage(withAlpha, out, 0xFF000000u));
}

// ------------------------------------------------------------------ orientation
class Orientation : public Photos, public ::testing::WithParamInterface<const char*> {};

// Orientation 6: stored a quarter turn anticlockwise, shown turned
// clockwise; ImageMagick's -rotate 90 made the upright picture.
TEST_P(Orientation, AppliedOnReadingKeptWithNoAutorotate) {
  const std::string file = GetParam();
  Copy(file);
  // Both runs are needed: a reader that ignores the orientation fails the first comparison, and
  // one that applies it whatever the options say fails the second.
  ASSERT_EQ(Run({file, "-o", "up.png"}).status, 0);
  ASSERT_EQ(Run({file, "-o", "stored.png", "--no-autorotate"}).status, 0);
  EXPECT_TRUE(SameImage(Fixture("base-rotated.png"), Read("up.png")));
  EXPECT_TRUE(SameImage(Fixture("base.png"), Read("stored.png")));
}

INSTANTIATE_TEST_SUITE_P(Files, Orientation,
                         ::testing::Values("orient6.png", "orient6.tif", "orient6.webp"),
                         NamedBy([](const char* file) { return file; }));

// The JPEG turned upright, its EXIF carried with the orientation set to 1,
// so that reading the output again does not turn it twice.
TEST_F(Photos, JpegOrientationAppliedAndResetInTheOutput) {
  Copy("orient6.jpg");
  ASSERT_EQ(Run({"orient6.jpg", "-o", "up.png"}).status, 0);
  // JPEG is lossy, so each channel may be off by up to 6 levels. The comparison after a second
  // JPEG generation allows 12.
  EXPECT_TRUE(SameImage(Fixture("blocks-rotated.png"), Read("up.png"), 0x00FFFFFFu, 6));
  ASSERT_EQ(Run({"orient6.jpg", "-o", "stored.png", "--no-autorotate"}).status, 0);
  EXPECT_TRUE(SameImage(Fixture("blocks.png"), Read("stored.png"), 0x00FFFFFFu, 6));

  ASSERT_EQ(Run({"orient6.jpg", "-o", "up.jpg"}).status, 0);
  PictureMeta meta;
  const Image up = Read("up.jpg", &meta);
  EXPECT_EQ(up.width, 16);
  EXPECT_EQ(xkvcli::ExifOrientation(meta.exif), 1);
  ASSERT_EQ(Run({"up.jpg", "-o", "again.png"}).status, 0);
  // Turned twice, the blocks would be elsewhere; a second JPEG generation
  // blurs their edges, so their middles are compared.
  EXPECT_TRUE(SameImage(BlockMiddles(Fixture("blocks-rotated.png")),
                        BlockMiddles(Read("again.png")), 0x00FFFFFFu, 12));
  // Kept as stored, the output keeps the orientation that says so.
  ASSERT_EQ(Run({"orient6.jpg", "-o", "stored.jpg", "--no-autorotate"}).status, 0);
  // meta still holds the orientation 1 of up.jpg, so the 6 expected next can only come from
  // stored.jpg.
  Read("stored.jpg", &meta);
  EXPECT_EQ(xkvcli::ExifOrientation(meta.exif), 6);
}

// ------------------------------------------------------------------ profiles
TEST_F(Photos, ProfileAndExifCarriedUnlessStripped) {
  Copy("icc.jpg");
  // The raw profile file is what is expected, so each format must carry it byte for byte.
  const std::string icc = ReadBytes(PictureFixture("test.icc"));
  for (const char* name : {"out.jpg", "out.png", "out.tif", "out.webp"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(Run({"icc.jpg", "InvertXKV", "-o", name}).status, 0);
    PictureMeta meta;
    Read(name, &meta);
    EXPECT_EQ(meta.icc, icc);
    // The EXIF text is asked for in the JPEG output only; the other three are held to the profile
    // alone.
    if (std::string(name) == "out.jpg") {
      EXPECT_NE(meta.exif.find("xkvpic-test"), std::string::npos);
    }
    ASSERT_EQ(Run({"icc.jpg", "InvertXKV", "-o", name, "--strip"}).status, 0);
    // meta is still filled from the run without --strip, so the empty strings below also need Read
    // to clear what the file does not have.
    Read(name, &meta);
    EXPECT_EQ(meta.icc, "");
    EXPECT_EQ(meta.exif, "");
  }
}

// ------------------------------------------------------------------ refused
struct Refused {
  const char* name;
  std::vector<std::string> args;
  // 1 where the picture cannot be read, 2 where the command line itself is refused.
  int status;
  // Without the "xkvpic: " before it and the line end after it, which the test adds.
  std::string message;
};

class WhatIsNotRead : public Photos, public ::testing::WithParamInterface<Refused> {};

std::string JpegCompressedBmp() {
  std::string bmp = xkvcli::EncodeBmp(Pattern(4, 4), false);
  // Byte 30 is the compression field: 14 bytes of file header, then 16 into the info header. The
  // value 4 stands for JPEG. The pixels stay plain, so the refusal has to come from the header
  // alone.
  xkv::base::StoreLE32(bmp.data() + 30, 4);
  return bmp;
}

// The TIFF with its compression tag saying a scheme that no libtiff has.
std::string UnknownCompressionTiff() {
  std::string tif = ReadBytes(PictureFixture("rgb.tif"));
  // Finds the directory entry up to its value, which follows 8 bytes on. The length is given
  // because the pattern holds null bytes: as a plain C string it would end after three bytes and
  // could match elsewhere.
  const std::size_t tag = tif.find(std::string("\x03\x01\x03\x00\x01\x00\x00\x00", 8));
  // If the entry is not found the TIFF stays readable, and the test fails on the status instead of
  // writing outside the string.
  if (tag != std::string::npos) xkv::base::StoreLE16(tif.data() + tag + 8, 50999);
  return tif;
}

// A TIFF of 7 × 33788 pixels saying 32855 samples a pixel, found by the
// fuzzer: libtiff asked for 7.7 GB of strip buffer for it.
std::string ManySamplesTiff() {
  return ReadBytes(XKV_SOURCE_DIR "/fuzz/corpus/tiff_fuzz/many-samples.tif");
}

TEST_P(WhatIsNotRead, IsNamedInOneLine) {
  const Refused& c = GetParam();
  Copy("float.tif");
  Copy("base.png");
  // The literal is split after \x18 because a hex escape takes every hex digit that follows, and
  // the f of "ftyp" is one. The length 24 keeps the null bytes, and is also the box length that
  // the first four bytes state.
  Write("photo.heic", std::string("\0\0\0\x18"
                                  "ftypheic\0\0\0\0mif1heic",
                                  24));
  Write("jpeg.bmp", JpegCompressedBmp());
  Write("scheme.tif", UnknownCompressionTiff());
  Write("samples.tif", ManySamplesTiff());
  const ToolResult r = Run(c.args);
  EXPECT_EQ(r.status, c.status) << r.err;
  // Compared whole, so a second line or a library's own warning on standard error fails the test
  // too.
  EXPECT_EQ(r.err, "xkvpic: " + c.message + "\n");
  // A picture of an unsupported kind is not a broken one, and the message must not say so however
  // its wording changes.
  EXPECT_EQ(r.err.find("damaged"), std::string::npos);
}

// The messages are spelled out in full, with the lists of formats read and extensions written: a
// format added to the tool changes the HEIF and grey PNM cases here. The cases of status 2 use a
// good base.png, so that only the options or the output name can be at fault.
INSTANTIATE_TEST_SUITE_P(
    Cases, WhatIsNotRead,
    ::testing::Values(
        Refused{"float_TIFF",
                {"float.tif", "-o", "out.png"},
                1,
                "float.tif: unsupported TIFF feature: Sorry, can not handle images with 32-bit "
                "samples"},
        Refused{"unknown_TIFF_compression",
                {"scheme.tif", "-o", "out.png"},
                1,
                "scheme.tif: unsupported TIFF feature: compression scheme 50999"},
        Refused{"thousands_of_TIFF_samples",
                {"samples.tif", "-o", "out.png"},
                1,
                "samples.tif: unsupported TIFF feature: 32855 samples a pixel"},
        Refused{"HEIF",
                {"photo.heic", "-o", "out.png"},
                1,
                "photo.heic: HEIF pictures are not supported (xkvpic reads PNG, JPEG, BMP, TIFF, "
                "WebP, GIF, PNM, PAM, ICO, TGA or binary picture string (.ppic))"},
        Refused{"JPEG_in_BMP",
                {"jpeg.bmp", "-o", "out.png"},
                1,
                "jpeg.bmp: unsupported BMP feature: JPEG-compressed pixels"},
        Refused{"grey_PNM_output",
                {"base.png", "-o", "out.pgm"},
                2,
                "-o out.pgm: grey or bitmap PNM (PGM, PBM) files are read, not written (use .png, "
                ".jpeg, .jpg, .jpe, .jfif, .bmp, .tiff, .tif, .webp, .gif, .pnm, .ppm, .pam, "
                ".ppic)"},
        Refused{"grey_PNM_to_standard_output",
                {"base.png", "-o", "-", "--format", "pgm"},
                2,
                "-o -: grey or bitmap PNM (PGM, PBM) files are read, not written (use .png, "
                ".jpeg, .jpg, .jpe, .jfif, .bmp, .tiff, .tif, .webp, .gif, .pnm, .ppm, .pam, "
                ".ppic)"},
        Refused{"alpha_and_no_alpha",
                {"base.png", "-o", "out.png", "--alpha", "--no-alpha"},
                2,
                "--alpha and --no-alpha contradict each other"}),
    ByName());

}  // namespace
}  // namespace xkvclitest
