// PicturetoBinaryStringXKV and BinaryStringtoPictureXKV: the "PPIC" string.
#include <climits>

#include "base/byte_order.h"
#include "bridges/binary_string.h"
#include "formats/binary_picture.h"
#include "platform/win32/native_books.h"

#include "testsupport/case_names.h"
#include "testsupport/host_fixture.h"

namespace xkvtest {
namespace {

// Drives the writer and reader of the PPIC string through the test host and compares exact bytes,
// pixels and nil results. The fixture's Write and Read wrap the two global methods, so a test can
// feed one's output to the other or hand the reader bytes built by Header. The rejection cases
// each spoil a string's length or a header field and expect nil. The length test at the end needs
// no host and calls the length function directly.
constexpr const char* kWrite = "PicturetoBinaryStringXKV(p as picture) as string";
constexpr const char* kRead = "BinaryStringtoPictureXKV(data as String) as Picture";

// A header with the given fields, reserved bytes zero.
std::string Header(std::uint32_t total, std::uint32_t w, std::uint32_t h,
                   std::uint32_t offset = 40) {
  // Each number takes four big-endian bytes: total length at 4, width at 8, height at 12, the
  // value 32 at 16 and the data offset at 20. The 16 zeros from 24 fill the header to 40 bytes,
  // the default offset.
  return "PPIC" + xkv::base::BE32Bytes(total) + xkv::base::BE32Bytes(w) + xkv::base::BE32Bytes(h) +
         xkv::base::BE32Bytes(32) + xkv::base::BE32Bytes(offset) + std::string(16, '\0');
}

// The 2 × 1 picture (1, 2, 3), (4, 5, 6) as its 46 bytes.
const std::string kExample = Header(46, 2, 1) + std::string("\x01\x02\x03\x04\x05\x06", 6);

class BinaryStringTest : public HostTest {
 protected:
#if !defined(_WIN32)
  // The allocation failure is global state, so it is disarmed here even when a test ends before
  // using it up.
  void TearDown() override {
    XkvNativeFailGlobalAllocAt(0);
    HostTest::TearDown();
  }
#endif
  // The written string's bytes; nullopt for nil.
  std::optional<std::string> Write(Ref picture) {
    Obj s(&H(), H().CallGlobal(kWrite, {Value::Object(picture)}).value.ref);
    if (!s) return std::nullopt;
    EXPECT_EQ(H().StringEncoding(s.get()), 0xFFFFu);
    return H().StringBytes(s.get());
  }
  Obj Read(const std::string& bytes) {
    Obj s = H().NewString(bytes);
    return ReadRef(s.get());
  }
  // Takes a reference rather than bytes so that a nil string, reference 0, can be passed as well.
  Obj ReadRef(Ref s) {
    return H().PictureResult(H().CallGlobal(kRead, {Value::Object(s, ParamType::String)}));
  }
};

TEST_F(BinaryStringTest, TheTwoPixelExampleBothWays) {
  // The top bytes 0x80 and 0x7F must not reach the string, which has three bytes per pixel.
  Obj p = Picture(2, 1, [](int x, int) { return x ? 0x7F040506u : 0x80010203u; });
  EXPECT_EQ(Write(p.get()), kExample);
  Obj back = Read(kExample);
  ASSERT_TRUE(back);
  PictureInfo info = H().Info(back.get());
  EXPECT_EQ(info.width, 2);
  EXPECT_EQ(info.height, 1);
  EXPECT_EQ(info.depth, 32);
  const std::uint8_t* bits = H().Bits(back.get());
  // In memory a pixel is blue, green, red and a zero byte, so (1, 2, 3) in the string comes back
  // as 3, 2, 1, 0.
  EXPECT_EQ(std::vector<std::uint8_t>(bits, bits + 8),
            (std::vector<std::uint8_t>{3, 2, 1, 0, 6, 5, 4, 0}));
}

TEST_F(BinaryStringTest, RoundTripKeepsColourAndDropsTheFourthByte) {
  Obj p = Picture(7, 5, Pattern);  // every fourth byte 0xA5
  std::optional<std::string> s = Write(p.get());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), 40u + 3 * 7 * 5);
  Obj back = Read(*s);
  ASSERT_TRUE(back);
  EXPECT_EQ(H().Info(back.get()).width, 7);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) ASSERT_EQ(H().Pixel(back.get(), x, y), Rgb(Pattern(x, y)));
  // Other depths are written as their 32-bit conversion.
  Obj p24 = Picture(7, 5, Pattern, 24);
  EXPECT_EQ(Write(p24.get()), s);
}

TEST_F(BinaryStringTest, ReaderTakesTheDataOffsetFromTheHeader) {
  // Pixel data 4 bytes later than usual; fixed value and reserved bytes junk.
  std::string s = Header(50, 2, 1, 44) + "junk" + std::string("\x0A\x0B\x0C\x0D\x0E\x0F", 6);
  // Byte 19 is the low byte of the big-endian word at 16, so this turns 32 into 7; byte 30 lies in
  // the reserved range 24 to 39.
  s[19] = 7;
  s[30] = 'x';
  Obj p = Read(s);
  ASSERT_TRUE(p);
  EXPECT_EQ(H().Pixel(p.get(), 0, 0), 0x000A0B0Cu);
  EXPECT_EQ(H().Pixel(p.get(), 1, 0), 0x000D0E0Fu);
  // An offset inside the header is read from there too.
  Obj q = Read(Header(46, 2, 1, 0) + "abcdef");
  ASSERT_TRUE(q);
  EXPECT_EQ(H().Pixel(q.get(), 0, 0), 0x00505049u);  // "PPI"
}

