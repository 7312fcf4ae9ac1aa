// Channel histograms of large pictures, which are counted through tables of
// pair counts: exactly the counts of one update a channel a pixel, for every
// content, width and fourth byte, and also when the tables cannot be had.
#include <array>
#include <cstring>
#include <functional>
#include <vector>

#include "pixels/count_kernels.h"
#include "testsupport/alloc_hook.h"
#include "testsupport/case_names.h"
#include "testsupport/contents.h"
#include "testsupport/host_fixture.h"

namespace xkvtest {
namespace {

constexpr const char* kCountColors =
    "CountColorsXKV(byref red as memoryblock, byref blue as memoryblock, byref green as "
    "memoryblock, byref count as integer)";

using Counters = std::array<std::uint32_t, 256>;
using Histograms = std::array<Counters, 3>;  // red, green, blue
using PixelFn = std::function<std::uint32_t(int, int)>;

// One update a channel a pixel, of what the host holds (a 24-bit picture's
// pixels as the host reads them back).
Histograms Expected(Host& h, Ref picture) {
  const PictureInfo info = h.Info(picture);
  Histograms n{};
  for (int y = 0; y < info.height; ++y)
    for (int x = 0; x < info.width; ++x) {
      const std::uint32_t v = h.Pixel(picture, x, y);
      ++n[0][(v >> 16) & 0xFF];
      ++n[1][(v >> 8) & 0xFF];
      ++n[2][v & 0xFF];
    }
  return n;
}

class LargeHistogramTest : public HostTest {
 protected:
  // Counts into blocks that start with counter i of channel c at start(c, i);
  // the histograms added, and the count.
  std::pair<Histograms, std::int32_t> Count(Ref picture) {
    auto start = [](int c, int i) { return static_cast<std::uint32_t>(1000 * c + 7 * i); };
    Obj blocks[3];
    for (int c = 0; c < 3; ++c) {
      blocks[c] = H().NewMemoryBlock(1024);
      std::vector<std::uint8_t>& bytes = *H().BlockBytes(blocks[c].get());
      for (int i = 0; i < 256; ++i) {
        const std::uint32_t v = start(c, i);
        std::memcpy(bytes.data() + 4 * i, &v, 4);
      }
    }
    // The blue parameter takes the green histogram, the green one blue.
    std::vector<Value> args = {Value::Object(blocks[0].get(), ParamType::MemoryBlock),
                               Value::Object(blocks[1].get(), ParamType::MemoryBlock),
                               Value::Object(blocks[2].get(), ParamType::MemoryBlock),
                               Value::Int(0)};
    const CatalogueEntry* e = H().Find(EntryKind::PictureMethod, kCountColors);
    EXPECT_NE(e, nullptr);
    if (!e) return {};
    const CallResult r = H().Call(*e, picture, args);
    EXPECT_FALSE(r.raised);
    Histograms added{};
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(args[c].ref, blocks[c].get());
      const std::vector<std::uint8_t>& bytes = *H().BlockBytes(blocks[c].get());
      for (int i = 0; i < 256; ++i) {
        std::uint32_t v;
        std::memcpy(&v, bytes.data() + 4 * i, 4);
        added[c][i] = v - start(c, i);
      }
    }
    return {added, args[3].i};
  }
};

struct LargeCase {
  const char* name;
  int w, h, depth;
  PixelFn pixel;
};

class LargeHistogram : public LargeHistogramTest,
                       public ::testing::WithParamInterface<LargeCase> {};

TEST_P(LargeHistogram, AddsExactlyTheCountsOfEveryPixel) {
  const LargeCase& c = GetParam();
  Obj p = Picture(c.w, c.h, c.pixel, c.depth);
  ASSERT_TRUE(p);
  const Histograms want = Expected(H(), p.get());
  const auto [got, count] = Count(p.get());
  EXPECT_EQ(count, c.w * c.h);
  EXPECT_EQ(got[0], want[0]) << "red";
  EXPECT_EQ(got[1], want[1]) << "green";
  EXPECT_EQ(got[2], want[2]) << "blue";
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, LargeHistogram,
    ::testing::Values(
        // Rows of 1031 pixels end in 7 left over from blocks of 16.
        LargeCase{"random_with_fourth_bytes", 1031, 1027, 32,
                  [](int x, int y) { return Mix(static_cast<std::uint32_t>(y * 1031 + x)); }},
        LargeCase{"one_colour_varied_fourth_byte", 1024, 1024, 32,
                  [](int x, int y) {
                    return 0x00A0B0C0u | (Mix(static_cast<std::uint32_t>(y * 1024 + x)) << 24);
                  }},
        // Every colour once: each counter 65,536.
        LargeCase{"every_colour_once", 4096, 4096, 32,
                  [](int x, int y) {
                    const std::uint32_t i = static_cast<std::uint32_t>(y * 4096 + x);
                    return i | (Mix(i) & 0xFF000000u);
                  }},
        // Blocks of 16 of one colour but for one pixel, at every place in the
        // block after the first, that differs in one bit of one channel.
        LargeCase{"one_pixel_a_block_differs", 1024, 1040, 32,
                  [](int x, int y) {
                    const std::uint32_t odd = x % 16 == 1 + y % 15 ? 1u : 0u;
                    return (0x00405060u ^ (odd << (8 * (y / 16 % 3)))) |
                           (static_cast<std::uint32_t>(x) << 24);
                  }},
        // Runs of equal colours of every length from 1 to 40.
        LargeCase{"runs", 2048, 520, 32,
                  [](int x, int y) {
                    const int run = 1 + y % 40;
                    return Mix(static_cast<std::uint32_t>((x / run) * 131 + y)) | 0xFF000000u;
                  }},
        // Rows shorter than the fetch ahead, and rows shorter than one block.
        LargeCase{"narrow_rows", 17, 65536, 32,
                  [](int x, int y) { return Mix(static_cast<std::uint32_t>(y * 17 + x)); }},
        LargeCase{"rows_of_15", 15, 70000, 32,
                  [](int x, int y) { return Mix(static_cast<std::uint32_t>(y * 15 + x)); }},
        LargeCase{"one_long_row", 1 << 20, 1, 32,
                  [](int x, int) { return Mix(static_cast<std::uint32_t>(x)); }},
        // Read through a 32-bit copy.
        LargeCase{"pattern_24bit", 1030, 1030, 24, PatternAt}),
    ByName());

// Without the memory for the tables, the plain loop gives the same counts.
TEST_F(LargeHistogramTest, CountsTheSameWhenTheTablesCannotBeHad) {
  if (!AllocationHookAvailable()) GTEST_SKIP() << "no allocation hook in this build";
  Obj p = Picture(1100, 1000, [](int x, int y) {
    return Mix(static_cast<std::uint32_t>(y * 1100 + x)) & 0xFFFF0F0Fu;
  });
  const Histograms want = Expected(H(), p.get());
  std::pair<Histograms, std::int32_t> got;
  {
    AllocationFailures fail(256 * 1024);
    got = Count(p.get());
  }
  EXPECT_EQ(got.second, 1100 * 1000);
  EXPECT_EQ(got.first, want);
}

// Counts drained part way through go out once: the tables start again from
// zero, and rows counted after a drain are not lost.
TEST(PairHistogram, DrainsAddOnceAndClear) {
  constexpr int kWidth = 37, kRows = 6;
  std::vector<std::uint8_t> pixels(4 * kWidth * kRows);
  for (std::size_t i = 0; i < pixels.size(); ++i)
    pixels[i] = static_cast<std::uint8_t>(Mix(static_cast<std::uint32_t>(i)));
  std::uint32_t want[3][256] = {};
  for (int i = 0; i < kWidth * kRows; ++i) {
    ++want[0][pixels[4 * i + 2]];
    ++want[1][pixels[4 * i + 1]];
    ++want[2][pixels[4 * i]];
  }
  xkv::PairHistogram pairs;
  ASSERT_TRUE(pairs.Allocate());
  std::uint32_t got[3][256] = {};
  for (int y = 0; y < kRows; ++y) {
    const std::uint8_t* row = pixels.data() + 4 * kWidth * y;
    pairs.AddRow(row, kWidth, y + 1 < kRows ? row + 4 * kWidth : nullptr);
    if (y == 2) pairs.DrainInto(got);
  }
  pairs.DrainInto(got);
  pairs.DrainInto(got);  // nothing more to add
  EXPECT_EQ(std::memcmp(got, want, sizeof want), 0);
}

}  // namespace
}  // namespace xkvtest
