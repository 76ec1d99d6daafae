// For tests and benchmarks only: run the code on a chosen kernel set.
//
//   for (const kernels::KernelSet* set : kernels::testing::runnable_sets()) {
//     kernels::testing::ScopedKernelSet use(*set);
//     ...  // products, decoders and attention now use *set
//   }
#pragma once

#include <vector>

#include "kernels/kernel_set.h"

namespace kernels::testing {

// Makes `set` (which must run here) the active set; nullptr restores the processor's
// choice. Not meant to be changed while loops run.
void select_kernel_set(const KernelSet* set);

// The sets this processor runs, plain first.
std::vector<const KernelSet*> runnable_sets();

// Selects a set for its lifetime and then restores the one active before.
class ScopedKernelSet {
 public:
  explicit ScopedKernelSet(const KernelSet& set) : saved_(&active_set()) {
    select_kernel_set(&set);
  }
  ~ScopedKernelSet() { select_kernel_set(saved_); }
  ScopedKernelSet(const ScopedKernelSet&) = delete;
  ScopedKernelSet& operator=(const ScopedKernelSet&) = delete;

 private:
  const KernelSet* saved_;
};

}  // namespace kernels::testing
