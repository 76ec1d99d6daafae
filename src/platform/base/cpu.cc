// CPUID-based feature query, cached after the first call.
#include "platform/base/cpu.h"

namespace base {

bool has_avx2() {
  static const bool kAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return kAvx2;
}

}  // namespace base
