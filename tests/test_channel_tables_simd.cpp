// The per-channel look-up kernels: the twin against the tables read byte by
// byte, every fast path against the twin on every colour for sets of tables
// that take each of its ways (byte permutes, a channel line, byte shuffles,
// the twin), and short rows at every width and start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "operations/tone.h"
#include "pixels/channel_tables_rows.h"
#include "testsupport/colour_rows.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::int32_t kSide = xkvtest::kColourSide;
using xkvtest::ColourRow;
using xkvtest::kGuard;

struct Tables {
  const char* name;
  std::uint8_t red[256], green[256], blue[256];
  bool line;  // every channel a clamped line (the tone curves), which the fit finds
};

using Curve = std::function<std::uint8_t(double)>;

// Tone curves as the tone operations evaluate them: contrast, custom and
// linear brightness (which keeps the low byte past 0..255).
Curve Contrast(double p) {
  return [k = p + 1](double v) { return xkv::ClampedByte((v - 127) * k + 127); };
}
Curve Custom(double a, double b) {
  return [a, b](double v) { return xkv::ClampedByte(v * a + b); };
}
Curve Linear(double p) {
  const double offset = p < 0 ? 0 : p, factor = p < 0 ? (p + 255) / 255 : (255 - p) / 255;
  return [offset, factor](double v) { return xkv::TruncatedLowByte(v * factor + offset); };
}

// Sets where a mix-up of channels, of table halves (bit 7 of the index) or
// of quarters shows: the three channels differ in every set but the
// constant one, and the scrambled tables differ between every two entries
// 64 or 128 apart. The constant set and the tone curves are lines; the
// others are not, and take the byte shuffles or the twin.
std::vector<Tables> TableCases() {
  std::vector<Tables> cases(7);
  cases[0].name = "identity, inverse, halves swapped";
  cases[1].name = "scrambled";
  cases[2].name = "constant";
  cases[3].name = "steps";
  cases[4].name = "contrast 0.3, -0.2, 1.7";
  cases[5].name = "custom 1.37 -20.1, -2 300, 0.5 0.7";
  cases[6].name = "linear 100, -77, 255";
  const Curve curves[3][3] = {{Contrast(0.3), Contrast(-0.2), Contrast(1.7)},
                              {Custom(1.37, -20.1), Custom(-2, 300), Custom(0.5, 0.7)},
                              {Linear(100), Linear(-77), Linear(255)}};
  for (int i = 2; i < 7; ++i) cases[i].line = i != 3;
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<std::uint8_t>(seed >> 16);
  };
  for (int v = 0; v < 256; ++v) {
    cases[0].red[v] = static_cast<std::uint8_t>(v);
    cases[0].green[v] = static_cast<std::uint8_t>(255 - v);
    cases[0].blue[v] = static_cast<std::uint8_t>(v ^ 0x80);
    cases[1].red[v] = next();
    cases[1].green[v] = next();
    cases[1].blue[v] = next();
    cases[2].red[v] = cases[2].green[v] = cases[2].blue[v] = 0xC3;
    cases[3].red[v] = v < 128 ? 0 : 255;
    cases[3].green[v] = static_cast<std::uint8_t>(v / 64 * 85);
    cases[3].blue[v] = static_cast<std::uint8_t>(v & 0x3F);
    for (int k = 0; k < 3; ++k) {
      cases[4 + k].red[v] = curves[k][0](v);
      cases[4 + k].green[v] = curves[k][1](v);
      cases[4 + k].blue[v] = curves[k][2](v);
    }
  }
  return cases;
}

xkv::ChannelTables Make(const Tables& c) { return xkv::MakeChannelTables(c.red, c.green, c.blue); }

// Every variant in the family's table that this machine runs, but the first:
// the twin itself.
auto FastPaths() { return xkv::MachineVariants(xkv::kLookUpRowVariants).subspan(1); }

TEST(ChannelTableRows, TwinLooksUpEachChannelInItsOwnTable) {
  const Bytes in = ColourRow(901, 0x9E3779B1u);
  Bytes out(4 * kSide);
  for (const Tables& c : TableCases()) {
    xkv::LookUpRowScalar(out.data(), in.data(), kSide, Make(c));
    for (std::int32_t x = 0; x < kSide; ++x) {
      ASSERT_EQ(out[4 * x], c.blue[in[4 * x]]) << c.name << " pixel " << x;
      ASSERT_EQ(out[4 * x + 1], c.green[in[4 * x + 1]]) << c.name << " pixel " << x;
      ASSERT_EQ(out[4 * x + 2], c.red[in[4 * x + 2]]) << c.name << " pixel " << x;
      ASSERT_EQ(out[4 * x + 3], 0) << c.name << " pixel " << x;
    }
  }
}

TEST(ChannelTableRows, FastPathsMatchTheTwinOnEveryColour) {
  if (FastPaths().empty()) GTEST_SKIP() << "this processor runs only the twin";
  std::vector<Bytes> rows;
  for (std::int32_t y = 0; y < kSide; ++y) rows.push_back(ColourRow(y));
  Bytes want(4 * kSide), got(4 * kSide);
  for (const Tables& c : TableCases()) {
    const xkv::ChannelTables t = Make(c);
    // Each way of the kernels is taken by some set: the line ones by the
    // lines, whose 16-bit form the SSE2 and SSSE3 kernels need too.
    ASSERT_EQ(t.wide.exact, c.line) << c.name;
    ASSERT_EQ(t.narrow.exact, c.line) << c.name;
    for (const auto& p : FastPaths())
      for (std::int32_t y = 0; y < kSide; ++y) {
        xkv::LookUpRowScalar(want.data(), rows[y].data(), kSide, t);
        p.function(got.data(), rows[y].data(), kSide, t);
        ASSERT_EQ(got, want) << p.name << ", " << c.name << ", row " << y;
      }
  }
}

// Every width from 1 to past two of the widest step (64 pixels) at every
// start within a vector, for a line and for tables that are none: the twin's
// bytes, nothing written outside the row, nothing read past it (the input,
// at an odd address, ends where the row's bytes end, for the address
// sanitiser).
TEST(ChannelTableRows, ShortRowsAndTailsStayInsideTheRow) {
  if (FastPaths().empty()) GTEST_SKIP() << "this processor runs only the twin";
  const Bytes colours = ColourRow(3001);
  const std::vector<Tables> cases = TableCases();
  for (const Tables* c : {&cases[4], &cases[1]}) {
    const xkv::ChannelTables t = Make(*c);
    for (const auto& p : FastPaths())
      for (std::int32_t width = 1; width <= 129; ++width)
        for (int start = 0; start < 64; start += 3) {
          const std::size_t used = 4 * std::size_t(width);
          const auto block = std::make_unique<std::uint8_t[]>(used + 1);
          const std::uint8_t* in = block.get() + 1;
          std::copy_n(colours.begin() + 4 * 29 * start, used, block.get() + 1);
          Bytes want(used), got(used + 128, kGuard);
          xkv::LookUpRowScalar(want.data(), in, width, t);
          p.function(got.data() + start, in, width, t);
          ASSERT_TRUE(std::equal(want.begin(), want.end(), got.begin() + start))
              << p.name << ", " << c->name << ", width " << width << " start " << start;
          ASSERT_TRUE(xkvtest::OnlyRowWritten(got, start, used))
              << p.name << ", " << c->name << " wrote outside width " << width << " start "
              << start;
        }
  }
}

}  // namespace
