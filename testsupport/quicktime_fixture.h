// A host test that also watches the QuickTime layer: its operations are
// recorded among the host's service calls, in the order they happen.
#pragma once
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "interface/host_services.h"
#include "platform/quicktime/quicktime.h"
#include "testsupport/host_fixture.h"
#include "testsupport/pict_writer.h"

namespace xkvtest {

namespace qt = xkv::qt;

constexpr const char* kFromData = "BuildPictureWithPicHandleDataXKV(data as string) as picture";

inline std::string Hex(std::uint32_t selector) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", selector);
  return b;
}

// Records the layer's operations among the host's service calls, in order.
class QuickTimeTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    xkv::SetHostResolver(Host::Resolver());
    qt::SetMissing(false);
    qt::RestoreDrawingState(qt::kScreenPort, qt::kMainDevice);
    qt::SetObserver([this](const qt::Call& c) { ops.push_back({H().Calls().size(), c}); });
    H().Record(true);
  }
  void TearDown() override {
    qt::SetObserver({});
    qt::SetMissing(false);
    HostTest::TearDown();
  }
  // Selectors as 0x... and host services by name, in the order they happened.
  std::vector<std::string> Sequence() {
    std::vector<std::string> out;
    std::size_t k = 0;
    for (std::size_t i = 0; i <= H().Calls().size(); ++i) {
      while (k < ops.size() && ops[k].first == i) out.push_back(Hex(ops[k++].second.selector));
      if (i < H().Calls().size()) out.push_back(H().Calls()[i].service);
    }
    return out;
  }
  std::vector<std::pair<std::size_t, qt::Call>> ops;  // with the host calls made before
};

// Picture data that the layer can draw: a 3 by 2 picture of 32-bit pixels.
inline std::vector<std::uint8_t> SmallPicture() {
  pict::Raster r;
  r.width = 3;
  r.height = 2;
  r.pixelSize = 32;
  r.packType = 1;
  r.pixel = [](int x, int y) { return static_cast<std::uint32_t>(0x102030 * (x + 1) + y); };
  const pict::Rect all{0, 0, 2, 3};
  pict::Writer w(all);
  return w.Bits(r, all, all, all).End();
}

}  // namespace xkvtest
