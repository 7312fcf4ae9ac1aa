// The level at which the kernels of test builds run: the machine's, capped by
// XKV_LEVEL. Linked into the test programs and the test copy of the plugin in
// place of pixels/run_level.cpp, which the shipped plugin links.
#include "platform/export.h"
#include "testsupport/levels.h"

namespace xkv {

Level RunLevel() {
  static const Level level = [] {
    const std::optional<Level> asked = xkvtest::RequestedLevel();
    return asked && *asked < MachineLevel() ? *asked : MachineLevel();
  }();
  return level;
}

}  // namespace xkv

// For tests that load the test copy by path: what it was asked for, what the
// machine runs and what its kernels use, as the copy itself sees them.
XKV_EXPORT void XkvTestLevels(int* requested, int* machine, int* run) {
  const std::optional<xkv::Level> asked = xkvtest::RequestedLevel();
  *requested = asked ? static_cast<int>(*asked) : -1;
  *machine = static_cast<int>(xkv::MachineLevel());
  *run = static_cast<int>(xkv::RunLevel());
}
