// PictureLut3DXKV: the table accessors and the tetrahedral interpolation.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "testsupport/case_names.h"
#include "testsupport/filter_fixture.h"

namespace xkvtest {
namespace {

using Lut3DTest = FilterTest;

// Valid indices on each axis are 0 to 17, but a channel value divided by 17 gives at most 15, so
// an interpolation needs only nodes 0 to 15. The tests treat positions 16 and 17 as storage that a
// Run must not read.
constexpr int kPositions = 18;
const double kNaN = std::nan("");

// The flat order has red outermost and the component innermost: Index(0, 1, 0, 0) is 54 and
// Index(17, 17, 17, 2) is 17495, the last entry. There is no range check, so callers must pass
// indices already in range.
int Index(int r, int g, int b, int x) { return ((r * kPositions + g) * kPositions + b) * 3 + x; }

TEST_F(Lut3DTest, FreshInstanceGivesBlack) {
  Obj lut = New(kLut3D);
  Obj src = HostTest::Picture(7, 5, Pattern);
  Obj dst = RunOn(kLut3D, lut, src);
  ASSERT_TRUE(dst);
  PictureInfo info = H().Info(dst.get());
  EXPECT_EQ(info.width, 7);
  EXPECT_EQ(info.height, 5);
  EXPECT_EQ(info.depth, 32);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) {
      // The whole pixel is compared, so the top byte must be 0 as well as the three channels.
      EXPECT_EQ(H().Pixel(dst.get(), x, y), 0u);
      EXPECT_EQ(H().Pixel(src.get(), x, y), Pattern(x, y)) << "source changed";
    }
}

TEST_F(Lut3DTest, TableStoresEveryPositionAndIgnoresIndicesOutOfRange) {
  Obj lut = New(kLut3D);
  struct Written {
    int r, g, b, x;
    double v;
  };
  // The values show that entries are kept as doubles and not clamped when stored: one is negative,
  // and 1e300 would not survive a narrowing to float.
  const Written inRange[] = {{0, 0, 0, 0, -3.25}, {17, 17, 17, 2, 12.5}, {15, 3, 9, 1, 1e300}};
  for (const Written& w : inRange) SetTable(lut, w.r, w.g, w.b, w.x, w.v);
  const std::int32_t lo = std::numeric_limits<std::int32_t>::min();
  const std::int32_t hi = std::numeric_limits<std::int32_t>::max();
  // Each index has to be checked on its own, because a check of the flat position alone would let
  // some of these through: (0, 0, 18, 0) works out to 54, the place of (0, 1, 0, 0). The extreme
  // 32-bit values would overflow such a calculation.
  const int outOfRange[][4] = {{18, 0, 0, 0},   {0, 18, 0, 0},   {0, 0, 18, 0}, {0, 0, 0, 3},
                               {-1, 0, 0, 0},   {0, -1, 0, 0},   {0, 0, -1, 0}, {0, 0, 0, -1},
                               {17, 17, 17, 3}, {17, 17, 18, 0}, {lo, 0, 0, 0}, {0, 0, 0, hi}};
  for (const auto& i : outOfRange) {
    // The read must give 0.0 rather than 99.0. That alone would not notice a write that landed on
    // another entry, which is why the whole table is compared afterwards.
    SetTable(lut, i[0], i[1], i[2], i[3], 99.0);
    EXPECT_EQ(Table(lut, i[0], i[1], i[2], i[3]), 0.0)
        << i[0] << "," << i[1] << "," << i[2] << "," << i[3];
  }
  // Nothing but the three written entries changed.
  std::vector<double> want(kPositions * kPositions * kPositions * 3, 0.0);
  for (const Written& w : inRange) want[Index(w.r, w.g, w.b, w.x)] = w.v;
  for (int r = 0; r < kPositions; ++r)
    for (int g = 0; g < kPositions; ++g)
      for (int b = 0; b < kPositions; ++b)
        for (int x = 0; x < 3; ++x)
          ASSERT_EQ(Table(lut, r, g, b, x), want[Index(r, g, b, x)])
              << r << "," << g << "," << b << "," << x;
}

// A distinct value for every used node and component, with a fractional part
// that truncation drops.
double NodeValue(int r, int g, int b, int x) {
  // Values run from 0.75 to 239.75, so none clamps. Node (1, 2, 3) gives 291 % 200 = 91, hence
  // 91.75, 111.75 and 131.75 for the three components, which truncate to 91, 111 and 131; rounding
  // would give 92, 112 and 132.
  return (r * 256 + g * 16 + b) % 200 + 20 * x + 0.75;
}
std::uint32_t NodeColor(int r, int g, int b) {
  auto c = [&](int x) { return static_cast<std::uint32_t>(NodeValue(r, g, b, x)); };
  return c(0) << 16 | c(1) << 8 | c(2);
}

TEST_F(Lut3DTest, ChannelsOnTheGridTakeOneNode) {
  Obj lut = New(kLut3D);
  FillUsedNodes(lut, NodeValue);
  // Positions 16 and 17 hold values that would show if Run used them, even
  // with weight 0.
  for (int i = 0; i < kPositions; ++i)
    for (int j = 0; j < kPositions; ++j)
      for (int x = 0; x < 3; ++x)
        for (int hi : {16, 17}) {
          // NaN times 0 is still NaN, so even a weightless read spoils the sum. This matters for
          // channel 255, whose next node would be 16.
          SetTable(lut, hi, i, j, x, kNaN);
          SetTable(lut, i, hi, j, x, kNaN);
          SetTable(lut, i, j, hi, x, kNaN);
        }
  struct Case {
    int r, g, b;     // channel values, multiples of 17
    int nr, ng, nb;  // the node they stand for
  };
  const Case cases[] = {
      {17, 34, 51, 1, 2, 3},    {0, 0, 0, 0, 0, 0},      {255, 255, 255, 15, 15, 15},
      {238, 0, 255, 14, 0, 15}, {51, 255, 17, 3, 15, 1}, {255, 0, 0, 15, 0, 0},
      {0, 255, 0, 0, 15, 0},    {0, 0, 255, 0, 0, 15},   {136, 85, 204, 8, 5, 12}};
  const int n = static_cast<int>(std::size(cases));
  // The source's top byte is set to 0xA5 while NodeColor leaves it 0, so the comparison also fails
  // if Run copies that byte through.
  Obj src = HostTest::Picture(
      n, 1, [&](int x, int) { return 0xA5000000u | Rgb3(cases[x].r, cases[x].g, cases[x].b); });
  Obj dst = RunOn(kLut3D, lut, src);
  ASSERT_TRUE(dst);
  for (int i = 0; i < n; ++i)
    EXPECT_EQ(H().Pixel(dst.get(), i, 0), NodeColor(cases[i].nr, cases[i].ng, cases[i].nb))
        << cases[i].r << "," << cases[i].g << "," << cases[i].b;
}

TEST_F(Lut3DTest, HundredMixesNodesFiveAndSix) {
  Obj lut = New(kLut3D);
  // Every other node would push a channel to 255 if it had any weight.
  FillUsedNodes(lut, [](int r, int g, int b, int x) {
    if (r == 5 && g == 5 && b == 5) return x == 0 ? 100.0 : x == 1 ? 0.0 : 200.0;
    if (r == 6 && g == 6 && b == 6) return x == 0 ? 0.0 : x == 1 ? 100.0 : 50.0;
    return 1000.0;
  });
  // 0x64 is 100 = 5 * 17 + 15. The three fractions are equal, so both middle corners of the
  // tetrahedron get weight 0 and only the two ends of the cell's diagonal count.
  Obj src = HostTest::Picture(1, 1, [](int, int) { return 0x00646464u; });
  Obj dst = RunOn(kLut3D, lut, src);
  // 2/17 of node 5 plus 15/17 of node 6: 11.76, 88.24, 23.53 + 44.12.
  EXPECT_EQ(H().Pixel(dst.get(), 0, 0), Rgb3(11, 88, 67));
}

TEST_F(Lut3DTest, IdentityTableGivesInputOrOneLower) {
  Obj lut = New(kLut3D);
  FillUsedNodes(lut, [](int r, int g, int b, int x) {
    return 17.0 * (x == 0 ? r : x == 1 ? g : b);
  });
  Obj src = HostTest::Picture(
      256, 64, [](int x, int y) { return Rgb3(x, (x + 17 * y) & 255, (x * 7 + y * 13) & 255); });
  Obj dst = RunOn(kLut3D, lut, src);
  ASSERT_TRUE(dst);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 256; ++x) {
      const std::uint32_t in = H().Pixel(src.get(), x, y), out = H().Pixel(dst.get(), x, y);
      ASSERT_EQ(out >> 24, 0u);
      // With all three channels on the grid the result is a node's own value.
      const bool onGrid =
          (in >> 16 & 255) % 17 == 0 && (in >> 8 & 255) % 17 == 0 && (in & 255) % 17 == 0;
      // Off the grid the weighted sum can land a hair below the whole number, and truncation then
      // gives one less. On the grid the fractions are 0, so there is no rounding and the match
      // must be exact.
      for (int shift : {0, 8, 16}) {
        const int i = (in >> shift) & 255, o = (out >> shift) & 255;
        if (onGrid)
          ASSERT_EQ(o, i) << "at " << x << "," << y;
        else
          ASSERT_TRUE(o == i || o == i - 1)
              << "in " << i << " out " << o << " at " << x << "," << y;
      }
    }
}

