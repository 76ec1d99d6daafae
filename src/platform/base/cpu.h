// The processor features that choose vectorised code paths, asked in one place.
#pragma once

namespace base {

// What this processor and its operating system let a program use: an instruction set counts
// only when the OS also saves its registers (AVX state for avx2 and fma, the AVX-512 state
// for avx512f).
struct CpuFeatures {
  bool avx2 = false;
  bool fma = false;
  bool avx512f = false;
};

// Queried once; the answer is kept.
const CpuFeatures& cpu_features();

}  // namespace base
