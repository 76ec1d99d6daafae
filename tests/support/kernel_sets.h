// Tests run on every kernel set this processor runs: a fixture that selects the set named by
// its parameter, and the parameter list and names (/plain, /avx2, /avx512).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "kernels/kernel_testing.h"

namespace kernels {

// Test parameters print as the set's name.
inline void PrintTo(const KernelSet* set, std::ostream* os) {
  *os << set->name;
}

}  // namespace kernels

namespace kernel_sets {

inline auto runnable() {
  return ::testing::ValuesIn(kernels::testing::runnable_sets());
}

struct Name {
  std::string operator()(const ::testing::TestParamInfo<const kernels::KernelSet*>& info) const {
    return info.param->name;
  }
};

// A test body run with the parameter's kernel set active.
class OnEachSet : public ::testing::TestWithParam<const kernels::KernelSet*> {
 protected:
  void SetUp() override { use_.emplace(*GetParam()); }
  void TearDown() override { use_.reset(); }

 private:
  std::optional<kernels::testing::ScopedKernelSet> use_;
};

}  // namespace kernel_sets

// Instantiates the tests of `fixture` (derived from OnEachSet) once per runnable set.
#define QV_ON_EACH_KERNEL_SET(fixture) \
  INSTANTIATE_TEST_SUITE_P(KernelSets, fixture, kernel_sets::runnable(), kernel_sets::Name())