// The interpolation as the class documents it, evaluated literally.
std::uint32_t Interpolate(const std::vector<double>& t, std::uint32_t color) {
  struct Axis {
    int i0, i1;
    double f;
  };
  // For 100 this gives nodes 5 and 6 with fraction 15/17. For 255 it gives node 15 twice with
  // fraction 0; without the cut at 15 the upper node would be 16.
  auto axis = [](int c) { return Axis{c / 17, std::min(c / 17 + 1, 15), (c % 17) / 17.0}; };
  const Axis R = axis((color >> 16) & 255), G = axis((color >> 8) & 255), B = axis(color & 255);
  const double fr = R.f, fg = G.f, fb = B.f;
  const int r0 = R.i0, r1 = R.i1, g0 = G.i0, g1 = G.i1, b0 = B.i0, b1 = B.i1;
  double f1, f2, f3;
  int v1[3], v2[3];
  // Callers pass the fractions in descending order, then the two corners met on the way from (r0,
  // g0, b0) to (r1, g1, b1) when the axis with the largest fraction is stepped first.
  auto set = [&](double a, double b, double c, std::initializer_list<int> p,
                 std::initializer_list<int> q) {
    f1 = a, f2 = b, f3 = c;
    std::copy(p.begin(), p.end(), v1);
    std::copy(q.begin(), q.end(), v2);
  };
  // The first matching order wins a tie. With finite entries that is harmless, since the corner on
  // which tied orders differ has weight 0: when fg equals fb, f2 - f3 is 0 and the second corner
  // drops out.
  if (fr >= fg && fg >= fb)
    set(fr, fg, fb, {r1, g0, b0}, {r1, g1, b0});
  else if (fr >= fb && fb >= fg)
    set(fr, fb, fg, {r1, g0, b0}, {r1, g0, b1});
  else if (fb >= fr && fr >= fg)
    set(fb, fr, fg, {r0, g0, b1}, {r1, g0, b1});
  else if (fg >= fr && fr >= fb)
    set(fg, fr, fb, {r0, g1, b0}, {r1, g1, b0});
  else if (fg >= fb && fb >= fr)
    set(fg, fb, fr, {r0, g1, b0}, {r0, g1, b1});
  else
    set(fb, fg, fr, {r0, g0, b1}, {r0, g1, b1});
  std::uint32_t out = 0;
  for (int x = 0; x < 3; ++x) {
    // The weights add up to 1: fractions 10/17, 5/17 and 2/17 give 7/17, 5/17, 3/17 and 2/17.
    // Results are compared byte for byte, so regrouping or reordering these terms can change a
    // result that lies next to a whole number.
    const double v = (1 - f1) * t[Index(r0, g0, b0, x)] +
                     (f1 - f2) * t[Index(v1[0], v1[1], v1[2], x)] +
                     (f2 - f3) * t[Index(v2[0], v2[1], v2[2], x)] + f3 * t[Index(r1, g1, b1, x)];
    // Clamping must come before the cast, as converting a double outside the target's range is
    // undefined. NaN would pass both comparisons and reach the cast, so the tables given here must
    // be finite.
    const std::uint32_t byte = v < 0 ? 0 : v > 255 ? 255 : static_cast<std::uint32_t>(v);
    out |= byte << (16 - 8 * x);
  }
  return out;
}