struct Rejection {
  const char* name;
  std::string bytes;
};

class BinaryStringRejects : public BinaryStringTest,
                            public ::testing::WithParamInterface<Rejection> {};

TEST_P(BinaryStringRejects, GivesNilWithoutReadingPastTheString) {
  // The host string holds exactly these bytes, so the sanitizer build sees any
  // read beyond them.
  EXPECT_FALSE(Read(GetParam().bytes));
  // Read's input string is released by now, so a count above zero would mean that the refused read
  // left an object behind.
  EXPECT_EQ(H().GetBooks().liveObjects, 0u);
}

// Exactly the 3 * 2 * 1 bytes a 2 x 1 picture needs, so those cases fail only for the field they
// alter.
const std::string kPixels6(6, '\x11');

// Several sizes would pass a careless check. In both_negative, -2 * -1 gives 2 pixels, which fit
// the 6 bytes, so signs must be tested before the product. In triple_wraps_32, a 32-bit product
// would be 2, also within 6. Offset 41 needs 41 + 6 = 47 of 46 bytes, and offset -1 would give an
// end of 5 if its sign were ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, BinaryStringRejects,
    ::testing::Values(
        Rejection{"empty", ""}, Rejection{"short", kExample.substr(0, 23)},
        Rejection{"header_only_short", kExample.substr(0, 39)},
        Rejection{"magic", "PPIc" + kExample.substr(4)},
        Rejection{"total_plus_one", Header(47, 2, 1) + kPixels6},
        Rejection{"total_minus_one", Header(45, 2, 1) + kPixels6},
        Rejection{"width_zero", Header(40, 0, 1)}, Rejection{"height_zero", Header(40, 1, 0)},
        Rejection{"both_negative", Header(46, 0xFFFFFFFE, 0xFFFFFFFF) + kPixels6},
        Rejection{"width_negative", Header(46, 0xFFFFFFFA, 1) + kPixels6},
        Rejection{"one_pixel_short", Header(45, 2, 1) + kPixels6.substr(1)},
        Rejection{"product_wraps_32", Header(46, 0x40000000, 4) + kPixels6},  // 3wh = 3 * 2^32
        Rejection{"triple_wraps_32", Header(46, 0x55555556, 1) + kPixels6},   // 3w = 2^32 + 2
        Rejection{"huge", Header(46, 0x7FFFFFFF, 0x7FFFFFFF) + kPixels6},     // beyond 2^63
        Rejection{"offset_past_end", Header(46, 2, 1, 47) + kPixels6},
        Rejection{"offset_short_by_one", Header(46, 2, 1, 41) + kPixels6},
        Rejection{"offset_negative", Header(46, 2, 1, 0xFFFFFFFF) + kPixels6},
        Rejection{"offset_most_negative", Header(46, 2, 1, 0x80000000) + kPixels6},
        Rejection{"offset_max", Header(46, 2, 1, 0x7FFFFFFF) + kPixels6}),
    ByName());

TEST_F(BinaryStringTest, NilAndHostFailuresGiveNil) {
  EXPECT_FALSE(ReadRef(0));
  EXPECT_EQ(Write(0), std::nullopt);
  H().FailCall("newPicture", 1);
  EXPECT_FALSE(Read(kExample));
  Obj p = Picture(3, 2, Pattern);
  H().FailCall("REALBuildString", 1);
  EXPECT_EQ(Write(p.get()), std::nullopt);  // the working buffer is freed too (books)
#if !defined(_WIN32)
  XkvNativeFailGlobalAllocAt(1);
  EXPECT_EQ(Write(p.get()), std::nullopt);
#endif
  // The same picture is written after both failures, which shows that they were spent and left
  // nothing behind that blocks a later call.
  EXPECT_TRUE(Write(p.get()));
}

// The writer's length, worked without wrapping: nothing beyond what a host
// string can hold (2^31 - 1 bytes) is ever written.
TEST(BinaryPictureLength, FitsTheFormatOrIsZero) {
  struct Case {
    std::int32_t w, h;
    std::uint32_t want;
  };
  const std::int32_t largest = (INT32_MAX - 40) / 3;  // 715827869 pixels
  // The largest count is exact: 3 * 715827869 + 40 = 2^31 - 1. Zero width still gives the bare
  // header's 40, though the reader refuses such a picture. With 32-bit wrapping, 65536 x 65536
  // would give 40 and 0x55555556 x 1 would give 42 instead of 0.
  for (const Case& c : {Case{2, 1, 46}, Case{0, 5, 40}, Case{7, 5, 145},
                        Case{largest, 1, INT32_MAX}, Case{1, largest, INT32_MAX},
                        Case{largest + 1, 1, 0}, Case{65536, 65536, 0}, Case{0x55555556, 1, 0},
                        Case{INT32_MAX, INT32_MAX, 0}, Case{-1, 5, 0}, Case{5, INT32_MIN, 0}})
    EXPECT_EQ(xkv::BinaryPictureLength(c.w, c.h), c.want) << c.w << " x " << c.h;
}

}  // namespace
}  // namespace xkvtest
