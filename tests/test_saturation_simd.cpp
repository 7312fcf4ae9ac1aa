// The saturation vector kernels against their table-driven twin: every colour
// once for a table of Amounts, and short rows at every width and start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "pixels/saturation_rows.h"
#include "testsupport/colour_rows.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::int32_t kSide = xkvtest::kColourSide;
using xkvtest::ColourRow;
using xkvtest::kGuard;

// Amounts at the ends of the range, where f changes sign or stops mattering
// (|f| of 255 × 256 and its neighbours), where part of f / 255 is 0 or 254,
// and a spread in between.
const std::int32_t kAmounts[] = {INT32_MIN, INT32_MIN + 1,
                                 -65536,    -65535,
                                 -65534,    -33000,
                                 -510,      -509,
                                 -256,      -255,
                                 -254,      -100,
                                 -1,        0,
                                 1,         254,
                                 255,       509,
                                 1000,      32512,
                                 32768,     65024,
                                 65025,     65026,
                                 1 << 20,   INT32_MAX - 255,
                                 INT32_MAX};

// Every variant in the family's table that this machine runs; the first
// wraps the twin.
auto AllPaths() { return xkv::MachineVariants(xkv::kSaturateRowVariants); }
auto FastPaths() { return AllPaths().subspan(1); }

TEST(SaturationRows, ScalarTwinMovesChannelsAroundTheAverage) {
  // A few pixels worked by hand, so that the fast paths are held to a twin
  // that is right: 10 + (40 - 10) × 510 / 255 = 70, and so on.
  const std::uint8_t in[] = {10, 40, 0, 0xEE, 200, 100, 0, 0x11};  // b, g, r, 4th
  std::uint8_t out[8];
  const xkv::SaturationTable t = xkv::MakeSaturationTable(255);  // f = 510
  xkv::SaturateRowScalar(out, in, 2, t);
  // avg 16: b 16 - 12 = 4, g 16 + 48 = 64, r 16 - 32 < 0 → 0.
  // avg 100: b 100 + 200 = 300 → 255, g 100, r 100 - 200 → 0.
  const std::uint8_t want[] = {4, 64, 0, 0, 255, 100, 0, 0};
  EXPECT_TRUE(std::equal(out, out + 8, want));
  // Negative products truncate toward zero: avg 1, f = 254, so -1 × 254 / 255
  // and 1 × 254 / 255 are both 0 and every channel becomes 1.
  const std::uint8_t in2[] = {0, 1, 2, 0x80};
  xkv::SaturateRowScalar(out, in2, 1, xkv::MakeSaturationTable(-1));
  const std::uint8_t want2[] = {1, 1, 1, 0};
  EXPECT_TRUE(std::equal(out, out + 4, want2));
}

TEST(SaturationRows, FastPathsMatchTheTwinOnEveryColour) {
  std::vector<Bytes> rows;
  for (std::int32_t y = 0; y < kSide; ++y) rows.push_back(ColourRow(y));
  Bytes want(4 * kSide), got(4 * kSide);
  for (const std::int32_t amount : kAmounts) {
    const xkv::SaturationTable t = xkv::MakeSaturationTable(amount);
    const xkv::SaturationFactor f = xkv::SplitSaturationFactor(amount);
    for (const auto& p : FastPaths())
      for (std::int32_t y = 0; y < kSide; ++y) {
        xkv::SaturateRowScalar(want.data(), rows[y].data(), kSide, t);
        p.function(got.data(), rows[y].data(), kSide, f, t);
        ASSERT_EQ(got, want) << p.name << " amount " << amount << " row " << y;
      }
  }
}

// Every width from 1 to 33 at every start within a vector: the twin's bytes,
// nothing written outside the row, nothing read past it (the input is a block
// of exactly the row's bytes, for the address sanitiser).
TEST(SaturationRows, ShortRowsAndTailsStayInsideTheRow) {
  const Bytes colours = ColourRow(2049);
  for (const std::int32_t amount : {-300, 0, 700}) {
    const xkv::SaturationTable t = xkv::MakeSaturationTable(amount);
    const xkv::SaturationFactor f = xkv::SplitSaturationFactor(amount);
    for (const auto& p : AllPaths())
      for (std::int32_t width = 1; width <= 33; ++width)
        for (int start = 0; start < 16; ++start) {
          const std::size_t used = 4 * std::size_t(width);
          const auto in = std::make_unique<std::uint8_t[]>(used);
          std::copy(colours.begin() + 4 * 37 * start, colours.begin() + 4 * 37 * start + used,
                    in.get());
          Bytes want(used), got(used + 32, kGuard);
          xkv::SaturateRowScalar(want.data(), in.get(), width, t);
          p.function(got.data() + start, in.get(), width, f, t);
          ASSERT_TRUE(std::equal(want.begin(), want.end(), got.begin() + start))
              << p.name << " amount " << amount << " width " << width << " start " << start;
          ASSERT_TRUE(xkvtest::OnlyRowWritten(got, start, used))
              << p.name << " wrote outside width " << width << " start " << start;
        }
  }
}

}  // namespace
