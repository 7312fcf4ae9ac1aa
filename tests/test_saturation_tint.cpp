// ChangeSaturationXKV and TintPictureXKV.
#include <cstdint>
#include <string>
#include <vector>

#include <utility>

#include "testsupport/case_names.h"
#include "testsupport/host_fixture.h"

namespace xkvtest {
namespace {

// The tests call the saturation and tint methods through the host and compare the pixels of the
// returned picture with worked or computed values. ColourTest builds the source pictures and wraps
// the two calls, so a test sees just an Obj that is false when the method gave nil. The two case
// tables pair an input colour with the exact result and lay their colours out as a one-row
// picture. Further tests compare whole pictures with a formula, 24-bit sources with 32-bit ones,
// and the result of failed host calls with nil.
constexpr const char* kSaturation = "ChangeSaturationXKV(Amount as integer) as picture";
constexpr const char* kTint =
    "TintPictureXKV(source as picture, GreyBase as color, SepiaBase as color) as picture";

// Packs 0x00RRGGBB without masking, so each part must be at most 255: a larger one would spill
// into the channel above. The top byte stays zero, which is what the expected results rely on.
constexpr std::uint32_t RGB(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  return r << 16 | g << 8 | b;
}

class ColourTest : public HostTest {
 protected:
  // One row of the given colours, each with its fourth byte set.
  Obj Row(const std::vector<std::uint32_t>& colours) {
    // The fourth byte is set in the source while the expected colours have it clear, so comparing
    // whole 32-bit values also shows that the byte was not carried over.
    return Picture(static_cast<int>(colours.size()), 1,
                   [&](int x, int) { return 0xA5000000u | colours[x]; });
  }
  Obj Saturate(Ref picture, std::int32_t amount) {
    // The picture is the object the method is called on, not an argument. EXPECT is used here
    // because gtest's ASSERT macros cannot return from a function with a result. A nil result is
    // no failure at this point: the caller decides whether it wanted a picture.
    CallResult r = H().CallPicture(kSaturation, picture, {Value::Int(amount)});
    EXPECT_TRUE(r.found);
    EXPECT_FALSE(r.raised);
    return H().PictureResult(r);
  }
  // Works like Saturate, but the method is a global one, so the source picture goes in as the
  // first argument.
  Obj Tint(Ref picture, std::uint32_t grey, std::uint32_t sepia) {
    CallResult r =
        H().CallGlobal(kTint, {Value::Object(picture), Value::Col(grey), Value::Col(sepia)});
    EXPECT_TRUE(r.found);
    EXPECT_FALSE(r.raised);
    return H().PictureResult(r);
  }
};

// Both values are 0x00RRGGBB. The out value is compared with the whole pixel, fourth byte
// included.
struct PixelCase {
  std::uint32_t in, out;
};

// ---------------------------------------------------------------- saturation

struct SaturationCase {
  const char* name;
  std::int32_t amount;
  std::vector<PixelCase> pixels;
};
// gtest finds this by argument-dependent lookup and prints the case's name where it would
// otherwise dump the bytes of the struct.
void PrintTo(const SaturationCase& c, std::ostream* os) { *os << c.name; }

class SaturationCases : public ColourTest, public ::testing::WithParamInterface<SaturationCase> {};

// The expected channel is avg + (channel - avg) × (Amount + 255) / 255, clamped to 0..255, where
// avg is the integer average of the three channels. For 200, 100, 50 the average is 350 / 3 = 116,
// and with Amount 255 red becomes 116 + 84 × 2 = 284, clamped to 255.
TEST_P(SaturationCases, MovesChannelsAroundTheirAverage) {
  const SaturationCase& c = GetParam();
  std::vector<std::uint32_t> in;
  for (const PixelCase& p : c.pixels) in.push_back(p.in);
  Obj src = Row(in);
  Obj r = Saturate(src.get(), c.amount);
  // Stops the test on nil, since the loop below reads pixels from the result.
  ASSERT_TRUE(r);
  for (std::size_t x = 0; x < c.pixels.size(); ++x)
    EXPECT_EQ(H().Pixel(r.get(), static_cast<int>(x), 0), c.pixels[x].out)
        << c.name << std::hex << ": 0x" << c.pixels[x].in;
}

const std::int32_t kMin = INT32_MIN, kMax = INT32_MAX;

// Amount -255 makes the factor 0 and leaves the average; -510 makes it -255 and mirrors each
// channel about the average, so red 200 becomes 116 - 84 = 32. For Amount 12632002 the factor is
// 12632257, and 170 × 12632257 = 2147483690 is just above 2^31 - 1; a product wrapped to 32 bits
// would turn the 255 into 0. A grey pixel has no distance from its average and stays put at either
// extreme.
INSTANTIATE_TEST_SUITE_P(
    Cases, SaturationCases,
    ::testing::Values(
        SaturationCase{"zero keeps",
                       0,
                       {{RGB(200, 100, 50), RGB(200, 100, 50)}, {RGB(1, 2, 255), RGB(1, 2, 255)}}},
        SaturationCase{
            "-255 greys",
            -255,
            {{RGB(200, 100, 50), RGB(116, 116, 116)}, {RGB(255, 0, 0), RGB(85, 85, 85)}}},
        // -5680 / 255 truncates to -22, not -23.
        SaturationCase{"100 truncates toward zero", 100, {{RGB(200, 100, 50), RGB(232, 94, 25)}}},
        SaturationCase{"255 clamps", 255, {{RGB(200, 100, 50), RGB(255, 84, 0)}}},
        SaturationCase{"-510 reflects", -510, {{RGB(200, 100, 50), RGB(32, 132, 182)}}},
        // f and its products leave 32 bits: the exact result, clamped.
        SaturationCase{"largest Amount",
                       kMax,
                       {{RGB(200, 100, 50), RGB(255, 0, 0)},
                        {RGB(9, 9, 9), RGB(9, 9, 9)},
                        {RGB(85, 86, 85), RGB(85, 255, 85)}}},
        SaturationCase{"smallest Amount",
                       kMin,
                       {{RGB(200, 100, 50), RGB(0, 255, 255)},
                        {RGB(9, 9, 9), RGB(9, 9, 9)},
                        {RGB(255, 0, 0), RGB(0, 255, 255)}}},
        SaturationCase{"first Amount whose product leaves 32 bits",
                       12632002,
                       {{RGB(255, 0, 0), RGB(255, 0, 0)}, {RGB(0, 255, 255), RGB(0, 255, 255)}}}),
    ByName());

// With Amount 0 the factor is 255, which the division cancels exactly, so the colours must come
// back without rounding loss. The source is read again after the call, because the result has to
// be a new picture and not the source changed in place.
TEST_F(ColourTest, SaturationZeroCopiesAndClearsTheFourthByte) {
  Obj src = Picture(7, 5, Pattern);
  Obj r = Saturate(src.get(), 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(H().Info(r.get()).depth, 32);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) {
      ASSERT_EQ(H().Pixel(r.get(), x, y), Rgb(Pattern(x, y)));
      ASSERT_EQ(H().Pixel(src.get(), x, y), Pattern(x, y)) << "source changed";
    }
}

// ---------------------------------------------------------------- tint

struct TintCase {
  const char* name;
  std::uint32_t grey, sepia;
  std::vector<PixelCase> pixels;
};
void PrintTo(const TintCase& c, std::ostream* os) { *os << c.name; }

class TintCases : public ColourTest, public ::testing::WithParamInterface<TintCase> {};

// Grey is the sum of the channels times the matching bytes of the grey base over 255, and each
// output channel is that grey times the matching byte of the sepia base over 255. Clamping comes
// after the tint, and the fraction is dropped last.
TEST_P(TintCases, WeighsGreyAndTintsIt) {
  const TintCase& c = GetParam();
  std::vector<std::uint32_t> in;
  for (const PixelCase& p : c.pixels) in.push_back(p.in);
  Obj src = Row(in);
  Obj r = Tint(src.get(), c.grey, c.sepia);
  ASSERT_TRUE(r);
  for (std::size_t x = 0; x < c.pixels.size(); ++x)
    EXPECT_EQ(H().Pixel(r.get(), static_cast<int>(x), 0), c.pixels[x].out)
        << c.name << std::hex << ": 0x" << c.pixels[x].in;
}

constexpr std::uint32_t kWhite = 0xFFFFFF;

// The sepia case shows that grey keeps its fraction: 200, 100, 50 weigh to about 124.12, and
// 124.12 × 224 / 255 = 109.03 gives green 109, while a grey cut to 124 first would give 108. In
// the sum order case both pixels add up to 2 on paper, yet one must give 2 and the other 1, so the
// order of the additions is part of the result.
INSTANTIATE_TEST_SUITE_P(
    Cases, TintCases,
    ::testing::Values(
        TintCase{"black grey base", 0, kWhite, {{RGB(200, 100, 50), 0}, {kWhite, 0}}},
        TintCase{"white on white sums",
                 kWhite,
                 kWhite,
                 {{RGB(10, 20, 30), RGB(60, 60, 60)}, {RGB(200, 100, 50), kWhite}}},
        // 7 x 85/255 three times sums to 6.999999999999999: truncated to 6.
        TintCase{"thirds truncate",
                 RGB(85, 85, 85),
                 kWhite,
                 {{RGB(200, 100, 50), RGB(116, 116, 116)}, {RGB(7, 7, 7), RGB(6, 6, 6)}}},
        // The sum is (G x wG + R x wR) + B x wB: other groupings round differently.
        TintCase{"sum order",
                 RGB(85, 85, 85),
                 kWhite,
                 {{RGB(1, 1, 4), RGB(2, 2, 2)}, {RGB(1, 4, 1), RGB(1, 1, 1)}}},
        TintCase{"sepia",
                 RGB(76, 150, 29),
                 RGB(255, 224, 176),
                 {{RGB(200, 100, 50), RGB(124, 109, 85)}}},
        TintCase{"red tint only",
                 kWhite,
                 RGB(255, 0, 0),
                 {{RGB(10, 20, 30), RGB(60, 0, 0)}, {RGB(1, 0, 0), RGB(1, 0, 0)}}},
        TintCase{"each weight on its own channel",
                 RGB(255, 0, 0),
                 RGB(255, 255, 255),
                 {{RGB(40, 200, 200), RGB(40, 40, 40)}}},
        TintCase{"green weight", RGB(0, 255, 0), kWhite, {{RGB(200, 40, 200), RGB(40, 40, 40)}}},
        TintCase{"blue weight", RGB(0, 0, 255), kWhite, {{RGB(200, 200, 40), RGB(40, 40, 40)}}},
        TintCase{
            "each tint on its own channel", kWhite, RGB(0, 0, 255), {{RGB(1, 2, 3), RGB(0, 0, 6)}}},
        // The top byte of a colour is ignored.
        TintCase{"top bytes ignored", 0xFF555555u, 0x80FFFFFFu, {{RGB(7, 7, 7), RGB(6, 6, 6)}}},
        TintCase{"top byte alone is black", 0xFF000000u, kWhite, {{RGB(200, 100, 50), 0}}}),
    ByName());

TEST_F(ColourTest, TintClearsTheFourthByteAndLeavesTheSource) {
  Obj src = Picture(7, 5, Pattern);
  Obj r = Tint(src.get(), kWhite, kWhite);
  ASSERT_TRUE(r);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) {
      // Checked apart from the colours, since the source's own pixels are compared with their
      // fourth byte in the next line.
      ASSERT_EQ(H().Pixel(r.get(), x, y) >> 24, 0u);
      ASSERT_EQ(H().Pixel(src.get(), x, y), Pattern(x, y)) << "source changed";
    }
}

// Every pixel of a varied picture against the formula evaluated literally,
// for colours whose weights are not exact in binary.
TEST_F(ColourTest, TintMatchesTheLiteralFormulaEverywhere) {
  Obj src = Picture(33, 9, Pattern);  // odd width: pixels pair up but one
  // The weights are fractions such as 76 / 255 that a double cannot hold exactly, so the expected
  // values below must be computed with the same operations in the same order as the method's.
  for (auto [grey, sepia] :
       {std::pair<std::uint32_t, std::uint32_t>{RGB(76, 150, 29), RGB(255, 224, 176)},
        {RGB(85, 85, 85), RGB(254, 1, 127)},
        {kWhite, RGB(13, 200, 77)}}) {
    Obj r = Tint(src.get(), grey, sepia);
    ASSERT_TRUE(r);
    const double wR = ((grey >> 16) & 0xFF) / 255.0, wG = ((grey >> 8) & 0xFF) / 255.0,
                 wB = (grey & 0xFF) / 255.0;
    // Blue comes first so that index c matches the shift 8 × c used to pack the result.
    const double t[3] = {(sepia & 0xFF) / 255.0, ((sepia >> 8) & 0xFF) / 255.0,
                         ((sepia >> 16) & 0xFF) / 255.0};  // blue, green, red
    for (int y = 0; y < 9; ++y)
      for (int x = 0; x < 33; ++x) {
        const std::uint32_t p = Pattern(x, y);
        // The brackets matter: green and red are added first, then blue. Regrouping can move a sum
        // across a whole number and change the truncated byte.
        const double g = (((p >> 8) & 0xFF) * wG + ((p >> 16) & 0xFF) * wR) + (p & 0xFF) * wB;
        std::uint32_t want = 0;
        for (int c = 0; c < 3; ++c) {
          double v = g * t[c];
          // Grey may reach 765 when all weights are 1, so the clamp must come before the cast and
          // the shift; a larger value would run into the next channel.
          if (v > 255) v = 255;
          want |= static_cast<std::uint32_t>(v) << (8 * c);
        }
        ASSERT_EQ(H().Pixel(r.get(), x, y), want) << x << "," << y;
      }
  }
}

// ---------------------------------------------------------------- both

TEST_F(ColourTest, TwentyFourBitSourceGivesTheSameResultAsThirtyTwo) {
  Obj p32 = Picture(5, 3, Pattern);
  Obj p24 = Picture(5, 3, Pattern, 24);
  // In each pair the first result comes from the 32-bit source and the second from the 24-bit one.
  // Depth and size are checked on the second, which must be 32-bit although its source was not.
  Obj pairs[][2] = {{Saturate(p32.get(), 60), Saturate(p24.get(), 60)},
                    {Tint(p32.get(), RGB(76, 150, 29), RGB(255, 224, 176)),
                     Tint(p24.get(), RGB(76, 150, 29), RGB(255, 224, 176))}};
  for (auto& [a, b] : pairs) {
    ASSERT_TRUE(a && b);
    PictureInfo info = H().Info(b.get());
    EXPECT_EQ(info.depth, 32);
    EXPECT_EQ(info.width, 5);
    EXPECT_EQ(info.height, 3);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x) EXPECT_EQ(H().Pixel(b.get(), x, y), H().Pixel(a.get(), x, y));
  }
}

TEST_F(ColourTest, NilAndFailuresGiveNil) {
  // The helpers still expect the method to be found and nothing to be raised, so every failure
  // here must show as plain nil.
  EXPECT_FALSE(Saturate(0, 10));
  EXPECT_FALSE(Tint(0, kWhite, kWhite));
  Obj src = Picture(3, 3, Pattern);
  // Fails the creation of the destination. The failure is armed anew before each call under test.
  H().FailCall("newPicture", 1);
  EXPECT_FALSE(Saturate(src.get(), 10));
  H().FailCall("newPicture", 1);
  EXPECT_FALSE(Tint(src.get(), kWhite, kWhite));
  // The source is locked first, so the second lock fails when the source is already held and the
  // destination already exists.
  H().FailCall("REALLockPictureDescription", 2);  // the destination's lock
  EXPECT_FALSE(Saturate(src.get(), 10));
  H().FailCall("REALLockPictureDescription", 2);
  EXPECT_FALSE(Tint(src.get(), kWhite, kWhite));
}

}  // namespace
}  // namespace xkvtest
