// The 3D look-up's block kernels against their one-pixel twin: every triple
// of remainders mod 17, every colour, and short rows with tails, each on
// tables that show a change in the arithmetic, in the node chosen or in the
// conversion to bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "pixels/lut3d_rows.h"
#include "testsupport/colour_rows.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using xkvtest::ColourRow;
using xkvtest::kGuard;
constexpr std::int32_t kSide = xkvtest::kColourSide;

// Every variant in the family's table that this machine runs; the first
// wraps the twin.
auto AllPaths() { return xkv::MachineVariants(xkv::kLut3DRowVariants); }
auto FastPaths() { return AllPaths().subspan(1); }

std::uint32_t Next(std::uint32_t& seed) { return seed = seed * 1664525u + 1013904223u; }

// A table and its nodes laid out for the block kernels. Positions 16 and 17
// hold a value that would show if any path read them.
struct Cube {
  std::string name;
  std::vector<double> table = std::vector<double>(xkv::kLutEntries, std::nan(""));
  std::unique_ptr<xkv::Lut3DNodes> nodes = std::make_unique<xkv::Lut3DNodes>();

  template <class Value>
  Cube(std::string n, Value value) : name(std::move(n)) {
    for (int r = 0; r < 16; ++r)
      for (int g = 0; g < 16; ++g)
        for (int b = 0; b < 16; ++b)
          for (int x = 0; x < 3; ++x)
            table[((r * xkv::kLutPositions + g) * xkv::kLutPositions + b) * 3 + x] =
                value(r, g, b, x);
    xkv::FillLut3DNodes(table.data(), *nodes);
  }
};

std::vector<Cube> Cubes() {
  std::vector<Cube> cubes;
  // Values a little beyond 0 to 255, so that some results clamp.
  std::uint32_t seed = 99;
  cubes.emplace_back("random", [&](int, int, int, int) {
    return (Next(seed) >> 8) / double(1 << 24) * 320.0 - 30.0;
  });
  // Results on or a hair beside whole numbers, where any change in the order
  // or form of the arithmetic shows in the bytes.
  cubes.emplace_back("identity", [](int r, int g, int b, int x) {
    return 17.0 * (x == 0 ? r : x == 1 ? g : b);
  });
  // A quarter of the entries at the ends of the doubles: an infinity or a
  // value that is not a number turns every sum it takes part in, even with
  // weight 0, into one that is not a number, so a wrong node shows; the rest
  // lie at the edges of the conversion to bytes.
  const double inf = std::numeric_limits<double>::infinity();
  const double ends[] = {std::nan(""),  inf,
                         -inf,          1e308,
                         -1e308,        2147483648.0,
                         -2147483649.0, 4294967296.0,
                         255.0,         std::nextafter(255.0, 0.0),
                         256.0,         std::nextafter(0.0, 1.0),
                         -0.0,          -0.5,
                         -1.0,          0.9999999999999999};
  std::uint32_t pick = 7;
  cubes.emplace_back("extreme", [&](int, int, int, int) {
    const std::uint32_t h = Next(pick) >> 16;
    return h % 4 == 0 ? ends[(h >> 2) % std::size(ends)] : (h >> 2) % 300 - 20 + (h & 3) * 0.25;
  });
  // Finite values only: one side of each has values too large for a sum to
  // convert to an integer, where a kernel must cut at 255 itself; the other
  // stays within the size up to which the packs' saturation alone may clamp.
  const auto Plain = [](std::uint32_t h) { return int((h >> 2) % 300) - 20 + (h & 3) * 0.25; };
  const double big[] = {2147483648.0, -2147483649.0, 4294967296.0, 3e9, -3e9};
  const double edge[] = {xkv::kLutBoundedNode, -xkv::kLutBoundedNode, 256.0, -1.0, 1e6};
  cubes.emplace_back("large", [&](int, int, int, int) {
    const std::uint32_t h = Next(pick) >> 16;
    return h % 4 == 0 ? big[(h >> 2) % std::size(big)] : Plain(h);
  });
  cubes.emplace_back("edge", [&](int, int, int, int) {
    const std::uint32_t h = Next(pick) >> 16;
    return h % 4 == 0 ? edge[(h >> 2) % std::size(edge)] : Plain(h);
  });
  return cubes;
}

