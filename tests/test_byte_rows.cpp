// The many-pixel row kernels against their one-pixel twins: every colour
// once, and short rows at every width up to past two vector groups.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "pixels/byte_rows.h"
#include "testsupport/colour_rows.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::int32_t kSide = xkvtest::kColourSide;
using xkvtest::ColourRow;
using xkvtest::kGuard;

// Every variant in the families' tables that this machine runs, but the
// first: the twin itself.
auto PackPaths() { return xkv::MachineVariants(xkv::kPackRgbRowVariants).subspan(1); }
auto UnpackPaths() { return xkv::MachineVariants(xkv::kUnpackRgbRowVariants).subspan(1); }
auto MaxPaths() { return xkv::MachineVariants(xkv::kMaxRowVariants).subspan(1); }

TEST(ByteRows, ScalarTwinsFollowTheByteOrder) {
  // Checked byte by byte once, so that the fast paths can be held to them.
  const Bytes in = ColourRow(77);
  Bytes rgb(3 * kSide), back(4 * kSide), merged(4 * kSide);
  const Bytes other = ColourRow(1234, 0x9E3779B1u);
  xkv::PackRgbRowScalar(rgb.data(), in.data(), kSide);
  xkv::UnpackRgbRowScalar(back.data(), rgb.data(), kSide);
  xkv::MaxRowScalar(merged.data(), in.data(), other.data(), kSide);
  for (std::int32_t x = 0; x < kSide; ++x) {
    for (int c = 0; c < 3; ++c) {
      ASSERT_EQ(rgb[3 * x + c], in[4 * x + 2 - c]) << x;
      ASSERT_EQ(back[4 * x + c], in[4 * x + c]) << x;
      ASSERT_EQ(merged[4 * x + c], std::max(in[4 * x + c], other[4 * x + c])) << x;
    }
    ASSERT_EQ(back[4 * x + 3], 0) << x;
    ASSERT_EQ(merged[4 * x + 3], 0) << x;
  }
}

TEST(ByteRows, FastPathsMatchTheirTwinsOnEveryColour) {
  Bytes want(4 * kSide), got(4 * kSide), rgb(3 * kSide), rgbWant(3 * kSide);
  for (std::int32_t y = 0; y < kSide; ++y) {
    const Bytes in = ColourRow(y);
    const Bytes other = ColourRow(y, 0x9E3779B1u);
    xkv::MaxRowScalar(want.data(), in.data(), other.data(), kSide);
    for (const auto& p : MaxPaths()) {
      p.function(got.data(), in.data(), other.data(), kSide);
      ASSERT_EQ(got, want) << p.name << " max, row " << y;
    }

    xkv::PackRgbRowScalar(rgbWant.data(), in.data(), kSide);
    for (const auto& p : PackPaths()) {
      p.function(rgb.data(), in.data(), kSide);
      ASSERT_EQ(rgb, rgbWant) << p.name << " pack, row " << y;
    }
    xkv::UnpackRgbRowScalar(want.data(), rgbWant.data(), kSide);
    for (const auto& p : UnpackPaths()) {
      p.function(got.data(), rgbWant.data(), kSide);
      ASSERT_EQ(got, want) << p.name << " unpack, row " << y;
    }
  }
}

// Every width from 1 to 33 at every start within a vector: the same bytes as
// the twin, and nothing read or written outside the row (the input is a block
// of exactly the row's bytes, for the address sanitiser).
TEST(ByteRows, ShortRowsAndTailsStayInsideTheRow) {
  const Bytes a = ColourRow(3), b = ColourRow(9, 0x9E3779B1u);
  // Output, input, pixel count.
  using Row = std::function<void(std::uint8_t*, const std::uint8_t*, std::int32_t)>;
  struct Kernel {
    const char* name;
    Row fast, twin;
    int inBytes, outBytes;  // per pixel
  };
  std::vector<Kernel> kernels;
  for (const auto& p : PackPaths())
    kernels.push_back({p.name, p.function, xkv::PackRgbRowScalar, 4, 3});
  for (const auto& p : UnpackPaths())
    kernels.push_back({p.name, p.function, xkv::UnpackRgbRowScalar, 3, 4});
  // The max kernels take their second row right behind the first.
  const auto behind = [](xkv::MaxRowKernel f) {
    return [f](std::uint8_t* o, const std::uint8_t* i, std::int32_t n) { f(o, i, i + 4 * n, n); };
  };
  for (const auto& p : MaxPaths())
    kernels.push_back({p.name, behind(p.function), behind(xkv::MaxRowScalar), 8, 4});
  for (const Kernel& k : kernels)
    for (std::int32_t width = 1; width <= 33; ++width)
      for (int start = 0; start < 16; ++start) {
        const std::size_t used = std::size_t(k.outBytes) * width;
        Bytes want(used + 32, kGuard), got(used + 32, kGuard);
        const std::size_t inUsed = std::size_t(k.inBytes) * width;
        const auto in = std::make_unique<std::uint8_t[]>(inUsed);
        std::copy(a.begin() + start, a.begin() + start + inUsed / 2, in.get());
        std::copy(b.begin(), b.begin() + (inUsed - inUsed / 2), in.get() + inUsed / 2);
        k.twin(want.data() + 16, in.get(), width);
        k.fast(got.data() + start, in.get(), width);
        const Bytes shifted(got.begin() + start, got.begin() + start + used);
        ASSERT_TRUE(std::equal(shifted.begin(), shifted.end(), want.begin() + 16))
            << k.name << " width " << width << " start " << start;
        ASSERT_TRUE(xkvtest::OnlyRowWritten(got, start, used))
            << k.name << " wrote outside width " << width << " start " << start;
      }
}

}  // namespace
