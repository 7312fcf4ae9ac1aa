// Optional instruction sets of the processor we run on, asked once. SSE2 is
// the baseline of every build; kernels that need more are chosen by these.
#pragma once

namespace xkv {

struct CpuFeatures {
  bool ssse3;
  bool avx2;        // the processor has it and the system saves its registers
  bool avx512;      // the 512-bit foundation and its byte and word instructions, likewise
  bool avx512vbmi;  // and the byte permutes
};

inline const CpuFeatures& Cpu() {
  static const CpuFeatures features = [] {
    __builtin_cpu_init();
    const bool avx512 =
        __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0;
    return CpuFeatures{__builtin_cpu_supports("ssse3") != 0, __builtin_cpu_supports("avx2") != 0,
                       avx512, avx512 && __builtin_cpu_supports("avx512vbmi") != 0};
  }();
  return features;
}

}  // namespace xkv
