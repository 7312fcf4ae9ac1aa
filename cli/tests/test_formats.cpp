// PNM, PAM, TGA and ICO: what the readers take beyond the fixtures that are
// compared with ImageMagick (test_readers_vs_imagemagick.cpp), the outputs
// of the formats that are written, and damaged and hostile files.
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "base/byte_order.h"
#include "cli/platform/cli_error.h"
#include "cli/tests/tool.h"

namespace xkvclitest {
namespace {

using xkvcli::Format;

// The message of the reader's failure on `bytes`; empty when it reads them.
std::string ReadFailure(Format f, const std::string& bytes, std::uint64_t maxPixels = 1u << 24) {
  // Only CliError counts as a reader's refusal; any other exception leaves this helper and fails
  // the calling test. The name "in" passed here is why the messages compared below begin with "in:
  // ".
  try {
    xkvcli::Decode(f, bytes, "in", maxPixels);
  } catch (const xkvcli::CliError& e) {
    return e.what();
  }
  return "";
}

// Low byte first, so 0x0102 gives the bytes 02 01. Bits above the sixteenth are dropped, and zero
// bytes are kept because the string is built from a list of characters, not from a C string.
std::string Le16(unsigned v) { return {char(v & 0xFF), char(v >> 8 & 0xFF)}; }
// The low half goes first, so 0x11223344 comes out as 44 33 22 11. IconDib relies on this to turn
// a 0xAARRGGBB pixel into the file's blue, green, red, alpha order.
std::string Le32(std::uint32_t v) { return Le16(v & 0xFFFF) + Le16(v >> 16); }

// The 18 bytes of a TGA header. The first byte, the length of the ID field, is 0, so the colour
// map or the pixels must follow directly. The map flag is derived from mapLength, so a header
// cannot claim a map of no entries; every other field is taken as given, which lets tests combine
// fields that disagree.
std::string TgaHeader(int type, unsigned w, unsigned h, int bits, int descriptor,
                      unsigned mapFirst = 0, unsigned mapLength = 0, int mapBits = 0) {
  std::string s = {0, char(mapLength ? 1 : 0), char(type)};
  s += Le16(mapFirst) + Le16(mapLength) + char(mapBits) + Le16(0) + Le16(0) + Le16(w) + Le16(h);
  return s + char(bits) + char(descriptor);
}

// A bitmap of an icon, 24 or 32 bits a pixel: the picture's rows bottom-up
// (with their top bytes at 32 bits), then the AND mask (`clear` pixels set).
std::string IconDib(const Image& image, const std::vector<bool>& clear, int bits = 32) {
  // An icon's bitmap header counts the picture and the mask together, so the height is doubled: a
  // 7 by 5 image is stored as 7 by 10. The fields here take 16 bytes and the zeros after them fill
  // the 40 that the first field announces.
  std::string s = Le32(40) + Le32(image.width) + Le32(2 * image.height) + Le16(1) + Le16(bits);
  s += std::string(24, '\0');
  for (int y = image.height - 1; y >= 0; --y) {
    std::string row;
    // Cutting the four bytes to three at 24 bits drops the alpha, which comes last in
    // little-endian order.
    for (int x = 0; x < image.width; ++x) row += Le32(image.At(x, y)).substr(0, bits / 8);
    // Rows are padded to a multiple of four bytes. The negation wraps in unsigned arithmetic,
    // which leaves the remainder right: 7 pixels at 24 bits are 21 bytes, and -21 % 4 gives 3
    // bytes of padding.
    s += row + std::string(-row.size() % 4, '\0');
  }
  // One bit a pixel, rounded up to whole 32-bit words: 7 pixels take 4 bytes and 33 take 8.
  const std::size_t row = (std::size_t(image.width) + 31) / 32 * 4;
  for (int y = image.height - 1; y >= 0; --y) {
    std::string mask(row, '\0');
    // The leftmost pixel is the highest bit of its byte, so x = 8 sets 0x80 in the second byte.
    // `clear` is indexed top-down like the image's pixels, although the rows are stored bottom-up.
    for (int x = 0; x < image.width; ++x)
      if (clear[std::size_t(y) * image.width + x]) mask[x / 8] |= char(0x80 >> (x % 8));
    s += mask;
  }
  return s;
}

// An icon file of the images, in this order.
std::string IconFile(const std::vector<std::string>& images, int type = 1) {
  std::string s = Le16(0) + Le16(type) + Le16(images.size());
  // Offsets count from the start of the file, past the 6-byte header and 16 bytes for each entry.
  // With two images the first one starts at 6 + 32 = 38.
  std::uint32_t at = 6 + 16 * images.size();
  for (const std::string& i : images) {
    // The entry's own width and height bytes stay 0 whatever the image, so the directory cannot
    // tell a large image from a small one; the sizes stand only in the bitmap headers.
    s += std::string(4, '\0') + Le16(1) + Le16(32) + Le32(i.size()) + Le32(at);
    at += i.size();
  }
  // The images must follow in the order of the directory, with nothing between them, or the
  // offsets summed above no longer match.
  for (const std::string& i : images) s += i;
  return s;
}

class Formats : public CliTest {};

// --------------------------------------------------------------- PNM
TEST_F(Formats, SamplesScaleToEightBitsRoundedAsLibpngScalesSixteen) {
  // Every 16-bit level, as a PGM and as a 16-bit grey PNG, which the PNG
  // reader scales with libpng's png_set_scale_16.
  const int w = 256, h = 256;
  std::string pgm = "P5\n256 256\n65535\n", samples;
  // The high byte goes first, as both PNM and PNG store 16-bit samples. The picture has 256 * 256
  // = 65536 pixels, so level v is at pixel index v, which the loop over the levels below depends
  // on.
  for (int v = 0; v < 65536; ++v) samples += {char(v >> 8), char(v & 0xFF)};
  pgm += samples;
  // The PNG, chunk by chunk: rows of filter 0 and big-endian samples.
  std::string rows;
  for (int y = 0; y < h; ++y) rows += '\0' + samples.substr(std::size_t(y) * w * 2, w * 2);
  // compress needs room for the worst case. It then stores the real length in packedSize, and the
  // buffer is cut to that, since leftover bytes would end up in the IDAT chunk.
  std::string packed(compressBound(rows.size()), '\0');
  uLongf packedSize = packed.size();
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                     reinterpret_cast<const Bytef*>(rows.data()), rows.size()),
            Z_OK);
  packed.resize(packedSize);
  auto be32 = [](std::uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16 & 0xFF), char(v >> 8 & 0xFF), char(v & 0xFF)};
  };
  // The length covers the data alone, while the CRC covers the type and the data, so the two are
  // computed over different strings.
  auto chunk = [&](const std::string& type, const std::string& data) {
    const std::string body = type + data;
    return be32(data.size()) + body +
           be32(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size()));
  };
  // In IHDR, 16 is the bit depth and the first 0 after it is the grey colour type; the remaining
  // zeros choose the standard compression and filtering, and no interlacing.
  const std::string pngBytes = "\x89PNG\r\n\x1A\n" +
                               chunk("IHDR", be32(w) + be32(h) + std::string{16, 0, 0, 0, 0}) +
                               chunk("IDAT", packed) + chunk("IEND", "");

  const Image fromPgm = xkvcli::Decode(Format::Pnm, pgm, "all.pgm", 1u << 20);
  ASSERT_EQ(fromPgm.width, w);
  for (int v = 0; v < 65536; ++v) {
    // Adding 32767 before the division rounds to nearest: 128 gives 65407 / 65535 = 0 and 129
    // gives 65662 / 65535 = 1. No level falls on an exact half, and the largest product, below 17
    // million, fits 32 bits.
    const std::uint32_t expected = (std::uint32_t(v) * 255 + 32767) / 65535;
    ASSERT_EQ(fromPgm.pixels[std::size_t(v)] & 0xFF, expected) << v;
  }
  // A build may lack the PNG reader. The formula above has then still checked each level of the
  // PGM.
  if (xkvcli::Find(Format::Png)) {
    const Image fromPng = xkvcli::Decode(Format::Png, pngBytes, "all.png", 1u << 20);
    EXPECT_TRUE(SameImage(fromPng, fromPgm));
  }

  // Other maxvals: to nearest, halves up.
  struct Case {
    int maxval, value, expected;
  };
  // Halves occur at even maxvals: 500 of 1000 and 128 of 256 are both 127.5 and must give 128. 2
  // of 1000 is 0.51 and gives 1.
  for (const Case c :
       {Case{1, 1, 255}, Case{3, 1, 85}, Case{3, 2, 170}, Case{1000, 500, 128}, Case{1000, 2, 1},
        Case{256, 128, 128}, Case{65535, 128, 0}, Case{65535, 129, 1}}) {
    const std::string p2 =
        "P2 1 1 " + std::to_string(c.maxval) + " " + std::to_string(c.value) + "\n";
    // The limit of one pixel equals the size of the picture, so this also needs the limit to be
    // inclusive.
    const Image i = xkvcli::Decode(Format::Pnm, p2, "in", 1);
    EXPECT_EQ(int(i.pixels[0] & 0xFF), c.expected) << c.maxval << " " << c.value;
  }
}

