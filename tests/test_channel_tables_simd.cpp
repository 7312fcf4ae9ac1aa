// The per-channel look-up kernels: the twin against the tables read byte by
// byte, every fast path against the twin on every colour for a few sets of
// tables, and short rows at every width and start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "pixels/channel_tables_row.h"
#include "testsupport/colour_rows.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::int32_t kSide = xkvtest::kColourSide;
using xkvtest::ColourRow;
using xkvtest::kGuard;

struct Tables {
  const char* name;
  std::uint8_t red[256], green[256], blue[256];
};

// Sets where a mix-up of channels, of table halves (bit 7 of the index) or
// of quarters shows: the three channels differ in every set but the
// constant one, and the scrambled tables differ between every two entries
// 64 or 128 apart.
std::vector<Tables> TableCases() {
  std::vector<Tables> cases(4);
  cases[0].name = "identity, inverse, halves swapped";
  cases[1].name = "scrambled";
  cases[2].name = "constant";
  cases[3].name = "steps";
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
  }
  return cases;
}

xkv::ChannelTables Make(const Tables& c) { return xkv::MakeChannelTables(c.red, c.green, c.blue); }

struct Path {
  const char* name;
  xkv::LookUpRowKernel kernel;
};
std::vector<Path> FastPaths() {
  std::vector<Path> p;
  if (xkv::Cpu().avx512vbmi) p.push_back({"avx512", xkv::LookUpRowAvx512});
  return p;
}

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
  if (FastPaths().empty()) GTEST_SKIP() << "this processor has no byte-permute kernel";
  std::vector<Bytes> rows;
  for (std::int32_t y = 0; y < kSide; ++y) rows.push_back(ColourRow(y));
  Bytes want(4 * kSide), got(4 * kSide);
  for (const Tables& c : TableCases()) {
    const xkv::ChannelTables t = Make(c);
    for (const Path& p : FastPaths())
      for (std::int32_t y = 0; y < kSide; ++y) {
        xkv::LookUpRowScalar(want.data(), rows[y].data(), kSide, t);
        p.kernel(got.data(), rows[y].data(), kSide, t);
        ASSERT_EQ(got, want) << p.name << ", " << c.name << ", row " << y;
      }
  }
}

// Every width from 1 to 33 at every start within a vector: the twin's bytes,
// nothing written outside the row, nothing read past it (the input is a block
// of exactly the row's bytes, for the address sanitiser).
TEST(ChannelTableRows, ShortRowsAndTailsStayInsideTheRow) {
  if (FastPaths().empty()) GTEST_SKIP() << "this processor has no byte-permute kernel";
  const Bytes colours = ColourRow(3001);
  const std::vector<Tables> cases = TableCases();
  const xkv::ChannelTables t = Make(cases[1]);
  for (const Path& p : FastPaths())
    for (std::int32_t width = 1; width <= 33; ++width)
      for (int start = 0; start < 64; start += 3) {
        const std::size_t used = 4 * std::size_t(width);
        const auto in = std::make_unique<std::uint8_t[]>(used);
        std::copy(colours.begin() + 4 * 29 * start, colours.begin() + 4 * 29 * start + used,
                  in.get());
        Bytes want(used), got(used + 128, kGuard);
        xkv::LookUpRowScalar(want.data(), in.get(), width, t);
        p.kernel(got.data() + start, in.get(), width, t);
        ASSERT_TRUE(std::equal(want.begin(), want.end(), got.begin() + start))
            << p.name << " width " << width << " start " << start;
        ASSERT_TRUE(xkvtest::OnlyRowWritten(got, start, used))
            << p.name << " wrote outside width " << width << " start " << start;
      }
}

}  // namespace
