// Optional instruction sets of the processor we run on, asked once. SSE2 is
// the baseline of every build; kernels that need more are chosen by these.
#pragma once

namespace xkv {

struct CpuFeatures {
  bool ssse3;
};

inline const CpuFeatures& Cpu() {
  static const CpuFeatures features = [] {
    __builtin_cpu_init();
    return CpuFeatures{__builtin_cpu_supports("ssse3") != 0};
  }();
  return features;
}

}  // namespace xkv