TEST_F(Formats, PnmAndPamOutputs) {
  const Image rgba = Pattern(9, 4, 1, true);
  WritePng("in.png", rgba, true);
  struct Case {
    std::vector<std::string> args;
    std::string file, header;
    bool alpha;
  };
  // The last two cases write the same out.pam. That works because each pass of the loop reads its
  // file back before the next run replaces it.
  const std::vector<Case> cases = {
      {{"-o", "out.ppm"}, "out.ppm", "P6\n9 4\n255\n", false},
      {{"-o", "out.pnm"}, "out.pnm", "P6\n9 4\n255\n", false},
      {{"-o", "out.pam"},
       "out.pam",
       "P7\nWIDTH 9\nHEIGHT 4\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
       true},
      {{"-o", "out.pam", "--no-alpha"},
       "out.pam",
       "P7\nWIDTH 9\nHEIGHT 4\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n",
       false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"run", "in.png"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolResult r = Tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string bytes = ReadBytes(dir / c.file);
    EXPECT_EQ(bytes.substr(0, c.header.size()), c.header) << c.file;
    // An exact size shows that nothing follows the pixels: the 36 pixels take 144 bytes with alpha
    // and 108 without.
    EXPECT_EQ(bytes.size(), c.header.size() + 9 * 4 * (c.alpha ? 4 : 3)) << c.file;
    const Image back = Read(c.file);
    EXPECT_EQ(back.hasAlpha, c.alpha) << c.file;
    // Without alpha in the file only the colours can match, so the mask leaves out the top byte.
    EXPECT_TRUE(SameImage(rgba, back, c.alpha ? 0xFFFFFFFFu : 0x00FFFFFFu)) << c.file;
  }
  // To standard output by name.
  const ToolResult r = Tool({"run", "in.png", "-o", "-", "--format", "pam"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 3), "P7\n");
}

TEST_F(Formats, GreyAndBitmapOutputsAreRefused) {
  WritePng("in.png", Pattern(5, 4));
  // The upper-case .PBM checks that the extension's case does not matter, and the last entry that
  // a format given by name is refused as well.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-o", "out.pgm"},
                                               {"-o", "out.PBM"},
                                               {"-o", "-", "--format", "pgm"}}) {
    std::vector<std::string> all = {"run", "in.png"};
    all.insert(all.end(), args.begin(), args.end());
    const ToolResult r = Tool(all);
    // Status 2 marks a request that cannot be met; the damaged inputs further down end with status
    // 1.
    EXPECT_EQ(r.status, 2) << args[1];
    const std::vector<std::string> lines = Lines(r.err);
    // This has to be an ASSERT, because the checks below index the first line.
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_NE(lines[0].find("grey or bitmap PNM (PGM, PBM) files are read, not written"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(".ppm"), std::string::npos) << lines[0];
  }
  // The refusal must leave no output behind, not even an empty one.
  EXPECT_EQ(Files(), std::vector<std::string>{"in.png"});
}

