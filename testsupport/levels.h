// Instruction-set levels in the test builds. XKV_LEVEL (scalar, sse2, ssse3,
// avx2, avx512, avx512vbmi) caps the level at which the kernels of the test
// programs, and of the test copy of the plugin in levels/ beside them, run,
// so that a lower path is exercised on a machine whose best path hides it.
// The shipped plugin reads no setting: only test builds link the capped
// RunLevel (run_level_capped.cpp).
#pragma once
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "pixels/cpu.h"

namespace xkvtest {

// The level `name` names; none for no name. A name that is no level ends the
// program with one line on stderr: a typo must never quietly test the best path.
inline std::optional<xkv::Level> LevelNamed(const char* name) {
  if (!name || !*name) return std::nullopt;
  xkv::Level level;
  if (!xkv::ParseLevel(name, &level)) {
    std::fprintf(stderr,
                 "XKV_LEVEL=%s: not a level (scalar, sse2, ssse3, avx2, avx512, avx512vbmi)\n",
                 name);
    std::fflush(stderr);
    std::abort();
  }
  return level;
}

// The level XKV_LEVEL asks for; none when it is unset or empty.
inline std::optional<xkv::Level> RequestedLevel() { return LevelNamed(std::getenv("XKV_LEVEL")); }

// Why this machine cannot run at the level asked for ("" when it can, or
// when none is asked for): capped at a level it lacks, a run would quietly
// test its best one instead.
inline std::string LevelUnavailable() {
  const std::optional<xkv::Level> asked = RequestedLevel();
  if (!asked || *asked <= xkv::MachineLevel()) return "";
  return std::string("this machine has no ") + xkv::LevelName(*asked) + " (it runs up to " +
         xkv::LevelName(xkv::MachineLevel()) + ")";
}

// Every level this machine runs, lowest first.
inline std::vector<xkv::Level> MachineLevels() {
  std::vector<xkv::Level> out;
  for (int l = 0; l <= static_cast<int>(xkv::MachineLevel()); ++l)
    out.push_back(static_cast<xkv::Level>(l));
  return out;
}

// The levels of a comma-separated list of names, or "all": MachineLevels().
// False, with the name that is no level in `bad`, on a wrong name.
inline bool ParseLevels(const std::string& list, std::vector<xkv::Level>* levels,
                        std::string* bad) {
  levels->clear();
  if (list == "all") {
    *levels = MachineLevels();
    return true;
  }
  for (std::size_t at = 0; at <= list.size();) {
    const std::size_t end = std::min(list.find(',', at), list.size());
    const std::string name = list.substr(at, end - at);
    xkv::Level level;
    if (!xkv::ParseLevel(name, &level)) {
      *bad = name;
      return false;
    }
    levels->push_back(level);
    at = end + 1;
  }
  return true;
}

// The name of the test copy's query of its levels, and its type: fills
// requested (-1 for none), the machine's level and the level its kernels run at.
inline constexpr const char* kLevelsQuery = "XkvTestLevels";
using LevelsQuery = void (*)(int* requested, int* machine, int* run);

}  // namespace xkvtest
