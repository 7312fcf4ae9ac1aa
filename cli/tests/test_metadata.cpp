// What the tool carries from the input file to its outputs besides the
// pixels: only a colour profile of RGB colours, which every output holds,
// and the EXIF block without the thumbnail of the unprocessed picture.
#include <libexif/exif-data.h>

#include <cstring>
#include <memory>

#include "base/byte_order.h"
#include "cli/tests/tool.h"

namespace xkvclitest {
namespace {

using xkvcli::PictureMeta;

class Metadata : public CliTest {
 protected:
  void Copy(const std::string& fixture) {
    fs::copy_file(PictureFixture(fixture), dir / fixture, fs::copy_options::overwrite_existing);
  }
  PictureMeta MetaOf(const std::string& name) {
    PictureMeta meta;
    Read(name, &meta);
    return meta;
  }
};

// ------------------------------------------------------------------ profiles
TEST_F(Metadata, ProfileOfAnotherColourSpaceIsNotWrittenIntoRgbOutputs) {
  for (const char* input : {"cmyk-icc.jpg", "grey-icc.jpg"}) {
    Copy(input);
    ASSERT_NE(MetaOf(input).icc, "") << input << " has lost its profile";
    for (const char* output : {"out.jpg", "out.png", "out.tif", "out.webp"}) {
      SCOPED_TRACE(std::string(input) + " to " + output);
      const ToolResult r = Tool({"run", input, "InvertXKV", "-o", output});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(MetaOf(output).icc.size(), 0u);
    }
  }
}

// Well-formed RGB profiles are carried as they are; any other is not.
TEST(RgbProfile, KeepsOnlyWellFormedRgbProfiles) {
  const std::string rgb = ReadBytes(PictureFixture("test.icc"));
  ASSERT_GT(rgb.size(), 144u);
  auto with = [&](std::size_t at, const std::string& bytes) {
    std::string p = rgb;
    p.replace(at, bytes.size(), bytes);
    return p;
  };
  struct Case {
    const char* name;
    std::string profile;
    bool kept;
  };
  const Case cases[] = {
      {"RGB", rgb, true},
      {"padded after its declared size", rgb + std::string(4, '\0'), true},
      {"grey", with(16, "GRAY"), false},
      {"CMYK", with(16, "CMYK"), false},
      {"connection space not XYZ or Lab (a device link)", with(20, "RGB "), false},
      {"truncated", rgb.substr(0, rgb.size() - 1), false},
      {"shorter than its header", rgb.substr(0, 100), false},
      {"declared smaller than its header", with(0, xkv::base::BE32Bytes(100)), false},
      {"without its signature", with(36, "abcd"), false},
      {"more tags than it holds", with(128, xkv::base::BE32Bytes(0x7FFFFFFF)), false},
      {"a tag beyond its end", with(132 + 8, xkv::base::BE32Bytes(0xFFFFFFFF)), false},
      {"empty", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(xkvcli::RgbProfile(c.profile), c.kept ? c.profile : "") << c.name;
}

// ------------------------------------------------------------------ EXIF
struct ExifFree {
  void operator()(ExifData* d) const { exif_data_unref(d); }
};

// What libexif finds in a block (from its TIFF header on).
struct ExifFacts {
  std::string artist;
  bool exposureTime = false;
  unsigned secondIfdEntries = 0;
  unsigned thumbnailBytes = 0;
};

ExifFacts Facts(const std::string& exif) {
  const std::string block = std::string("Exif\0\0", 6) + exif;
  std::unique_ptr<ExifData, ExifFree> d(exif_data_new());
  exif_data_unset_option(d.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_load_data(d.get(), reinterpret_cast<const unsigned char*>(block.data()),
                      static_cast<unsigned>(block.size()));
  ExifFacts f;
  if (ExifEntry* a = exif_content_get_entry(d->ifd[EXIF_IFD_0], EXIF_TAG_ARTIST))
    f.artist.assign(reinterpret_cast<const char*>(a->data),
                    strnlen(reinterpret_cast<const char*>(a->data), a->size));
  f.exposureTime = exif_content_get_entry(d->ifd[EXIF_IFD_EXIF], EXIF_TAG_EXPOSURE_TIME) != nullptr;
  f.secondIfdEntries = d->ifd[EXIF_IFD_1]->count;
  f.thumbnailBytes = d->data ? d->size : 0;
  return f;
}

// Turned upright (libexif writes the block again with orientation 1) or
// kept as stored (the block as the file has it), the output's EXIF keeps its
// tags, in IFD0 and in the EXIF directory, but neither the thumbnail's IFD
// nor the thumbnail's bytes.
TEST_F(Metadata, JpegOutputKeepsTheExifButNotItsThumbnail) {
  Copy("thumb.jpg");
  const PictureMeta in = MetaOf("thumb.jpg");
  const ExifFacts inFacts = Facts(in.exif);
  ASSERT_EQ(inFacts.artist, "xkvpic-test");
  ASSERT_GT(inFacts.thumbnailBytes, 100u);
  ASSERT_NE(in.exif.find("\xFF\xD8\xFF"), std::string::npos);
  struct Case {
    std::vector<std::string> flags;
    int orientation;
  };
  for (const Case& c : {Case{{}, 1}, Case{{"--no-autorotate"}, 6}}) {
    SCOPED_TRACE(c.flags.empty() ? "upright" : "as stored");
    std::vector<std::string> args = {"run", "thumb.jpg", "InvertXKV", "-o", "out.jpg"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const ToolResult r = Tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const PictureMeta out = MetaOf("out.jpg");
    const ExifFacts f = Facts(out.exif);
    EXPECT_EQ(f.artist, "xkvpic-test");
    EXPECT_TRUE(f.exposureTime);
    EXPECT_EQ(xkvcli::ExifOrientation(out.exif), c.orientation);
    EXPECT_EQ(f.secondIfdEntries, 0u);
    EXPECT_EQ(f.thumbnailBytes, 0u);
    // Not merely unlinked: the thumbnail's JPEG is gone from the block.
    EXPECT_EQ(out.exif.find("\xFF\xD8\xFF"), std::string::npos);
    EXPECT_LE(out.exif.size() + inFacts.thumbnailBytes, in.exif.size());
  }
}

// A little-endian block laid out by hand, as some writers do: IFD0 (an
// artist and the EXIF IFD's pointer), then IFD1 and its 16-byte thumbnail,
// then the artist's name and the EXIF IFD (an exposure time) after them.
// thumbnailTags: 0x0201 and 0x0202 for a JPEG, 0x0111 and 0x0117 for strips.
constexpr std::size_t kLink = 34, kIfd1 = 38, kThumbnail = 68, kAfter = 84;
std::string ThumbnailInTheMiddle(std::uint32_t offsetTag = 0x0201,
                                 std::uint32_t lengthTag = 0x0202) {
  std::string b("II*\0", 4);
  auto u16 = [&](std::uint32_t v) { b += xkv::base::LE32Bytes(v).substr(0, 2); };
  auto u32 = [&](std::uint32_t v) { b += xkv::base::LE32Bytes(v); };
  auto entry = [&](std::uint32_t tag, std::uint32_t type, std::uint32_t count,
                   std::uint32_t value) { u16(tag), u16(type), u32(count), u32(value); };
  u32(8);
  u16(2), entry(0x013B, 2, 12, kAfter), entry(0x8769, 4, 1, 96), u32(kIfd1);
  u16(2), entry(offsetTag, 4, 1, kThumbnail), entry(lengthTag, 4, 1, 16), u32(0);
  b += std::string("\xFF\xD8\xFF\xDB", 4) + std::string(10, 'T') + "\xFF\xD9";
  b += std::string("xkvpic-test\0", 12);
  u16(1), entry(0x829A, 5, 1, 114), u32(0);
  u32(1), u32(250);
  return b;
}

// Not at the end, the thumbnail's IFD and bytes are cleared and unlinked,
// and every other byte stays where it was, for the tags that point there.
TEST(ExifWithoutThumbnail, ClearsAThumbnailThatIsNotAtTheEnd) {
  for (const auto& tags : {std::pair{0x0201u, 0x0202u}, std::pair{0x0111u, 0x0117u}}) {
    SCOPED_TRACE(tags.first);
    const std::string in = ThumbnailInTheMiddle(tags.first, tags.second);
    const std::string out = xkvcli::ExifWithoutThumbnail(in);
    ASSERT_EQ(out.size(), in.size());
    EXPECT_EQ(out.substr(0, kLink), in.substr(0, kLink));
    EXPECT_EQ(out.substr(kLink, kAfter - kLink), std::string(kAfter - kLink, '\0'));
    EXPECT_EQ(out.substr(kAfter), in.substr(kAfter));
    const ExifFacts f = Facts(out);
    EXPECT_EQ(f.artist, "xkvpic-test");
    EXPECT_TRUE(f.exposureTime);
    EXPECT_EQ(f.secondIfdEntries, 0u);
    // Without a thumbnail, a block stays as it is.
    EXPECT_EQ(xkvcli::ExifWithoutThumbnail(out), out);
  }
}

// Offsets and counts that point anywhere, and the block cut short at every
// byte: nothing read or written outside it, nothing added, and no IFD1 left.
TEST(ExifWithoutThumbnail, DamagedBlocks) {
  const std::string good = ThumbnailInTheMiddle();
  struct Change {
    const char* name;
    std::vector<std::pair<std::size_t, std::uint32_t>> words;  // LE32 at each offset
  };
  const Change changes[] = {
      {"IFD1 beyond the end", {{kLink, 0xFFFFFFF0u}}},
      {"IFD1 is IFD0", {{kLink, 8}}},
      {"IFD1 with more entries than the block holds", {{kIfd1, 0xFFFFu | (0x0201u << 16)}}},
      {"thumbnail beyond the end", {{kIfd1 + 10, 0xFFFFFFF0u}}},
      {"thumbnail longer than the block", {{kIfd1 + 22, 0xFFFFFFFFu}}},
      {"thumbnail over IFD0", {{kIfd1 + 10, 4}}},
      {"EXIF IFD is IFD0", {{30, 8}}},
      {"a billion strips",
       {{kIfd1 + 2, 0x0111u | (4u << 16)},
        {kIfd1 + 6, 0x40000000u},
        {kIfd1 + 14, 0x0117u | (4u << 16)},
        {kIfd1 + 18, 0x40000000u}}},
  };
  std::vector<std::pair<std::string, std::string>> blocks;
  for (const Change& c : changes) {
    std::string b = good;
    for (const auto& [at, v] : c.words) xkv::base::StoreLE32(b.data() + at, v);
    blocks.emplace_back(c.name, b);
  }
  for (std::size_t n = 0; n < good.size(); ++n)
    blocks.emplace_back("cut at " + std::to_string(n), good.substr(0, n));
  for (const auto& [name, block] : blocks) {
    SCOPED_TRACE(name);
    const std::string out = xkvcli::ExifWithoutThumbnail(block);
    EXPECT_LE(out.size(), block.size());
    const ExifFacts f = Facts(out);
    EXPECT_EQ(f.secondIfdEntries, 0u);
    EXPECT_EQ(f.thumbnailBytes, 0u);
  }
}

}  // namespace
}  // namespace xkvclitest