TEST_F(Formats, OtherSpellingsOfJpegAndTiffOutputs) {
  WritePng("in.png", Pattern(5, 4));
  for (const auto& [file, format] : std::vector<std::pair<std::string, Format>>{
           {"out.jpe", Format::Jpeg}, {"out.JFIF", Format::Jpeg}, {"out.tif", Format::Tiff}}) {
    // Formats that this build does not have are skipped, not counted as failures.
    if (!xkvcli::Find(format)) continue;
    const ToolResult r = Tool({"run", "in.png", "-o", file});
    ASSERT_EQ(r.status, 0) << r.err;
    // The format is judged from the bytes written, so a file of the wrong kind under the right
    // name fails.
    EXPECT_EQ(xkvcli::SniffFormat(ReadBytes(dir / file)), format) << file;
  }
}

TEST_F(Formats, BatchWritesPnmInputsAsColourPnmAndReadOnlyFormatsAsPng) {
  const std::string fixtures = PictureFixture("");
  for (const char* f : {"p5.pgm", "p6.ppm", "rgba.pam", "tga-rgb.tga", "icon24.ico"})
    fs::copy_file(fs::path(fixtures) / f, dir / f);
  const ToolResult r = Tool({"batch", "InvertXKV", "-o", "out", "--quiet", "--", "p5.pgm", "p6.ppm",
                             "rgba.pam", "tga-rgb.tga", "icon24.ico"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "out"))
    names.push_back(e.path().filename().string());
  // directory_iterator gives the entries in no set order, so they are sorted before the
  // comparison.
  std::sort(names.begin(), names.end());
  // p5.pgm changes its extension because grey PNM is not written; .ppm and .pam can be written and
  // stay as they are.
  EXPECT_EQ(names, (std::vector<std::string>{"icon24.png", "p5.pnm", "p6.ppm", "rgba.pam",
                                             "tga-rgb.png"}));
  for (const std::string& n : names)
    EXPECT_EQ(xkvcli::SniffFormat(ReadBytes(dir / "out" / n)), xkvcli::FormatOfPath(n)) << n;
}

