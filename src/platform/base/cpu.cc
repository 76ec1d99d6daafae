// The processor feature query, asked once. The compiler's CPU model checks the OS register
// state (XGETBV) before it reports AVX, AVX2, FMA or AVX-512 as present.
#include "platform/base/cpu.h"

namespace base {

const CpuFeatures& cpu_features() {
  static const CpuFeatures kFeatures = [] {
    __builtin_cpu_init();
    return CpuFeatures{.avx2 = __builtin_cpu_supports("avx2") != 0,
                       .fma = __builtin_cpu_supports("fma") != 0,
                       .avx512f = __builtin_cpu_supports("avx512f") != 0};
  }();
  return kFeatures;
}

}  // namespace base
