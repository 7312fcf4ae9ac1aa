// The tint vector kernels against their one-pixel twin: the twin on pixels
// worked by hand, every colour once for a table of grey and tint colours,
// and short rows at every width and start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "pixels/tint_rows.h"
#include "testsupport/colour_rows.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::int32_t kSide = xkvtest::kColourSide;
using xkvtest::ColourRow;
using xkvtest::kGuard;

// Grey base and tint base as 0xRRGGBB, turned into weights as the method does.
struct Colours {
  std::uint32_t grey, tint;
};
xkv::TintSettings Settings(Colours c) {
  auto part = [](std::uint32_t colour, int shift) { return ((colour >> shift) & 0xFF) / 255.0; };
  return {part(c.grey, 16), part(c.grey, 8), part(c.grey, 0),
          part(c.tint, 16), part(c.tint, 8), part(c.tint, 0)};
}

// Black (every grey 0), white on white (sums up to 765, clamped), thirds
// (sums just below an integer), the usual sepia, and uneven weights with a
// tint channel of 0.
const Colours kCases[] = {
    {0x000000, 0xFFFFFF}, {0xFFFFFF, 0xFFFFFF}, {0x555555, 0xFFFFFF},
    {0x4C961D, 0xFFE0B0}, {0x010203, 0xFF0080}, {0xFE7F01, 0x3CC8FF},
};

// Every variant in the family's table that this machine runs; the first is
// the twin itself.
auto AllPaths() { return xkv::MachineVariants(xkv::kTintRowVariants); }
auto FastPaths() { return AllPaths().subspan(1); }

TEST(TintRows, ScalarTwinWeighsSumsAndTruncates) {
  // b, g, r, 4th: red 200 green 100 blue 50, then grey 7, then white.
  const std::uint8_t in[] = {50, 100, 200, 0xEE, 7, 7, 7, 0x11, 255, 255, 255, 0};
  std::uint8_t out[12];
  struct Want {
    Colours c;
    std::uint8_t bytes[12];
  };
  const Want wants[] = {
      // (100 + 200 + 50) / 3 = 116.67; 7 × 85/255 × 3 is 6.999999999999999.
      {{0x555555, 0xFFFFFF}, {116, 116, 116, 0, 6, 6, 6, 0, 255, 255, 255, 0}},
      // Grey 124.12, tinted by 1, 224/255 and 176/255; grey 7.000000000000001.
      {{0x4C961D, 0xFFE0B0}, {85, 109, 124, 0, 4, 6, 7, 0, 176, 224, 255, 0}},
      // Sums above 255 clamp per channel.
      {{0xFFFFFF, 0xFFFFFF}, {255, 255, 255, 0, 21, 21, 21, 0, 255, 255, 255, 0}},
  };
  for (const Want& w : wants) {
    xkv::TintRowScalar(out, in, 3, Settings(w.c));
    EXPECT_TRUE(std::equal(out, out + 12, w.bytes)) << std::hex << w.c.grey << " " << w.c.tint;
  }
}

TEST(TintRows, FastPathsMatchTheTwinOnEveryColour) {
  std::vector<Bytes> rows;
  for (std::int32_t y = 0; y < kSide; ++y) rows.push_back(ColourRow(y));
  Bytes want(4 * kSide), got(4 * kSide);
  for (const Colours& c : kCases) {
    const xkv::TintSettings k = Settings(c);
    for (const auto& p : FastPaths())
      for (std::int32_t y = 0; y < kSide; ++y) {
        xkv::TintRowScalar(want.data(), rows[y].data(), kSide, k);
        p.function(got.data(), rows[y].data(), kSide, k);
        ASSERT_EQ(got, want) << p.name << " grey " << std::hex << c.grey << " tint " << c.tint
                             << std::dec << " row " << y;
      }
  }
}

// Every width from 1 to 33, and widths about those from which the SSE2
// kernel makes tables of products, at every start within a vector: the
// twin's bytes, nothing written outside the row, nothing read past it (the
// input is a block of exactly the row's bytes, for the address sanitiser).
// The colours are scrambled, so that neighbouring pixels differ in every
// channel and a mix-up of two pixels' lanes shows.
TEST(TintRows, ShortRowsAndTailsStayInsideTheRow) {
  const Bytes colours = ColourRow(1777, 0x9E3779B1u);
  const xkv::TintSettings k = Settings(kCases[3]);
  std::vector<std::int32_t> widths;
  for (std::int32_t width = 1; width <= 33; ++width) widths.push_back(width);
  for (std::int32_t width : {126, 127, 128, 129, 130, 131, 259}) widths.push_back(width);
  for (const auto& p : AllPaths())
    for (std::int32_t width : widths)
      for (int start = 0; start < 32; ++start) {
        const std::size_t used = 4 * std::size_t(width);
        const auto in = std::make_unique<std::uint8_t[]>(used);
        std::copy(colours.begin() + 4 * 41 * start, colours.begin() + 4 * 41 * start + used,
                  in.get());
        Bytes want(used), got(used + 64, kGuard);
        xkv::TintRowScalar(want.data(), in.get(), width, k);
        p.function(got.data() + start, in.get(), width, k);
        ASSERT_TRUE(std::equal(want.begin(), want.end(), got.begin() + start))
            << p.name << " width " << width << " start " << start;
        ASSERT_TRUE(xkvtest::OnlyRowWritten(got, start, used))
            << p.name << " wrote outside width " << width << " start " << start;
      }
}

}  // namespace