// --------------------------------------------------------------- recognition
TEST_F(Formats, TgaIsRecognisedByAStrictHeaderOnly) {
  // Every TGA fixture, and a header of each type...
  for (const char* f : {"tga-rgb.tga", "tga-rgba-rle.tga", "tga-mapped.tga", "tga-grey-rle.tga",
                        "mapped16.tga", "top-right.tga", "bottom-right16.tga"})
    EXPECT_EQ(xkvcli::SniffFormat(ReadBytes(PictureFixture(f))), Format::Tga) << f;
  // ...but not what a table, a histogram or a text file starts with, nor
  // headers whose fields disagree.
  std::string identity, zeros(1024, '\0');
  // These tables are near misses. The identity table starts with 0, 1, 2, which read as a TGA
  // header mean no ID field, a colour map present and true colour, the same contradiction as the
  // explicit header in the list below.
  for (int i = 0; i < 256; ++i) identity += char(i);
  std::string ones(256, '\1'), inverse;
  for (int i = 255; i >= 0; --i) inverse += char(i);
  const std::vector<std::pair<const char*, std::string>> others = {
      {"identity table", identity},
      {"zeros", zeros},
      {"ones", ones},
      {"inverse table", inverse},
      {"text", "P1 is the first point of the plan, and then\n"},
      {"true colour with a colour map", TgaHeader(2, 7, 5, 24, 0, 0, 16, 24)},
      {"mapped without a map", TgaHeader(1, 7, 5, 8, 0)},
      {"map entries of 8 bits", TgaHeader(1, 7, 5, 8, 0, 0, 16, 8)},
      {"24 bits of grey", TgaHeader(3, 7, 5, 24, 0)},
      {"alpha bits that 24 bits lack", TgaHeader(2, 7, 5, 24, 8)},
      {"no width", TgaHeader(2, 0, 5, 24, 0)},
      {"interleaved", TgaHeader(2, 7, 5, 24, 0x40)},
  };
  // Only TGA is ruled out here; the check does not say what else, if anything, the bytes are taken
  // for.
  for (const auto& [what, bytes] : others)
    EXPECT_NE(xkvcli::SniffFormat(bytes), Format::Tga) << what;
  // A PNM of the same words is still a PNM, and a plain word after P1 is not.
  EXPECT_EQ(xkvcli::SniffFormat("P1\n# a bitmap\n3 1\n101\n"), Format::Pnm);
  EXPECT_EQ(xkvcli::SniffFormat("P7\nWIDTH 1\n"), Format::Pam);
  EXPECT_FALSE(xkvcli::SniffFormat("P3 notes\n"));
}