// Row y of 4913 pixels: pixel i has the remainders mod 17 of i / 289,
// i / 17 % 17 and i % 17 (every order of the three fractions and every tie),
// in cells that vary with the row; row 15 puts every channel whose
// remainder is 0 at 255, where the upper node is cut.
Bytes TripleRow(int y) {
  constexpr int kTriples = 17 * 17 * 17;
  Bytes row(4 * kTriples);
  for (int i = 0; i < kTriples; ++i) {
    const int m[3] = {i / 289, i / 17 % 17, i % 17};
    std::uint32_t c[3];
    for (int a = 0; a < 3; ++a) {
      const int cell = (y * 7 + i * (a + 3) + a) % 15;
      c[a] = y == 15 && m[a] == 0 ? 255 : std::uint32_t(17 * cell + m[a]);
    }
    xkv::StorePixel(&row[4 * i], xkv::PackPixel(c[2], c[1], c[0]) | std::uint32_t(i) << 24);
  }
  return row;
}

TEST(Lut3DRows, FastPathsMatchTheTwinOnEveryRemainderTriple) {
  const xkv::Lut3DTables& t = xkv::Lut3DInterpolation();
  for (const Cube& cube : Cubes())
    for (int y = 0; y < 16; ++y) {
      const Bytes in = TripleRow(y);
      const auto count = static_cast<std::int32_t>(in.size() / 4);
      Bytes want(in.size()), got(in.size());
      xkv::Lut3DRowScalar(t, cube.table.data(), want.data(), in.data(), count);
      for (const auto& p : FastPaths()) {
        p.function(t, cube.table.data(), *cube.nodes, got.data(), in.data(), count);
        for (std::int32_t i = 0; i < count; ++i)
          ASSERT_EQ(xkv::LoadPixel(&got[4 * i]), xkv::LoadPixel(&want[4 * i]))
              << p.name << " on the " << cube.name << " table, row " << y << ", colour " << std::hex
              << (xkv::LoadPixel(&in[4 * i]) & xkv::kColorBits);
      }
    }
}

TEST(Lut3DRows, FastPathsMatchTheTwinOnEveryColour) {
  const xkv::Lut3DTables& t = xkv::Lut3DInterpolation();
  const std::vector<Cube> cubes = Cubes();
  Bytes want(4 * kSide), got(4 * kSide);
  for (std::int32_t y = 0; y < kSide; ++y) {
    const Bytes in = ColourRow(y);
    for (const Cube& cube : cubes) {
      xkv::Lut3DRowScalar(t, cube.table.data(), want.data(), in.data(), kSide);
      for (const auto& p : FastPaths()) {
        p.function(t, cube.table.data(), *cube.nodes, got.data(), in.data(), kSide);
        ASSERT_EQ(got, want) << p.name << " on the " << cube.name << " table, row " << y;
      }
    }
  }
}

// Every width from 1 to 33 at several starts: the twin's bytes, nothing
// written outside the row, nothing read past it (the input is a block of
// exactly the row's bytes, for the address sanitiser).
TEST(Lut3DRows, ShortRowsAndTailsStayInsideTheRow) {
  const xkv::Lut3DTables& t = xkv::Lut3DInterpolation();
  const std::vector<Cube> cubes = Cubes();
  const Bytes colours = TripleRow(3);
  for (const Cube& cube : cubes)
    for (const auto& p : AllPaths())
      for (std::int32_t width = 1; width <= 33; ++width)
        for (int start = 0; start < 5; ++start) {
          const std::size_t used = 4 * std::size_t(width);
          const auto in = std::make_unique<std::uint8_t[]>(used);
          std::copy(colours.begin() + 4 * 97 * start, colours.begin() + 4 * 97 * start + used,
                    in.get());
          Bytes want(used), got(used + 40, kGuard);
          xkv::Lut3DRowScalar(t, cube.table.data(), want.data(), in.get(), width);
          p.function(t, cube.table.data(), *cube.nodes, got.data() + start, in.get(), width);
          ASSERT_TRUE(std::equal(want.begin(), want.end(), got.begin() + start))
              << p.name << " on the " << cube.name << " table, width " << width;
          ASSERT_TRUE(xkvtest::OnlyRowWritten(got, start, used))
              << p.name << " wrote outside width " << width << " start " << start;
        }
}

}  // namespace
