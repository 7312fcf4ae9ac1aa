// PictureSepiaXKV: the weights, their names, and the grey levels and offsets.
#include <cmath>
#include <limits>

#include "testsupport/case_names.h"
#include "testsupport/filter_fixture.h"

namespace xkvtest {
namespace {

using SepiaTest = FilterTest;

// The tests create a sepia filter instance, set its properties by name, run it on a small picture
// and read the destination's pixels. Each weight is multiplied by 1024 and truncated to an
// integer; the weighted sum over 1024 is the grey level, to which each output channel adds its own
// offset before clamping. FactorBlue holds the green weight and FactorGreen the blue one, which
// callers see and which must stay so. One more test reads the recorded host calls to fix the order
// in which a second run finishes its new destination and lets go of the old one.
TEST_F(SepiaTest, FreshInstanceReportsTheBt601WeightsUnderTheirNames) {
  Obj s = New(kSepia);
  EXPECT_EQ(GetDouble(s, "FactorRed"), 0.299);
  EXPECT_EQ(GetDouble(s, "FactorBlue"), 0.587);   // the green weight
  EXPECT_EQ(GetDouble(s, "FactorGreen"), 0.114);  // the blue weight
  SetDouble(s, "FactorBlue", 0.25);
  SetDouble(s, "FactorGreen", -7.5);
  EXPECT_EQ(GetDouble(s, "FactorRed"), 0.299);
  EXPECT_EQ(GetDouble(s, "FactorBlue"), 0.25);
  EXPECT_EQ(GetDouble(s, "FactorGreen"), -7.5);
}

TEST_F(SepiaTest, EachWeightTakesTheChannelItIsBoundTo) {
  struct Binding {
    const char* factor;
    int shift;  // of the source channel that every output channel then equals
  };
  Obj src = Picture(7, 5, Pattern);
  for (const Binding& b :
       {Binding{"FactorRed", 16}, Binding{"FactorBlue", 8}, Binding{"FactorGreen", 0}}) {
    Obj s = New(kSepia);
    // A new instance starts with all three weights nonzero, so they are cleared first. The one
    // then set to 1 becomes 1024 / 1024 and passes its channel through exactly.
    for (const char* f : {"FactorRed", "FactorBlue", "FactorGreen"}) SetDouble(s, f, 0);
    SetDouble(s, b.factor, 1);
    Obj dst = RunOn(kSepia, s, src);
    ASSERT_TRUE(dst);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 7; ++x)
        ASSERT_EQ(H().Pixel(dst.get(), x, y), (Pattern(x, y) >> b.shift & 255) * 0x010101u)
            << b.factor << " at " << x << "," << y;
  }
}

// Runs the same instance twice: the first run leaves a destination that the second must replace.
// The order wanted is new destination unlocked, old one released, source unlocked.
TEST_F(SepiaTest, NewDestinationIsFinishedBeforeTheOldOneIsReleased) {
  Obj s = New(kSepia);
  Obj src = Picture(3, 2, Pattern);
  Obj old = RunOn(kSepia, s, src);
  ASSERT_TRUE(old);
  // Kept as a plain number to find the release in the call list; the object itself may be gone by
  // then.
  const Ref oldRef = old.get();
  old.reset();  // the instance holds the only reference now
  H().Record(true);
  ASSERT_TRUE(Run(kSepia, s));
  H().Record(false);
  Obj made = Destination(s);
  // Gives the position of the first call of that service on that object, or -1 if there was none.
  auto at = [&](const char* service, Ref object) {
    const auto& calls = H().Calls();
    for (std::size_t i = 0; i < calls.size(); ++i)
      if (calls[i].service == service && !calls[i].args.empty() && calls[i].args[0] == object)
        return static_cast<int>(i);
    return -1;
  };
  const int finished = at("unlockPictureDescription", made.get());
  const int released = at("REALUnlockObject", oldRef);
  const int sourceReleased = at("unlockPictureDescription", src.get());
  // With this at 0 or above, the two comparisons below also fail if either of the other calls is
  // missing, since -1 would come out smaller.
  ASSERT_GE(finished, 0);
  EXPECT_LT(finished, released);
  EXPECT_LT(released, sourceReleased);
}

// A marker compared for exact equality, so no case can use this value as a real weight.
constexpr double kKeep = -1e300;  // leaves the constructor's weight
const std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
const std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

struct GreyCase {
  const char* name;
  double factorRed, factorBlue, factorGreen;  // kKeep: not set
  std::int32_t sepiaRed, sepiaGreen, sepiaBlue;
  std::uint32_t in, out;  // 0x00RRGGBB
};

class SepiaGrey : public FilterTest, public ::testing::WithParamInterface<GreyCase> {};

TEST_P(SepiaGrey, WeightedGreyOver1024PlusOffsetsClamped) {
  const GreyCase& c = GetParam();
  Obj s = New(kSepia);
  // NaN compares unequal to everything, so a NaN weight passes this test and is set like any
  // other.
  if (c.factorRed != kKeep) SetDouble(s, "FactorRed", c.factorRed);
  if (c.factorBlue != kKeep) SetDouble(s, "FactorBlue", c.factorBlue);
  if (c.factorGreen != kKeep) SetDouble(s, "FactorGreen", c.factorGreen);
  SetInt(s, "SepiaRed", c.sepiaRed);
  SetInt(s, "SepiaGreen", c.sepiaGreen);
  SetInt(s, "SepiaBlue", c.sepiaBlue);
  // The source's fourth byte is set and the expected colours have it clear, so the comparison
  // covers that byte as well.
  Obj src = Picture(3, 2, [&](int, int) { return c.in | 0xA5000000u; });
  Obj dst = RunOn(kSepia, s, src);
  ASSERT_TRUE(dst);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      EXPECT_EQ(H().Pixel(dst.get(), x, y), c.out) << std::hex << H().Pixel(dst.get(), x, y);
}

const double kNaN = std::nan("");

// For the mixed case the sum is 100 × 306 + 150 × 601 + 200 × 116 = 143950, and over 1024 that is
// 140, or 0x8C. Offsets are added to the unclamped grey: in weight_saturates grey 2097151 less
// 2097000 leaves 151, or 0x97, where a grey clamped to 255 first would end at 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, SepiaGrey,
    ::testing::Values(
        // The integer weights 306, 601 and 116 add up to 1023.
        GreyCase{"white", kKeep, kKeep, kKeep, 0, 0, 0, 0xFFFFFF, 0xFEFEFE},
        GreyCase{"red", kKeep, kKeep, kKeep, 0, 0, 0, 0xFF0000, 0x4C4C4C},
        GreyCase{"green", kKeep, kKeep, kKeep, 0, 0, 0, 0x00FF00, 0x959595},
        GreyCase{"blue", kKeep, kKeep, kKeep, 0, 0, 0, 0x0000FF, 0x1C1C1C},
        GreyCase{"mid_grey", kKeep, kKeep, kKeep, 0, 0, 0, 0x808080, 0x7F7F7F},
        GreyCase{"mixed", kKeep, kKeep, kKeep, 0, 0, 0, 0x6496C8, 0x8C8C8C},
        GreyCase{"offsets_grey", kKeep, kKeep, kKeep, 40, 20, -20, 0x808080, 0xA7936B},
        GreyCase{"offsets_white", kKeep, kKeep, kKeep, 40, 20, -20, 0xFFFFFF, 0xFFFFEA},
        GreyCase{"offsets_blue", kKeep, kKeep, kKeep, 40, 20, -20, 0x0000FF, 0x443008},
        GreyCase{"offsets_black", kKeep, kKeep, kKeep, 40, 20, -20, 0x000000, 0x281400},
        // s = -512 * 255: grey -127, toward zero.
        GreyCase{"negative_white", -0.5, 0, 0, 300, 0, 0, 0xFFFFFF, 0xAD0000},
        GreyCase{"negative_grey", -0.5, 0, 0, 300, 0, 0, 0x808080, 0xEC0000},
        // -1023.8976 truncates to -1023, not -1024: grey -254, not -255.
        GreyCase{"negative_weight_truncated", -0.9999, 0, 0, 300, 0, 0, 0xFF0000, 0x2E0000},
        // Offsets at the ends of the 32-bit range only clamp.
        GreyCase{"offsets_extreme", kKeep, kKeep, kKeep, kMax, kMin, 0, 0xFFFFFF, 0xFF00FE},
        // A product with 1024 beyond 32 bits saturates: 2^31 - 1 gives grey 2097151.
        GreyCase{"weight_saturates", 1e10, 0, 0, -2097000, 0, kMin, 0x010000, 0x97FF00},
        GreyCase{"weight_saturates_low", -1e10, 0, 0, 2097160, 0, 0, 0x010000, 0x080000},
        // Sums beyond 32 bits are exact: 3 * 255 * 2048000000 / 1024 = 1530000000.
        GreyCase{"sum_beyond_32_bits", 2e6, 2e6, 2e6, -1529999900, kMin, kMax, 0xFFFFFF, 0x6400FF},
        // A weight that is not a number counts as 0.
        GreyCase{"nan_weight", kNaN, 1, 0, 0, 0, 0, 0x0AC81E, 0xC8C8C8}),
    ByName());

}  // namespace
}  // namespace xkvtest