// --------------------------------------------------------------- ICO
TEST_F(Formats, IconsGiveTheirLargestImageAndTheMaskWhereAlphaIsNone) {
  const Image big = Pattern(7, 5, 2), small = Pattern(3, 2, 3);
  std::vector<bool> clear(35, false), none(35, false);
  // In the 7 pixels wide picture these are (0,0), (1,1) and (6,4): two opposite corners and one
  // pixel inside. A mask read upside down or with its bits reversed would miss them.
  clear[0] = clear[8] = clear[34] = true;
  Image opaque = big, zeroAlpha = big;
  for (std::uint32_t& p : opaque.pixels) p |= 0xFF000000u;
  for (std::uint32_t& p : zeroAlpha.pixels) p &= 0x00FFFFFFu;
  // One pixel has the partial alpha 0x40 and the others are opaque. The three pixels set in the
  // mask must stay opaque in the result, which shows that the mask was ignored.
  Image own = opaque;
  own.pixels[3] = 0x40123456;
  // The expected picture: the colours, with alpha 0 where the mask is set.
  Image masked = opaque;
  // Only the alpha is cleared. The colours under the mask are expected to survive, and the
  // comparison below covers all 32 bits.
  for (std::size_t i = 0; i < clear.size(); ++i)
    if (clear[i]) masked.pixels[i] &= 0x00FFFFFFu;
  masked.hasAlpha = true;

  struct Case {
    const char* name;
    std::string file;
    Image expected;
  };
  Image ownExpected = own;
  const std::vector<Case> cases = {
      // The largest comes last in the directory.
      {"largest last",
       IconFile(
           {IconDib(small, {false, false, false, false, false, false}), IconDib(zeroAlpha, clear)}),
       masked},
      // 32 bits whose alpha is all 0: the mask gives it.
      {"mask for zero alpha", IconFile({IconDib(zeroAlpha, clear)}), masked},
      // 32 bits with alpha of its own: the mask does not count.
      {"own alpha", IconFile({IconDib(own, clear)}), ownExpected},
      {"cursor", IconFile({IconDib(zeroAlpha, clear)}, 2), masked},
  };
  for (const Case& c : cases) {
    // Cursors are recognised as Format::Ico too; type 1 or 2 in the header does not make a
    // separate format.
    ASSERT_EQ(xkvcli::SniffFormat(c.file), Format::Ico) << c.name;
    const Image i = xkvcli::Decode(Format::Ico, c.file, c.name, 1u << 20);
    EXPECT_TRUE(SameImage(c.expected, i, 0xFFFFFFFFu)) << c.name;
  }
}

