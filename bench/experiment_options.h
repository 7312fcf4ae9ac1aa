// The experiments' common options: --sizes=A,B (pictures of A x A, B x B),
// --rounds=N (timed rounds, the median kept) and --check-only (no timing).
#pragma once
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace xkvbench {

struct ExperimentOptions {
  std::vector<int> sizes = {2048, 4096};
  int rounds;
  bool checkOnly = false;
};

// Options the experiment does not know are left to it.
inline ExperimentOptions ParseExperimentOptions(int argc, char** argv, int rounds) {
  ExperimentOptions o;
  o.rounds = rounds;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--sizes=", 8) == 0) {
      o.sizes.clear();
      for (const char* s = argv[i] + 8; *s;) {
        o.sizes.push_back(std::atoi(s));
        while (*s && *s != ',') ++s;
        if (*s) ++s;
      }
    } else if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      o.rounds = std::max(1, std::atoi(argv[i] + 9));
    } else if (std::strcmp(argv[i], "--check-only") == 0) {
      o.checkOnly = true;
    }
  }
  return o;
}

}  // namespace xkvbench