class Lut3DFormula : public FilterTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(Lut3DFormula, TetrahedralInterpolationInEveryOrderOfTheFractions) {
  std::vector<double> t(kPositions * kPositions * kPositions * 3);
  if (std::string(GetParam()) == "random") {
    // Values a little beyond 0 to 255, so that some results clamp.
    std::uint32_t seed = 12345;
    for (double& v : t) {
      seed = seed * 1664525u + 1013904223u;
      // The top 24 bits of the seed become a fraction from 0 up to but not including 1, so entries
      // lie from -30 to just under 290. The fixed seed makes each run use the same table.
      v = (seed >> 8) / double(1 << 24) * 320.0 - 30.0;
    }
  } else {
    // The identity: its results fall on or a hair beside whole numbers, where
    // any change in the order or form of the arithmetic shows in the bytes.
    for (int r = 0; r < kPositions; ++r)
      for (int g = 0; g < kPositions; ++g)
        for (int b = 0; b < kPositions; ++b)
          for (int x = 0; x < 3; ++x) t[Index(r, g, b, x)] = 17.0 * (x == 0 ? r : x == 1 ? g : b);
  }
  Obj lut = New(kLut3D);
  for (int r = 0; r < kPositions; ++r)
    for (int g = 0; g < kPositions; ++g)
      for (int b = 0; b < kPositions; ++b)
        for (int x = 0; x < 3; ++x) SetTable(lut, r, g, b, x, t[Index(r, g, b, x)]);
  // Rows 0 to 16: every triple of remainders mod 17 (all six orders and every
  // tie between fractions) at varied cells. Rows 17 to 20: channels at 255.
  auto color = [](int x, int y) -> std::uint32_t {
    std::uint32_t h = static_cast<std::uint32_t>(x * 2654435761u + y * 40503u);
    h ^= h >> 13;
    if (y < 17) {
      // With 289 columns and 17 rows, each of the 4913 remainder triples comes up exactly once: x
      // = 40, y = 5 gives 2, 6 and 5.
      const int mr = x / 17, mg = x % 17, mb = y;
      auto c = [](int m, std::uint32_t cell) {
        // Cells go from 0 to 14, so the largest value is 17 * 14 + 16 = 254 and the remainder is
        // kept intact.
        return std::min<std::uint32_t>(17 * (cell % 15) + m, 255);
      };
      return Rgb3(c(mr, h), c(mg, h >> 4), c(mb, h >> 8)) | 0xA5000000u;
    }
    std::uint32_t v = h & 0xFFFFFF;
    // At 255 the lower and upper node of that axis coincide. Rows 17, 18 and 19 force this for
    // red, green and blue in turn, while the other channels keep their hashed values.
    if (y == 17) v |= 0xFF0000;
    if (y == 18) v |= 0x00FF00;
    if (y == 19) v |= 0x0000FF;
    return v;
  };
  const int w = 289, h = 21;
  Obj src = HostTest::Picture(w, h, color);
  Obj dst = RunOn(kLut3D, lut, src);
  ASSERT_TRUE(dst);
  // The mask removes the 0xA5 top byte before the reference calculation, whose result has a top
  // byte of 0.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      ASSERT_EQ(H().Pixel(dst.get(), x, y), Interpolate(t, color(x, y) & 0xFFFFFF))
          << std::hex << "colour " << (color(x, y) & 0xFFFFFF) << std::dec << " at " << x << ","
          << y;
}