// --------------------------------------------------------------- damaged
TEST_F(Formats, DamagedFilesFailInOneLine) {
  const std::string pixels(7 * 5 * 3, '\x40');
  // 104 bytes: 40 of header, 4 rows of 12 bytes and a mask of 4 rows of 4. The cuts below follow
  // from this: 94 bytes end inside the mask, which begins at 88, and 60 bytes end inside the
  // pixels.
  const std::string dib = IconDib(Pattern(4, 4), std::vector<bool>(16, false), 24);
  struct Case {
    const char* name;
    Format format;
    std::string bytes, message;
  };
  // Each case is meant to break one thing. In "TGA packets end", 0x81 is a run of two pixels, then
  // 0x40 announces 65 literal pixels, 195 bytes, with only 29 left. The map of the two index cases
  // starts at 4 and has 2 entries, so only 4 and 5 are valid, and 6 and 3 lie just outside. "ICO
  // image past the end" points to offset 1000 in a file of 126 bytes.
  const std::vector<Case> cases = {
      {"P6 cut short", Format::Pnm, "P6\n7 5\n255\n" + pixels.substr(10),
       "damaged or truncated PNM (the file ends early)"},
      {"P2 sample above maxval", Format::Pnm, "P2 2 1 100 50 101\n",
       "damaged or truncated PNM (a sample above the maxval)"},
      {"P5 sample above maxval", Format::Pnm, "P5 2 1 100\n\x10\x70",
       "damaged or truncated PNM (a sample above the maxval)"},
      {"maxval 0", Format::Pnm, "P6 7 5 0\n" + pixels, "damaged or truncated PNM (maxval 0)"},
      {"maxval 70000", Format::Pnm, "P6 7 5 70000\n" + pixels,
       "damaged or truncated PNM (maxval 70000)"},
      {"P1 letter", Format::Pnm, "P1 2 1 0x\n",
       "damaged or truncated PNM (a bit that is not 0 or 1)"},
      {"no width", Format::Pnm, "P6 x", "damaged or truncated PNM (no number for the width)"},
      {"PAM without ENDHDR", Format::Pam, "P7\nWIDTH 2\nHEIGHT 2\n",
       "damaged or truncated PAM (the header has no ENDHDR)"},
      {"PAM without DEPTH", Format::Pam, "P7\nWIDTH 2\nHEIGHT 2\nMAXVAL 255\nENDHDR\n",
       "damaged or truncated PAM (the header lacks WIDTH, HEIGHT, DEPTH or MAXVAL)"},
      {"PAM of CMYK", Format::Pam,
       "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\nabcd",
       "unsupported PAM tuple type CMYK"},
      {"PAM RGB of depth 2", Format::Pam,
       "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\nab",
       "damaged or truncated PAM (depth 2 for RGB)"},
      {"TGA cut short", Format::Tga, TgaHeader(2, 7, 5, 24, 0) + pixels.substr(1),
       "damaged or truncated TGA (the pixels end early)"},
      {"TGA packets end", Format::Tga,
       TgaHeader(10, 7, 5, 24, 0) + "\x81\1\2\3" + pixels.substr(0, 30),
       "damaged or truncated TGA (the packets end early)"},
      {"TGA index beyond the map", Format::Tga,
       TgaHeader(1, 2, 1, 8, 0, 4, 2, 24) + std::string(6, '\x7F') + "\x04\x06",
       "damaged or truncated TGA (a colour index outside the colour map)"},
      {"TGA index below the map", Format::Tga,
       TgaHeader(1, 2, 1, 8, 0, 4, 2, 24) + std::string(6, '\x7F') + "\x05\x03",
       "damaged or truncated TGA (a colour index outside the colour map)"},
      {"TGA map cut short", Format::Tga, TgaHeader(1, 2, 1, 8, 0, 0, 200, 24) + "abc",
       "damaged or truncated TGA (the colour map ends early)"},
      {"ICO directory cut short", Format::Ico, Le16(0) + Le16(1) + Le16(3) + std::string(20, '\0'),
       "damaged or truncated ICO (the directory ends early)"},
      {"ICO image past the end", Format::Ico,
       Le16(0) + Le16(1) + Le16(1) + std::string(8, '\0') + Le32(dib.size()) + Le32(1000) + dib,
       "damaged or truncated ICO (no image lies within the file)"},
      {"ICO mask cut short", Format::Ico, IconFile({dib.substr(0, dib.size() - 10)}),
       "damaged or truncated ICO (the mask ends early)"},
      {"CUR image cut short", Format::Ico, IconFile({dib.substr(0, 60)}, 2),
       "damaged or truncated CUR (an image ends early)"},
  };
  for (const Case& c : cases) {
    const std::string why = ReadFailure(c.format, c.bytes);
    // The whole message is compared, so the reason must be the intended one. A file that is
    // accepted gives an empty string and fails as well.
    EXPECT_EQ(why, "in: " + c.message) << c.name;
  }
  // Through the tool: one line, and no output.
  Write("cut.ppm", cases[0].bytes);
  const ToolResult r = Tool({"run", "cut.ppm", "-o", "out.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.err), std::vector<std::string>{
                              "xkvpic: cut.ppm: damaged or truncated PNM (the file ends early)"});
  EXPECT_FALSE(fs::exists(dir / "out.png"));
}

