// The sepia vector kernels against their one-pixel twin: every colour once
// for a table of weights and offsets up to their extremes, and short rows at
// every width up to past two vector groups.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "pixels/sepia_rows.h"
#include "testsupport/colour_rows.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Settings = xkv::SepiaSettings<std::int32_t>;

constexpr std::int32_t kSide = xkvtest::kColourSide;
using xkvtest::ColourRow;
using xkvtest::kGuard;
constexpr std::int32_t kBig = std::int32_t{1} << 23;

// wR, wG, wB, offsetR, offsetG, offsetB: the default weights, each weight
// alone, the 16-bit ends, mixed signs, and offsets at and past the points
// where every grey level clamps.
const Settings kCases[] = {
    {306, 601, 116, 0, 0, 0},
    {306, 601, 116, 40, 20, -20},
    {1024, 0, 0, 0, 0, 0},
    {0, 1024, 0, 0, 0, 0},
    {0, 0, 1024, 0, 0, 0},
    {0, 0, 0, 7, -3, 300},
    {32767, 32767, 32767, 0, 0, 0},
    {-32768, -32768, -32768, 0, 0, 0},
    {-32768, -32768, -32768, 24480, 24479, 24481},
    {32767, -32768, 1, -24480, -24479, -24481},
    {-1, -1023, -1025, 255, 256, 254},
    {-5000, 12000, -777, 32767, -32768, 32768},
    {1, 2, 3, kBig, -kBig, -32769},
    {20000, -20000, 20000, -kBig, kBig, 100},
};

// Every variant in the family's table that this machine runs; the first is
// the twin itself.
auto AllPaths() { return xkv::MachineVariants(xkv::kSepiaRowVariants); }
auto FastPaths() { return AllPaths().subspan(1); }

TEST(SepiaRows, TheVectorKernelTakesExactlyThe16BitWeights) {
  EXPECT_TRUE(xkv::SepiaFitsSse2({32767, -32768, 0, kBig, 0, 0}));
  EXPECT_FALSE(xkv::SepiaFitsSse2({32768, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(xkv::SepiaFitsSse2({0, -32769, 0, 0, 0, 0}));
  EXPECT_FALSE(xkv::SepiaFitsSse2({0, 0, 65536, 0, 0, 0}));
}

TEST(SepiaRows, VectorKernelMatchesItsTwinOnEveryColour) {
  std::vector<Bytes> rows;
  for (std::int32_t y = 0; y < kSide; ++y) rows.push_back(ColourRow(y));
  Bytes want(4 * kSide), got(4 * kSide);
  for (const Settings& k : kCases) {
    ASSERT_TRUE(xkv::SepiaFitsSse2(k));
    for (const auto& p : FastPaths())
      for (std::int32_t y = 0; y < kSide; ++y) {
        xkv::SepiaRowScalar(k, want.data(), rows[y].data(), kSide);
        p.function(k, got.data(), rows[y].data(), kSide);
        ASSERT_EQ(got, want) << p.name << " weights " << k.wR << "," << k.wG << "," << k.wB
                             << " offsets " << k.offsetR << "," << k.offsetG << "," << k.offsetB
                             << ", row " << y;
      }
  }
}

// Every width up to past two 16-pixel groups: the twin's bytes, nothing
// written outside the row (an unaligned destination between guard bytes),
// nothing read past it (an input block of exactly the row's bytes, for the
// address sanitiser).
TEST(SepiaRows, ShortRowsAndTailsMatchTheTwinAndStayInTheRow) {
  const Bytes colours = ColourRow(2345);
  for (const Settings& k : kCases)
    for (const auto& p : AllPaths())
      for (std::int32_t width = 1; width <= 33; ++width) {
        const std::size_t used = 4 * std::size_t(width);
        const auto in = std::make_unique<std::uint8_t[]>(used);
        std::copy(colours.begin() + 4 * width + 3, colours.begin() + 4 * width + 3 + used,
                  in.get());
        Bytes want(used), got(used + 8, kGuard);
        xkv::SepiaRowScalar(k, want.data(), in.get(), width);
        p.function(k, got.data() + 1, in.get(), width);
        ASSERT_TRUE(std::equal(want.begin(), want.end(), got.begin() + 1))
            << p.name << " width " << width << ", weights " << k.wR << "," << k.wG << "," << k.wB;
        ASSERT_TRUE(xkvtest::OnlyRowWritten(got, 1, used))
            << p.name << " wrote outside width " << width;
      }
}

}  // namespace
