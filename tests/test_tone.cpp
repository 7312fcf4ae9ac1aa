// Tone curves: custom, contrast, absolute and linear brightness.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "operations/tone.h"

#include "testsupport/case_names.h"
#include "testsupport/host_fixture.h"

namespace xkvtest {
namespace {

// Runs each tone method through the host by its declaration text and compares the pixels of the
// picture it returns. A table of curve points sends grey one-row pictures through ToneCurve,
// covering clamping, wrapping, NaN and infinities. Two plain tests take the conversions from
// double to byte on their own. The remaining tests use ToneTest::Call on whole pictures: neutral
// values, channel order, one-value against three-value forms, a 24-bit source, and nil results.
constexpr const char* kCustom = "ChangeCustomXKV(a as double, b as double) as picture";
// Moves a value away from 127 by the factor 1 + x, then clamps: with x = 0.5, 100 gives 127 - 27 ×
// 1.5 = 86.5, stored as 86.
constexpr const char* kContrast = "ChangeContrastXKV(x as double) as picture";
constexpr const char* kContrast3 =
    "ChangeContrastXKV(xr as double, xg as double, xb as double) as picture";
constexpr const char* kAbsolute = "ChangeBrightnessAbsoluteXKV(x as double) as picture";
constexpr const char* kAbsolute3 =
    "ChangeBrightnessAbsoluteXKV(r as double, g as double, b as double) as picture";
// For positive x the table's points fit in × (255 - x) / 255 + x, and for negative x in × (255 +
// x) / 255. So 128 gives 177.8 with 100 and 77.8 with -100, stored as 177 and 77.
constexpr const char* kLinear = "ChangeBrightnessLinearXKV(x as double) as picture";
constexpr const char* kLinear3 =
    "ChangeBrightnessLinearXKV(r as double, g as double, b as double) as picture";

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

std::vector<Value> Doubles(const std::vector<double>& ds) {
  std::vector<Value> v;
  for (double d : ds) v.push_back(Value::Dbl(d));
  return v;
}

class ToneTest : public HostTest {
 protected:
  // Finds the method by its declaration text and returns the result picture, empty when the method
  // gave nil, so callers test it themselves. EXPECT is used because gtest's fatal ASSERT macros
  // need a function returning void.
  Obj Call(const char* decl, Ref picture, const std::vector<double>& params) {
    CallResult r = H().CallPicture(decl, picture, Doubles(params));
    EXPECT_TRUE(r.found) << decl;
    EXPECT_FALSE(r.raised) << decl;
    return H().PictureResult(r);
  }
};

// ---------------------------------------------------------------- curve points

struct Point {
  // Both must lie in 0 to 255: they are multiplied by 0x010101 into a pixel, and a larger number
  // would spill into the next channel.
  int in, out;
};
struct CurveCase {
  const char* name;
  const char* decl;
  // In declaration order. For the custom curve that is the factor, then the offset: {0.5, 0.7}
  // takes 255 to 128.2, stored as 128.
  std::vector<double> params;
  std::vector<Point> points;  // the same curve in every channel
};
void PrintTo(const CurveCase& c, std::ostream* os) { *os << c.name; }

class ToneCurve : public ToneTest, public ::testing::WithParamInterface<CurveCase> {};

// One pixel per point, grey, with the fourth byte set: each channel must map
// to the expected value and the fourth byte must come out 0.
TEST_P(ToneCurve, MapsEachChannelValue) {
  const CurveCase& c = GetParam();
  const int n = static_cast<int>(c.points.size());
  Obj src = Picture(n, 1, [&](int x, int) {
    return 0xA5000000u | static_cast<std::uint32_t>(c.points[x].in) * 0x010101u;
  });
  Obj r = Call(c.decl, src.get(), c.params);
  ASSERT_TRUE(r);
  // The whole 32-bit pixel is compared, so the 0 expected in the fourth byte is checked together
  // with the three channels.
  for (int x = 0; x < n; ++x)
    EXPECT_EQ(H().Pixel(r.get(), x, 0), static_cast<std::uint32_t>(c.points[x].out) * 0x010101u)
        << c.name << ": " << c.points[x].in << " should give " << c.points[x].out;
}

// Infinite parameters give NaN where the arithmetic meets 0 × inf or inf - inf, and NaN stores 0:
// contrast inf gives 0 at the pivot but 255 at 128. Linear -510 takes 22 to -22, whose low byte is
// 234. Linear 1e300 gives 0 even for 255, since the 255 is lost beside so large a number.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToneCurve,
    ::testing::Values(
        // Contrast pivots on 127, not 127.5 or 128.
        CurveCase{"contrast -1", kContrast, {-1}, {{0, 127}, {127, 127}, {128, 127}, {255, 127}}},
        CurveCase{
            "contrast 1", kContrast, {1}, {{0, 0}, {127, 127}, {128, 129}, {200, 255}, {255, 255}}},
        CurveCase{"contrast 0.5 truncates", kContrast, {0.5}, {{100, 86}, {128, 128}, {200, 236}}},
        CurveCase{"contrast -0.5 pulls in", kContrast, {-0.5}, {{0, 63}, {127, 127}, {255, 191}}},
        CurveCase{"absolute 10.9", kAbsolute, {10.9}, {{0, 10}, {250, 255}}},
        CurveCase{"absolute -0.5", kAbsolute, {-0.5}, {{0, 0}, {100, 99}}},
        CurveCase{"custom 0.5 0.7", kCustom, {0.5, 0.7}, {{1, 1}, {0, 0}, {255, 128}}},
        CurveCase{
            "custom 2 -50", kCustom, {2, -50}, {{0, 0}, {24, 0}, {26, 2}, {100, 150}, {200, 255}}},
        CurveCase{"linear 100", kLinear, {100}, {{0, 100}, {128, 177}, {255, 255}}},
        CurveCase{"linear -100", kLinear, {-100}, {{0, 0}, {128, 77}, {255, 155}}},
        CurveCase{"linear 255", kLinear, {255}, {{0, 255}, {128, 255}, {255, 255}}},
        CurveCase{"linear -255", kLinear, {-255}, {{0, 0}, {128, 0}, {255, 0}}},
        // Linear brightness is not clamped: the low 8 bits are kept.
        CurveCase{"linear 300 wraps", kLinear, {300}, {{0, 44}, {255, 255}}},
        CurveCase{"linear -510 wraps negative", kLinear, {-510}, {{0, 0}, {22, 234}, {255, 1}}},
        // The integer part must fit 32 bits, or the byte is 0.
        CurveCase{"linear just below 2^31", kLinear, {2147483647.5}, {{0, 255}}},
        CurveCase{"linear 2^31", kLinear, {2147483648.0}, {{0, 0}}},
        CurveCase{"linear 1e300", kLinear, {1e300}, {{0, 0}, {1, 0}, {255, 0}}},
        CurveCase{"linear minus 1e300", kLinear, {-1e300}, {{0, 0}, {1, 0}, {255, 0}}},
        // Not-a-number values store 0; infinities clamp where the curve clamps.
        CurveCase{"contrast NaN", kContrast, {kNaN}, {{0, 0}, {127, 0}, {255, 0}}},
        CurveCase{"custom NaN offset", kCustom, {1, kNaN}, {{0, 0}, {200, 0}}},
        CurveCase{"absolute plus inf", kAbsolute, {kInf}, {{0, 255}, {255, 255}}},
        CurveCase{"absolute minus inf", kAbsolute, {-kInf}, {{0, 0}, {255, 0}}},
        CurveCase{"custom inf: 0 x inf is NaN", kCustom, {kInf, 0}, {{0, 0}, {1, 255}}},
        CurveCase{
            "contrast inf: pivot is NaN", kContrast, {kInf}, {{126, 0}, {127, 0}, {128, 255}}},
        CurveCase{"linear plus inf", kLinear, {kInf}, {{0, 0}, {128, 0}, {255, 0}}},
        CurveCase{"linear minus inf", kLinear, {-kInf}, {{0, 0}, {128, 0}, {255, 0}}},
        CurveCase{"linear NaN", kLinear, {kNaN}, {{0, 0}, {255, 0}}}),
    ByName());

// ---------------------------------------------------------------- the byte store

TEST(ToneBytes, TruncatesTowardZeroAndKeepsTheLowByteOfWhatFits) {
  // -1.5 truncates to -1, low byte 255, and -2147483647.9 to -2147483647, low byte 1. The range
  // rule shows at -2147483649, whose low byte would be 255 but which stores 0; for 2147483648 the
  // low byte is 0 either way.
  struct {
    double t;
    int byte;
  } cases[] = {
      {254.9, 254},       {0.99, 0},          {-0.99, 0},          {300.0, 44},
      {-22.0, 234},       {-1.5, 255},        {2147483647.9, 255}, {2147483648.0, 0},
      {-2147483647.9, 1}, {-2147483649.0, 0}, {1e19, 0},           {-1e19, 0},
      {kInf, 0},          {-kInf, 0},         {kNaN, 0},           {-kNaN, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(xkv::TruncatedLowByte(c.t), c.byte) << c.t;
}

TEST(ToneBytes, ClampsStrictlyBeforeTruncating) {
  // The clamp comes before the conversion, so 300 gives 255 here where the low-byte store gives
  // 44, and infinities end at 0 or 255. 254.999 gives 254: nothing is rounded up.
  struct {
    double t;
    int byte;
  } cases[] = {
      {255.0, 255}, {255.5, 255}, {254.999, 254}, {300.0, 255}, {-0.5, 0},
      {-300.0, 0},  {kInf, 255},  {-kInf, 0},     {kNaN, 0},    {0.0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(xkv::ClampedByte(c.t), c.byte) << c.t;
}

// ---------------------------------------------------------------- whole pictures

TEST_F(ToneTest, NeutralParametersCopyColourAndClearTheFourthByte) {
  // Neutral means factor 1 and offset 0 for the custom curve. The others take 0, since contrast
  // adds the 1 to its factor itself.
  const struct {
    const char* decl;
    std::vector<double> params;
  } neutral[] = {{kCustom, {1, 0}},    {kContrast, {0}},        {kContrast3, {0, 0, 0}},
                 {kAbsolute, {0}},     {kAbsolute3, {0, 0, 0}}, {kLinear, {0}},
                 {kLinear3, {0, 0, 0}}};
  Obj src = Picture(7, 5, Pattern);  // odd width, every fourth byte set
  for (const auto& n : neutral) {
    Obj r = Call(n.decl, src.get(), n.params);
    ASSERT_TRUE(r) << n.decl;
    PictureInfo info = H().Info(r.get());
    EXPECT_EQ(info.width, 7);
    EXPECT_EQ(info.height, 5);
    EXPECT_EQ(info.depth, 32);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 7; ++x) {
        ASSERT_EQ(H().Pixel(r.get(), x, y), Rgb(Pattern(x, y)))
            << n.decl << " at " << x << "," << y;
        // The source is read after the call, fourth byte included, so a method that worked in
        // place would fail.
        ASSERT_EQ(H().Pixel(src.get(), x, y), Pattern(x, y)) << "source changed";
      }
  }
}

// Each parameter of a three-value form reaches its own channel: one channel
// is forced to a constant, one to another constant (or left), one left alone.
TEST_F(ToneTest, ThreeValueFormsTakeRedGreenBlueInOrder) {
  enum Keep { kSame = -1 };
  // The parameters force a constant whatever the pixel holds: absolute or linear 255 gives 255,
  // -255 gives 0, contrast -1 gives 127, and 0 leaves a channel alone. Swapped parameters would
  // put the constant in the wrong channel.
  const struct {
    const char* decl;
    std::vector<double> params;
    int red, green, blue;  // a constant, or kSame
  } cases[] = {
      {kAbsolute3, {255, 0, 0}, 255, kSame, kSame}, {kAbsolute3, {0, -255, 255}, kSame, 0, 255},
      {kContrast3, {-1, 0, 0}, 127, kSame, kSame},  {kContrast3, {0, 0, -1}, kSame, kSame, 127},
      {kLinear3, {255, -255, 0}, 255, 0, kSame},    {kLinear3, {0, 255, -255}, kSame, 255, 0},
  };
  Obj src = Picture(9, 3, Pattern);
  for (const auto& c : cases) {
    Obj r = Call(c.decl, src.get(), c.params);
    ASSERT_TRUE(r) << c.decl;
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 9; ++x) {
        const std::uint32_t s = Pattern(x, y);
        auto channel = [](int want, std::uint32_t same) {
          return want == kSame ? same : static_cast<std::uint32_t>(want);
        };
        const std::uint32_t want = channel(c.red, (s >> 16) & 0xFF) << 16 |
                                   channel(c.green, (s >> 8) & 0xFF) << 8 |
                                   channel(c.blue, s & 0xFF);
        ASSERT_EQ(H().Pixel(r.get(), x, y), want) << c.decl << " at " << x << "," << y;
      }
  }
}

// The one-value forms are the three-value forms with the value in every channel.
TEST_F(ToneTest, OneValueFormsEqualThreeValueForms) {
  // The 256 pixels hold each grey level once, so the two forms are compared over the whole curve.
  Obj src = Picture(
      16, 16, [](int x, int y) { return static_cast<std::uint32_t>(y * 16 + x) * 0x010101u; });
  const std::pair<const char*, const char*> pairs[] = {
      {kContrast, kContrast3}, {kAbsolute, kAbsolute3}, {kLinear, kLinear3}};
  for (const auto& [one, three] : pairs)
    for (double x : {-0.6, 41.3, -137.2, 3.5}) {
      Obj a = Call(one, src.get(), {x});
      Obj b = Call(three, src.get(), {x, x, x});
      ASSERT_TRUE(a && b) << one;
      // Equal results would also come from two methods that merely copy, so at least one pixel has
      // to differ from the source.
      bool changed = false;
      for (int y = 0; y < 16; ++y)
        for (int xx = 0; xx < 16; ++xx) {
          ASSERT_EQ(H().Pixel(a.get(), xx, y), H().Pixel(b.get(), xx, y)) << one << " " << x;
          changed |= H().Pixel(a.get(), xx, y) != H().Pixel(src.get(), xx, y);
        }
      EXPECT_TRUE(changed) << one << " " << x << " left the picture as it was";
    }
}

// Other depths are read through their 32-bit copy and give the same result.
TEST_F(ToneTest, TwentyFourBitSourceGivesTheSameResultAsThirtyTwo) {
  Obj p32 = Picture(5, 3, Pattern);
  Obj p24 = Picture(5, 3, Pattern, 24);
  for (const char* decl : {kContrast, kLinear}) {
    Obj a = Call(decl, p32.get(), {0.8});
    Obj b = Call(decl, p24.get(), {0.8});
    ASSERT_TRUE(a && b) << decl;
    EXPECT_EQ(H().Info(b.get()).depth, 32);
    EXPECT_EQ(H().Info(b.get()).width, 5);
    EXPECT_EQ(H().Info(b.get()).height, 3);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x) EXPECT_EQ(H().Pixel(b.get(), x, y), H().Pixel(a.get(), x, y));
  }
}

TEST_F(ToneTest, NilAndFailuresGiveNil) {
  const std::pair<const char*, std::vector<double>> calls[] = {
      {kCustom, {1, 0}},       {kContrast, {1}}, {kContrast3, {1, 1, 1}}, {kAbsolute, {1}},
      {kAbsolute3, {1, 1, 1}}, {kLinear, {1}},   {kLinear3, {1, 1, 1}}};
  Obj src = Picture(3, 3, Pattern);
  for (const auto& [decl, params] : calls) {
    // Call also expects that nothing is raised, so each failure has to come back as a plain nil.
    EXPECT_FALSE(Call(decl, 0, params)) << decl;
    H().FailCall("newPicture", 1);
    EXPECT_FALSE(Call(decl, src.get(), params)) << decl;
    // The number relies on the source being locked first; with the two locks swapped, the second
    // would be the source's.
    H().FailCall("REALLockPictureDescription", 2);  // the destination's lock
    EXPECT_FALSE(Call(decl, src.get(), params)) << decl;
  }
}

}  // namespace
}  // namespace xkvtest
