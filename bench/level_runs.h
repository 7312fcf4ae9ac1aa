// The benchmark at several instruction-set levels in one run: each level in a
// process of its own (a kernel family chooses its variant once a process),
// this same program with XKV_LEVEL set, on the test copy of the plugin.
#pragma once
#include <string>
#include <vector>

namespace xkvbench {

// Runs this program once for each level of `list` ("all", or names separated
// by commas), with the other arguments as given; levels the machine lacks are
// left out, saying so. With --benchmark_out=FILE, each run writes its JSON
// beside FILE and the results are merged into FILE (the rows named
// METHOD/SIZE/CONTENT/LEVEL, the context listing the levels). The exit
// status: 0 when every run succeeded.
int RunEachLevel(const std::string& list, const std::vector<std::string>& args);

}  // namespace xkvbench