INSTANTIATE_TEST_SUITE_P(Tables, Lut3DFormula, ::testing::Values("random", "identity"),
                         NamedBy([](const char* table) { return table; }));

struct ClampCase {
  const char* name;
  double entry;  // every node holds it in every component
  std::uint32_t channel;
};

class Lut3DClamp : public FilterTest, public ::testing::WithParamInterface<ClampCase> {};

TEST_P(Lut3DClamp, ConstantTablesClampAndTruncate) {
  const ClampCase& c = GetParam();
  Obj lut = New(kLut3D);
  // With all nodes equal, the position inside the cell hardly matters, so any source picture tests
  // just the conversion to bytes. The NaN case requires 0, which depends on how the clamp orders
  // its comparisons.
  FillUsedNodes(lut, [&](int, int, int, int) { return c.entry; });
  Obj src = HostTest::Picture(5, 3, Pattern);
  Obj dst = RunOn(kLut3D, lut, src);
  ASSERT_TRUE(dst);
  // Multiplying by 0x010101 repeats the byte in all three channels: 254 becomes 0xFEFEFE, with a
  // top byte of 0.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x)
      EXPECT_EQ(H().Pixel(dst.get(), x, y), c.channel * 0x010101u) << x << "," << y;
}

INSTANTIATE_TEST_SUITE_P(Cases, Lut3DClamp,
                         ::testing::Values(ClampCase{"above", 300, 255}, ClampCase{"below", -5, 0},
                                           ClampCase{"truncated", 254.9, 254},
                                           ClampCase{"small", 0.999, 0}, ClampCase{"nan", kNaN, 0}),
                         ByName());