// --------------------------------------------------------------- hostile
TEST_F(Formats, HugeAndHostileFilesAreRefusedBeforeTheyCostMemory) {
  // Sizes that pass the pixel limit, in a file far too short for them:
  // refused before the picture is made, in an address space that could
  // not hold it (AddressSanitizer needs more, and fails a huge allocation
  // itself).
  std::uint64_t space = std::uint64_t{2} << 30;
#if defined(__SANITIZE_ADDRESS__)
  space = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  // Clang reports the sanitizer through __has_feature. The test is nested because a preprocessor
  // without that operator could not parse its use in the #elif line itself.
  space = 0;
#endif
#endif
  struct Case {
    const char* file;
    std::string bytes, message;
  };
  // The sizes lie between 3.6 and 4.3 thousand million pixels, below the 5000000000 that the runs
  // allow, so the limit is not what refuses them. At four bytes a pixel even the icon, 60000 by
  // 60000 once its doubled height is halved, needs over 14 GB. The TGA's 1 MiB could hold some
  // 210000 packets of 5 bytes, about 27 million pixels, and is expected to fail for its pixels,
  // not its packets.
  const std::vector<Case> cases = {
      {"huge.ppm", "P6 65535 65535 255\n" + std::string(1 << 20, '\0'),
       "damaged or truncated PNM (the file ends early)"},
      {"huge.pam",
       "P7\nWIDTH 100000\nHEIGHT 40000\nDEPTH 4\nMAXVAL 65535\nENDHDR\n" +
           std::string(1 << 20, '\0'),
       "damaged or truncated PAM (the file ends early)"},
      {"huge.tga", TgaHeader(10, 65535, 65535, 32, 8) + std::string(1 << 20, '\xFF'),
       "damaged or truncated TGA (the pixels end early)"},
      {"huge.ico",
       IconFile({Le32(40) + Le32(60000) + Le32(120000) + Le16(1) + Le16(32) +
                 std::string(24 + (1 << 20), '\0')}),
       "damaged or truncated ICO (an image ends early)"},
  };
  for (const Case& c : cases) {
    Write(c.file, c.bytes);
    const ToolResult r =
        Tool({"run", c.file, "-o", "out.png", "--max-pixels", "5000000000"}, "", space);
    EXPECT_EQ(r.status, 1) << c.file;
    EXPECT_EQ(Lines(r.err),
              std::vector<std::string>{"xkvpic: " + std::string(c.file) + ": " + c.message})
        << c.file;
  }
  // Beyond the default limit: the limit's message, whatever follows.
  for (const Case& c : cases) {
    // value() throws if a header is not recognised, so these cases also need their formats to be
    // sniffed correctly.
    const std::string why = ReadFailure(xkvcli::SniffFormat(c.bytes).value(), c.bytes, 100000000);
    EXPECT_NE(why.find("is more than the limit of 100000000"), std::string::npos) << c.file << why;
  }

  // Run-length packets past the end of the picture, and an icon directory of
  // 65535 entries that all point past the file.
  const int w = 1000, h = 1000;
  std::string runs = TgaHeader(10, w, h, 24, 0);
  // The shift binds before the comparison, so this adds 4 MiB, or 1048576 packets. The picture of
  // 1000000 pixels is full after 7812.5 of them: one packet crosses the end of the picture and the
  // rest lie wholly beyond it, yet the file must still be read.
  for (int i = 0; i < 4 << 20; i += 4) runs += "\xFF\x10\x20\x30";  // 128 pixels a packet
  const Image flat = xkvcli::Decode(Format::Tga, runs, "runs.tga", 1u << 24);
  ASSERT_EQ(flat.pixels.size(), std::size_t(w) * h);
  // The packet's bytes 10 20 30 are blue, green and red, hence 0x302010.
  EXPECT_TRUE(std::all_of(flat.pixels.begin(), flat.pixels.end(),
                          [](std::uint32_t p) { return (p & 0xFFFFFF) == 0x302010; }));
  // 65535 is the most entries the 16-bit count can hold. Each offset alone is past the end of this
  // file of 1048566 bytes, and offset plus size does not fit 32 bits. With no usable entry, the
  // reader must end with an error and not with an empty picture.
  std::string directory = Le16(0) + Le16(1) + Le16(65535);
  for (int i = 0; i < 65535; ++i)
    directory += std::string(8, '\0') + Le32(0xFFFFFFF0u) + Le32(0x7FFFFFFF);
  EXPECT_EQ(ReadFailure(Format::Ico, directory),
            "in: damaged or truncated ICO (no image lies within the file)");
}

}  // namespace
}  // namespace xkvclitest
