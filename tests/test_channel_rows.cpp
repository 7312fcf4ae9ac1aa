// The row kernels that take bytes from several pictures (channel selection,
// the fourth byte from another picture's red) against their one-pixel twins:
// every colour once, and short rows at every width up to past two vector
// steps with guard bytes around them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pixels/byte_rows.h"
#include "testsupport/colour_rows.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using xkvtest::ColourRow;
using xkvtest::kGuard;
constexpr std::int32_t kSide = xkvtest::kColourSide;

// A kernel on three input rows and an output row (which it may also read);
// a fast variant from its family's table and the family's twin.
using Kernel = std::function<void(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b,
                                  const std::uint8_t* c, std::int32_t count)>;
struct Pair {
  std::string name;
  Kernel fast, twin;
};

// Every variant in the families' tables that this machine runs but the
// first, the twin, with each family's masks and flips.
std::vector<Pair> Pairs() {
  std::vector<Pair> out;
  // The masks of each channel replacement and of the three-picture combination.
  for (const auto& v : xkv::MachineVariants(xkv::kSelectRowVariants).subspan(1))
    for (std::uint32_t channel : {0x0000FFu, 0x00FF00u, 0xFF0000u}) {
      const xkv::WordMasks m{xkv::kColorBits & ~channel, channel, 0};
      const auto bind = [m](xkv::SelectRowKernel k) -> Kernel {
        return [k, m](std::uint8_t* o, const std::uint8_t* a, const std::uint8_t* b,
                      const std::uint8_t*, std::int32_t n) { k(o, a, b, n, m); };
      };
      out.push_back({std::string("select ") + v.name + " " + std::to_string(channel),
                     bind(v.function), bind(xkv::kSelectRowVariants[0].function)});
    }
  const xkv::WordMasks rgb{0xFF0000u, 0x00FF00u, 0x0000FFu};
  const auto bind3 = [rgb](xkv::Select3RowKernel k) -> Kernel {
    return [k, rgb](std::uint8_t* o, const std::uint8_t* a, const std::uint8_t* b,
                    const std::uint8_t* c, std::int32_t n) { k(o, a, b, c, n, rgb); };
  };
  for (const auto& v : xkv::MachineVariants(xkv::kSelect3RowVariants).subspan(1))
    out.push_back({std::string("select3 ") + v.name, bind3(v.function),
                   bind3(xkv::kSelect3RowVariants[0].function)});
  // The fourth byte: out is the target, read and written; a the value row.
  for (const auto& v : xkv::MachineVariants(xkv::kRedToFourthRowVariants).subspan(1))
    for (std::uint8_t flip : {0x00, 0xFF}) {
      const auto bind = [flip](xkv::RedToFourthRowKernel k) -> Kernel {
        return [k, flip](std::uint8_t* o, const std::uint8_t* a, const std::uint8_t*,
                         const std::uint8_t*, std::int32_t n) { k(o, a, n, flip); };
      };
      out.push_back({std::string("fourth ") + v.name + " " + std::to_string(flip), bind(v.function),
                     bind(xkv::kRedToFourthRowVariants[0].function)});
    }
  return out;
}

