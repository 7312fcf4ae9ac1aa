// Packed bitmaps as bytes: the decoder behind BMP files, device bitmaps and
// the host's pictures from bitmaps.
#include "base/byte_order.h"
#include "platform/dib_format.h"

#include <gtest/gtest.h>

namespace {

using xkv::dib::Image;

// The tests assemble packed bitmaps byte by byte, run them through the decoder and compare the
// resulting pixels, which come out top row first as 32-bit values. Two small helpers write
// little-endian fields and a 40-byte header, to which each test adds its own masks, colour table
// and rows. One test encodes an image and decodes it again, one covers the less common layouts,
// and the last starts from a valid bitmap and checks that malformed variants are refused.
void Put32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
  xkv::base::StoreLE32(v.data() + at, x);
}

// Fills the size, width, height, planes, bit count, compression and colours-used fields, and
// leaves the rest zero. A negative height passes through the cast unchanged and marks the rows as
// top-down.
std::vector<std::uint8_t> InfoHeader(std::int32_t w, std::int32_t h, int bits,
                                     std::uint32_t compression = 0, std::uint32_t used = 0) {
  std::vector<std::uint8_t> v(40, 0);
  Put32(v, 0, 40);
  Put32(v, 4, static_cast<std::uint32_t>(w));
  Put32(v, 8, static_cast<std::uint32_t>(h));
  v[12] = 1;
  v[14] = static_cast<std::uint8_t>(bits);
  Put32(v, 16, compression);
  Put32(v, 32, used);
  return v;
}

TEST(DibFormat, RoundTripAt24And32Bits) {
  Image img;
  img.width = 3;
  img.height = 2;
  img.pixels = {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00, 0x01020304, 0x05060708};
  for (int bits : {24, 32}) {
    std::vector<std::uint8_t> packed = xkv::dib::EncodePacked(img, bits);
    const std::size_t rowBytes = 12;  // 24 bits: 9 bytes padded to 12; 32 bits: 3 x 4
    ASSERT_EQ(packed.size(), 40 + 2 * rowBytes);
    // The bottom row starts with 0xDDEEFF00, stored as blue 00, green FF, red EE, so its red byte
    // is the third after the header at either depth.
    EXPECT_EQ(packed[40 + 2], 0xEE) << "bottom row first";
    Image back;
    ASSERT_TRUE(xkv::dib::DecodePacked(packed.data(), packed.size(), back));
    ASSERT_EQ(back.width, 3);
    ASSERT_EQ(back.height, 2);
    for (std::size_t i = 0; i < img.pixels.size(); ++i)
      EXPECT_EQ(back.pixels[i], bits == 32 ? img.pixels[i] : img.pixels[i] & 0x00FFFFFF) << bits;
  }
}

