// The table of kernel sets and the choice of the active one.
#include "kernels/kernel_set.h"

#include <atomic>

#include "kernels/kernel_testing.h"

namespace kernels {
namespace {

// Rows go by rising level, which best_set relies on; plain runs everywhere, so some row always
// runs. The avx512 row uses the avx2 decoders, and its test also asks for AVX2 and FMA.
constexpr KernelSet kSets[] = {
    {.name = "plain",
     .runs = [](const base::CpuFeatures&) { return true; },
     .decoders = {nullptr, dequantize_2bit_plain, dequantize_4bit_plain, dequantize_8bit_plain},
     .dot = &kPlainDotKernel,
     .panel = nullptr,
     .attend = attend_items_plain,
     .attend_tiles = attend_tiles_plain,
     .exp = exp_values_plain},
    {.name = "avx2",
     .runs = [](const base::CpuFeatures& cpu) { return cpu.avx2 && cpu.fma; },
     .decoders = {nullptr, dequantize_2bit_avx2, dequantize_4bit_avx2, dequantize_8bit_avx2},
     .dot = &kAvx2DotKernel,
     .panel = nullptr,
     .attend = attend_items_avx2,
     .attend_tiles = attend_tiles_avx2,
     .exp = exp_values_avx2},
    {.name = "avx512",
     .runs = [](const base::CpuFeatures& cpu) { return cpu.avx512f && cpu.avx2 && cpu.fma; },
     .decoders = {nullptr, dequantize_2bit_avx2, dequantize_4bit_avx2, dequantize_8bit_avx2},
     .dot = &kAvx512DotKernel,
     .panel = &kAvx512PanelKernel,
     .attend = attend_items_avx512,
     .attend_tiles = attend_tiles_avx512,
     .exp = exp_values_avx512},
};

const KernelSet& best_set() {
  // Computed on the first call only: the last row this processor runs wins, which is the highest
  // level; with no other match it stays plain.
  static const KernelSet* const kBest = [] {
    const KernelSet* best = &kSets[0];
    for (const KernelSet& set : kSets) {
      if (runs_here(set)) best = &set;
    }
    return best;
  }();
  return *kBest;
}

// nullptr means no test selection, so active_set falls back to best_set.
std::atomic<const KernelSet*> selected{nullptr};

}  // namespace

std::span<const KernelSet> kernel_sets() {
  return kSets;
}

bool runs_here(const KernelSet& set) {
  return set.runs(base::cpu_features());
}

const KernelSet& active_set() {
  // A relaxed load; a set stored by select_kernel_set is returned as it is, without checking that
  // it runs here.
  const KernelSet* set = selected.load(std::memory_order_relaxed);
  return set != nullptr ? *set : best_set();
}

namespace testing {

void select_kernel_set(const KernelSet* set) {
  selected.store(set, std::memory_order_relaxed);
}

// Kept in table order, so plain comes first and the levels rise.
std::vector<const KernelSet*> runnable_sets() {
  std::vector<const KernelSet*> out;
  for (const KernelSet& set : kSets) {
    if (runs_here(set)) out.push_back(&set);
  }
  return out;
}

}  // namespace testing
}  // namespace kernels
