// A host for every test, and the check that its books balance afterwards.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "host/host.h"
#include "testsupport/plugin_under_test.h"

namespace xkvtest {

using namespace xkvhost;

// A deterministic, varied pattern with every fourth byte set (0xAARRGGBB).
inline std::uint32_t PatternAt(int x, int y) {
  std::uint32_t v = static_cast<std::uint32_t>(x * 73 + y * 151 + 17) * 2654435761u;
  return v | 0xA5000000u;
}

// A host of the plugin under test (with XKV_LEVEL set, the test copy capped
// at that level).
class HostTest : public ::testing::Test {
 protected:
  virtual HostOptions Options() { return TestHostOptions(); }
  void SetUp() override { host = std::make_unique<Host>(Options()); }
  void TearDown() override {
    Books b = host->GetBooks();
    EXPECT_TRUE(b.Balanced()) << b.Report();
    host.reset();
  }
  Host& H() { return *host; }

  // A 32-bit picture whose pixel (x, y) is f(x, y) (0xAARRGGBB).
  template <class F>
  Obj Picture(int w, int h, F f, int depth = 32, PictureForm form = PictureForm::DIB) {
    return host->MakePicture(w, h, depth, f, form);
  }
  static std::uint32_t Pattern(int x, int y) { return PatternAt(x, y); }

  // Every pixel of a result: 32 bits, w x h, equal to want(x, y) with fourth byte 0.
  void ExpectPicture(Ref r, int w, int h, const std::function<std::uint32_t(int, int)>& want) {
    ASSERT_NE(r, 0u);
    PictureInfo info = host->Info(r);
    ASSERT_EQ(info.depth, 32);
    ASSERT_EQ(info.width, w);
    ASSERT_EQ(info.height, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        ASSERT_EQ(host->Pixel(r, x, y), want(x, y) & 0x00FFFFFFu) << "at " << x << "," << y;
  }
  static std::uint32_t Rgb(std::uint32_t v) { return v & 0x00FFFFFFu; }

  std::unique_ptr<Host> host;
};

// A host with its own fresh copy of the plugin: no service resolved yet.
class FreshHostTest : public HostTest {
 protected:
  HostOptions Options() override {
    HostOptions o = TestHostOptions();
    o.freshPluginCopy = true;
    return o;
  }
};

}  // namespace xkvtest
