// Instruction-set levels, and the one way a kernel family picks its variant.
//
// Each family of row kernels is a table of variants, lowest level first; the
// first entry runs on every build (the scalar twin, or SSE2, the baseline of
// both builds). The family's chooser takes, once per process, the entry of
// highest level not above RunLevel().
#pragma once
#include <cstddef>
#include <span>
#include <string_view>

namespace xkv {

// Ordered so that on real processors each level implies the ones below.
enum class Level : int {
  kScalar = 0,
  kSse2,
  kSsse3,
  kAvx2,
  kAvx512,      // the 512-bit foundation and its byte and word instructions
  kAvx512Vbmi,  // and the byte permutes
};

inline const char* LevelName(Level level) {
  switch (level) {
    case Level::kScalar:
      return "scalar";
    case Level::kSse2:
      return "sse2";
    case Level::kSsse3:
      return "ssse3";
    case Level::kAvx2:
      return "avx2";
    case Level::kAvx512:
      return "avx512";
    case Level::kAvx512Vbmi:
      return "avx512vbmi";
  }
  return "unknown";
}

inline bool ParseLevel(std::string_view name, Level* level) {
  for (int l = 0; l <= static_cast<int>(Level::kAvx512Vbmi); ++l)
    if (name == LevelName(static_cast<Level>(l))) {
      *level = static_cast<Level>(l);
      return true;
    }
  return false;
}

// The highest level this processor and system run: each level's instructions
// present, and for AVX2 and AVX-512 the system saving their registers (which
// the compiler's feature test checks), every level below it included.
inline Level MachineLevel() {
  static const Level level = [] {
    __builtin_cpu_init();
    const bool present[] = {
        __builtin_cpu_supports("sse2") != 0,
        __builtin_cpu_supports("ssse3") != 0,
        __builtin_cpu_supports("avx2") != 0,
        __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0,
        __builtin_cpu_supports("avx512vbmi") != 0,
    };
    Level highest = Level::kScalar;
    for (bool has : present) {
      if (!has) break;
      highest = static_cast<Level>(static_cast<int>(highest) + 1);
    }
    return highest;
  }();
  return level;
}

// The highest level this program's kernels may use. The plugin's own
// definition is MachineLevel(); test programs link one that can cap it.
Level RunLevel();

template <class F>
struct Variant {
  const char* name;
  Level level;
  F function;
};

// The entry of highest level not above `level`; entry 0 when none is.
template <class F, std::size_t N>
F ChooseAt(const Variant<F> (&table)[N], Level level) {
  F chosen = table[0].function;
  Level best = table[0].level;
  for (const Variant<F>& v : table)
    if (v.level <= level && v.level >= best) chosen = v.function, best = v.level;
  return chosen;
}

template <class F, std::size_t N>
F Choose(const Variant<F> (&table)[N]) {
  return ChooseAt(table, RunLevel());
}

// Choose's entry for `table`, taken once per process on first use (RunLevel
// is not read again): every family's chooser is this.
template <const auto& table>
auto ChooseOnce() {
  static const auto chosen = Choose(table);
  return chosen;
}

// The entries this machine runs: a table's first entries up to the machine's
// level (for tests and measurements that try every variant).
template <class F, std::size_t N>
std::span<const Variant<F>> MachineVariants(const Variant<F> (&table)[N]) {
  std::size_t n = 0;
  while (n < N && table[n].level <= MachineLevel()) ++n;
  return {table, n < 1 ? 1 : n};
}

}  // namespace xkv