TEST(ChannelRows, ScalarTwinsTakeEachByteFromItsPicture) {
  const Bytes a = ColourRow(11), b = ColourRow(12, 0x9E3779B1u), c = ColourRow(13, 0x85EBCA77u);
  Bytes replaced(4 * kSide), combined(4 * kSide), target = ColourRow(14, 0xC2B2AE3Du);
  const Bytes before = target;
  xkv::SelectRowScalar(replaced.data(), a.data(), b.data(), kSide,
                       {0xFF00FFu, 0x00FF00u, 0});  // green from b
  xkv::Select3RowScalar(combined.data(), a.data(), b.data(), c.data(), kSide,
                        {0xFF0000u, 0x00FF00u, 0x0000FFu});
  xkv::RedToFourthRowScalar(target.data(), a.data(), kSide, 0xFF);
  for (std::int32_t x = 0; x < kSide; ++x) {
    const std::size_t p = 4 * std::size_t(x);
    ASSERT_EQ(replaced[p], a[p]);
    ASSERT_EQ(replaced[p + 1], b[p + 1]);
    ASSERT_EQ(replaced[p + 2], a[p + 2]);
    ASSERT_EQ(replaced[p + 3], 0);
    ASSERT_EQ(combined[p], c[p]);
    ASSERT_EQ(combined[p + 1], b[p + 1]);
    ASSERT_EQ(combined[p + 2], a[p + 2]);
    ASSERT_EQ(combined[p + 3], 0);
    for (int k = 0; k < 3; ++k) ASSERT_EQ(target[p + k], before[p + k]);
    ASSERT_EQ(target[p + 3], 255 - a[p + 2]);
  }
}

TEST(ChannelRows, FastPathsMatchTheirTwinsOnEveryColour) {
  const std::vector<Pair> pairs = Pairs();
  for (std::int32_t y = 0; y < kSide; ++y) {
    const Bytes a = ColourRow(y), b = ColourRow(y, 0x9E3779B1u), c = ColourRow(y, 0x85EBCA77u);
    for (const Pair& k : pairs) {
      Bytes want = ColourRow(y, 0xC2B2AE3Du), got = want;
      k.twin(want.data(), a.data(), b.data(), c.data(), kSide);
      k.fast(got.data(), a.data(), b.data(), c.data(), kSide);
      ASSERT_EQ(got, want) << k.name << ", row " << y;
    }
  }
}

TEST(ChannelRows, FourthByteFromTheTargetItself) {
  // A picture whose mask is set from itself: the value row is the target.
  for (const auto& v : xkv::MachineVariants(xkv::kRedToFourthRowVariants).subspan(1))
    for (std::uint8_t flip : {0x00, 0xFF}) {
      Bytes want = ColourRow(5), got = want;
      xkv::RedToFourthRowScalar(want.data(), want.data(), kSide, flip);
      v.function(got.data(), got.data(), kSide, flip);
      ASSERT_EQ(got, want) << v.name << " " << int(flip);
    }
}

// Every width from 1 to 33 at every start within a vector: the twin's bytes,
// nothing written outside the row, and inputs that are blocks of exactly the
// row's bytes (for the address sanitiser).
TEST(ChannelRows, ShortRowsAndTailsStayInsideTheRow) {
  const Bytes a = ColourRow(3), b = ColourRow(9, 0x9E3779B1u), c = ColourRow(21, 0x85EBCA77u);
  for (const Pair& k : Pairs())
    for (std::int32_t width = 1; width <= 33; ++width)
      for (int start = 0; start < 16; ++start) {
        const std::size_t used = 4 * std::size_t(width);
        auto in = [&](const Bytes& from) {
          auto block = std::make_unique<std::uint8_t[]>(used);
          std::copy(from.begin() + start, from.begin() + start + used, block.get());
          return block;
        };
        const auto ia = in(a), ib = in(b), ic = in(c);
        Bytes want(used + 32, kGuard), got(used + 32, kGuard);
        std::copy(c.begin() + 64, c.begin() + 64 + used, want.begin() + 16);
        std::copy(c.begin() + 64, c.begin() + 64 + used, got.begin() + start);
        k.twin(want.data() + 16, ia.get(), ib.get(), ic.get(), width);
        k.fast(got.data() + start, ia.get(), ib.get(), ic.get(), width);
        ASSERT_TRUE(std::equal(got.begin() + start, got.begin() + start + used, want.begin() + 16))
            << k.name << " width " << width << " start " << start;
        ASSERT_TRUE(xkvtest::OnlyRowWritten(got, start, used))
            << k.name << " wrote outside width " << width << " start " << start;
      }
}

}  // namespace
