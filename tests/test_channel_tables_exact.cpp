// The per-channel look-up's channel lines: which tables the fit takes as
// lines (the tone curves, in their wide and 16-bit forms) and which it turns
// away, and the kernels on tables from many random tone parameters, each
// value of each channel held to the twin.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "operations/tone.h"
#include "pixels/channel_tables_rows.h"

namespace {

using xkv::ChannelTables;
using Bytes = std::vector<std::uint8_t>;

// The tone operations' curves, as they evaluate them.
using Curve = std::function<std::uint8_t(double)>;
Curve Custom(double a, double b) {
  return [a, b](double v) { return xkv::ClampedByte(v * a + b); };
}
Curve Contrast(double p) {
  return [k = p + 1](double v) { return xkv::ClampedByte((v - 127) * k + 127); };
}
Curve Absolute(double p) {
  return [p](double v) { return xkv::ClampedByte(v + p); };
}
Curve Linear(double p) {
  const double offset = p < 0 ? 0 : p, factor = p < 0 ? (p + 255) / 255 : (255 - p) / 255;
  return [offset, factor](double v) { return xkv::TruncatedLowByte(v * factor + offset); };
}

ChannelTables FromCurves(const Curve& red, const Curve& green, const Curve& blue) {
  std::uint8_t r[256], g[256], b[256];
  for (int v = 0; v < 256; ++v) r[v] = red(v), g[v] = green(v), b[v] = blue(v);
  return xkv::MakeChannelTables(r, g, b);
}

// The fit's answer for tone curves and for tables that are no line: ones
// that fall and rise, power curves (monotonic, but curved), and linear
// brightness past 255, whose low bytes wrap.
TEST(ChannelTablesExact, TheFitTakesToneCurvesAndTurnsAwayTheRest) {
  std::mt19937 rng(1);
  std::uint8_t scrambled[3][256], halves[256], gamma[256], sqrt[256];
  for (int v = 0; v < 256; ++v) {
    for (auto& t : scrambled) t[v] = static_cast<std::uint8_t>(rng());
    halves[v] = static_cast<std::uint8_t>(v ^ 0x80);
    gamma[v] = static_cast<std::uint8_t>(255 * std::pow(v / 255.0, 2.2) + 0.5);
    sqrt[v] = static_cast<std::uint8_t>(std::sqrt(v * 255.0));
  }
  const struct {
    std::string name;
    ChannelTables t;
    bool line;
  } cases[] = {
      {"contrast 0.5", FromCurves(Contrast(0.5), Contrast(0.5), Contrast(0.5)), true},
      {"contrast -1, 40, 0", FromCurves(Contrast(-1), Contrast(40), Contrast(0)), true},
      {"absolute 10.9, -0.5, 255", FromCurves(Absolute(10.9), Absolute(-0.5), Absolute(255)), true},
      {"custom -2 300, 0 77.5, 3.99 -400",
       FromCurves(Custom(-2, 300), Custom(0, 77.5), Custom(3.99, -400)), true},
      {"linear 100, -77, 255", FromCurves(Linear(100), Linear(-77), Linear(255)), true},
      {"scrambled", xkv::MakeChannelTables(scrambled[0], scrambled[1], scrambled[2]), false},
      {"halves swapped in blue only",
       FromCurves(Contrast(0.5), Contrast(0.5),
                  [&](double v) { return halves[static_cast<int>(v)]; }),
       false},
      {"gamma 2.2, square root", xkv::MakeChannelTables(gamma, sqrt, gamma), false},
      {"linear 300, -400, 1000 (wraps)", FromCurves(Linear(300), Linear(-400), Linear(1000)),
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.wide.exact, c.line) << c.name;
    EXPECT_EQ(c.t.narrow.exact, c.line) << c.name;
    if (!c.t.narrow.exact) continue;
    for (int k = 0; k < 3; ++k)
      EXPECT_LE(std::abs(c.t.narrow.mul[k]), 32767) << c.name << " channel " << k;
    EXPECT_EQ(c.t.narrow.mul[3] | c.t.narrow.add[3] | c.t.wide.mul[3] | c.t.wide.add[3], 0)
        << c.name << ": the fourth byte is not 0";
  }
}

// Many random parameters of each tone operation: a row that holds every value
// of each channel (at different places, with tails after each kernel's
// steps) through every kernel the machine runs, on whichever way the tables
// take; and nearly every tone table is a line, so the line is the usual way.
TEST(ChannelTablesExact, RandomToneParametersGiveTheTwinsBytes) {
  std::mt19937_64 rng(99);
  auto uniform = [&](double a, double b) {
    return std::uniform_real_distribution<double>(a, b)(rng);
  };
  const std::function<Curve()> make[] = {
      [&] { return Contrast(uniform(-1.5, 4)); },
      [&] { return Contrast(std::round(uniform(-1, 3) * 100) / 100); },
      [&] { return Absolute(uniform(-300, 300)); },
      [&] { return Custom(uniform(-4, 4), uniform(-400, 400)); },
      [&] { return Linear(uniform(-255, 255)); },
      [&] { return Linear(std::round(uniform(-255, 255))); },
  };
  constexpr std::int32_t kWidth = 300;
  Bytes in(4 * kWidth), want(4 * kWidth), got(4 * kWidth);
  for (int x = 0; x < kWidth; ++x)
    xkv::StorePixel(&in[4 * x], (x & 0xFF) | ((x * 7 + 3) & 0xFF) << 8 |
                                    ((x * 13 + 5) & 0xFF) << 16 | 0x5A000000u);
  const auto kernels = xkv::MachineVariants(xkv::kLookUpRowVariants).subspan(1);
  int wide = 0, narrow = 0, trials = 0;
  for (const auto& m : make)
    for (int i = 0; i < 3000; ++i, ++trials) {
      const ChannelTables t = FromCurves(m(), m(), m());
      wide += t.wide.exact;
      narrow += t.narrow.exact;
      xkv::LookUpRowScalar(want.data(), in.data(), kWidth, t);
      for (const auto& k : kernels) {
        k.function(got.data(), in.data(), kWidth, t);
        ASSERT_EQ(got, want) << k.name << ", maker " << (&m - make) << ", trial " << i;
      }
    }
  EXPECT_GT(wide, trials * 98 / 100);
  EXPECT_GT(narrow, trials * 98 / 100);
}

}  // namespace