TEST(DibFormat, PalettedCoreAndBitFieldForms) {
  // 8-bit, 2 colours used, top-down, width 3 (rows padded to 4).
  std::vector<std::uint8_t> p8 = InfoHeader(3, -2, 8, 0, 2);
  // Table entries are 4 bytes each, so index 0 gives 0x0000FF and index 1 gives 0x00FF00.
  for (std::uint32_t c : {0x000000FFu, 0x0000FF00u})
    p8.resize(p8.size() + 4), Put32(p8, p8.size() - 4, c);
  // The rows are 0, 1, 7 and 1, 1, 0, each followed by one padding byte. The index beyond the
  // table must decode as 0.
  for (std::uint8_t b : {0, 1, 7, 0, 1, 1, 0, 0, 0, 0})
    p8.push_back(b);  // index 7 is beyond the table
  // Cuts the data to the 40-byte header, 8 bytes of table and two 4-byte rows, dropping the two
  // surplus bytes pushed above.
  p8.resize(40 + 8 + 8);
  Image img;
  ASSERT_TRUE(xkv::dib::DecodePacked(p8.data(), p8.size(), img));
  EXPECT_EQ(img.pixels, (std::vector<std::uint32_t>{0xFF, 0xFF00, 0, 0xFF00, 0xFF00, 0xFF}));
  // 12-byte core header, 1 bit, RGBTRIPLE table.
  std::vector<std::uint8_t> core = {12, 0, 0, 0, 2,    0,    1,    0,    1, 0, 1,
                                    0,  0, 0, 0, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 0};
  // The row byte 0x80 is binary 10000000, so the first pixel takes entry 1, white, and the second
  // entry 0, black.
  ASSERT_TRUE(xkv::dib::DecodePacked(core.data(), core.size(), img));
  EXPECT_EQ(img.pixels, (std::vector<std::uint32_t>{0x00FFFFFF, 0}));
  // 16-bit 5-6-5 bit fields.
  std::vector<std::uint8_t> f16 = InfoHeader(1, 1, 16, 3);
  // The three masks take 12 bytes after the header, so the single padded row starts at 52.
  f16.resize(52 + 4);
  Put32(f16, 40, 0xF800), Put32(f16, 44, 0x07E0), Put32(f16, 48, 0x001F);
  // The pixel is 0xF81F. Its five-bit red and blue are both 31 and must widen to the full 0xFF,
  // not to 0xF8.
  f16[52] = 0x1F, f16[53] = 0xF8;  // red full, blue full
  ASSERT_TRUE(xkv::dib::DecodePacked(f16.data(), f16.size(), img));
  EXPECT_EQ(img.pixels[0], 0x00FF00FFu);
}

TEST(DibFormat, RefusesWhatItCannotReadSafely) {
  // Four pixels at 24 bits fill 12 bytes with no padding, so the smallest valid size is 40 + 48.
  // Decoding this first shows that the later refusals come from the changes made to it.
  std::vector<std::uint8_t> ok = InfoHeader(4, 4, 24);
  ok.resize(40 + 12 * 4);
  Image img;
  ASSERT_TRUE(xkv::dib::DecodePacked(ok.data(), ok.size(), img));
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> bad;
  bad.push_back({"one byte short", std::vector<std::uint8_t>(ok.begin(), ok.end() - 1)});
  bad.push_back({"header only", InfoHeader(4, 4, 24)});
  bad.push_back({"zero width", InfoHeader(0, 4, 24)});
  bad.push_back({"negative width", InfoHeader(-4, 4, 24)});
  // The byte size of such an image goes far beyond 32 bits, so it must be refused without a
  // wrapped product passing the length check.
  bad.push_back({"huge", InfoHeader(0x7FFFFFFF, 0x7FFFFFFF, 32)});
  bad.push_back({"rle", InfoHeader(4, 4, 8, 1)});
  bad.push_back({"bit count 3", InfoHeader(4, 4, 3)});
  // Four bits can index 16 colours, so a table of 17 is refused.
  bad.push_back({"too many colours", InfoHeader(4, 4, 4, 0, 17)});
  // 256 entries would need 1024 bytes, but the data ends with the header.
  bad.push_back({"palette cut", InfoHeader(4, 4, 8, 0, 256)});
  bad.push_back({"short header", std::vector<std::uint8_t>(ok.begin(), ok.begin() + 20)});
  // Two bytes do not even hold the 4-byte header size field.
  bad.push_back({"tiny", {40, 0}});
  for (const Case& c : bad) {
    EXPECT_FALSE(xkv::dib::DecodePacked(c.bytes.data(), c.bytes.size(), img)) << c.name;
  }
  EXPECT_FALSE(xkv::dib::DecodePacked(nullptr, 0, img));
  // The two sizes, 48 for the rows and 40 for everything before them, add up to the 88 bytes of
  // the buffer.
  EXPECT_EQ(xkv::dib::BitsSize(ok.data(), ok.size()), 48u);
  EXPECT_EQ(xkv::dib::InfoSize(ok.data(), ok.size()), 40u);
}

}  // namespace