// Every Run reads the table as it is at that moment, whichever instance ran
// before: rows long enough for the block kernels and rows shorter.
TEST_F(Lut3DTest, EachRunUsesItsOwnTableAsItIsThen) {
  Obj high = New(kLut3D), low = New(kLut3D);
  FillUsedNodes(high, [](int, int, int, int) { return 300.0; });
  FillUsedNodes(low, [](int, int, int, int) { return -5.0; });
  Obj wide = HostTest::Picture(40, 2, Pattern), narrow = HostTest::Picture(5, 1, Pattern);
  // A failed ASSERT inside the lambda leaves only the lambda, so the later steps still run; the
  // step name tells which one failed.
  auto expect = [&](Obj& lut, Obj& src, std::uint32_t want, const char* step) {
    Obj dst = RunOn(kLut3D, lut, src);
    ASSERT_TRUE(dst) << step;
    const PictureInfo info = H().Info(dst.get());
    for (int y = 0; y < info.height; ++y)
      for (int x = 0; x < info.width; ++x)
        ASSERT_EQ(H().Pixel(dst.get(), x, y), want) << step << " at " << x << "," << y;
  };
  // The order matters: switching instances, then going back to the first, exposes table data
  // shared or left over between them, as the two tables give opposite colours.
  expect(high, wide, 0xFFFFFFu, "first instance");
  expect(low, wide, 0u, "second instance");
  expect(high, narrow, 0xFFFFFFu, "first instance, narrow");
  // The same instance has already run with 300 everywhere, so anything it kept from that table
  // would still give white in the next step.
  FillUsedNodes(high, [](int, int, int, int) { return -5.0; });
  expect(high, wide, 0u, "first instance, table changed");
}

}  // namespace
}  // namespace xkvtest
