// The f32 fused multiply-add peak of this machine at the current thread count, the ceiling
// against which the many-row products report their fraction.
#pragma once

namespace quant_bench {

// GFLOPS of ten independent 512-bit multiply-add chains per thread (2 flops per lane), over
// the worker pool at workers::thread_count(); the best of a few rounds, measured once per
// thread count. 0 when the processor has no AVX-512.
double fma_peak_gflops();

}  // namespace quant_bench
