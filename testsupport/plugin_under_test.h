// The plugin that the hosts of tests load: the shipped one, or with XKV_LEVEL
// set, the test copy whose kernels stop at that level (see levels.h).
#pragma once
#include <string>

#include "host/host.h"
#include "platform/host_loader.h"
#include "testsupport/levels.h"

namespace xkvtest {

// The plugin the tests' hosts load: the shipped one beside the program, or,
// with XKV_LEVEL set, the test copy in levels/ beside it, whose kernels stop
// at that level.
inline std::string PluginUnderTest() {
  if (!RequestedLevel()) return "";  // the host's default: the plugin beside the program
  return xkv::platform::ProgramDirectory() + "/levels/" + xkv::platform::PluginFileName();
}

// Host options for tests: the plugin under test, everything else as given.
inline xkvhost::HostOptions TestHostOptions(xkvhost::HostOptions options = {}) {
  if (options.pluginPath.empty()) options.pluginPath = PluginUnderTest();
  return options;
}

}  // namespace xkvtest
