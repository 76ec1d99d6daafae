// The exponentials of every kernel set this processor runs against std::exp, bit for bit:
// floats spread over every exponent and sign, the edges of the vector steps' range, values
// that only the fused forms of the reduction get right, special values, and every length of
// a vector's tail, in place and not.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kernels/kernel_set.h"
#include "support/kernel_sets.h"

namespace {

class ExpValuesTest : public kernel_sets::OnEachSet {
 protected:
  // The first input whose value differs from std::exp's, or -1.
  static int64_t first_difference(const std::vector<float>& x, bool in_place) {
    std::vector<float> out(x.size(), -1.0f);
    if (in_place) {
      out = x;
      kernels::active_set().exp(out.data(), out.size(), out.data());
    } else {
      kernels::active_set().exp(x.data(), x.size(), out.data());
    }
    for (size_t i = 0; i < x.size(); ++i) {
      if (std::bit_cast<uint32_t>(out[i]) != std::bit_cast<uint32_t>(std::exp(x[i])))
        return static_cast<int64_t>(i);
    }
    return -1;
  }
};

TEST_P(ExpValuesTest, MatchStdExpOverEveryExponent) {
  constexpr uint64_t kStep = 1021;  // prime: every exponent, many mantissas, both signs
  std::vector<float> x;
  for (uint64_t b = 0; b < (uint64_t{1} << 32); b += kStep) {
    x.push_back(std::bit_cast<float>(static_cast<uint32_t>(b)));
  }
  const int64_t at = first_difference(x, /*in_place=*/false);
  EXPECT_EQ(at, -1) << "x = " << (at >= 0 ? x[at] : 0.0f);
}

TEST_P(ExpValuesTest, MatchStdExpAtEdgesAndSpecialValues) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> x = {
      0.0f, -0.0f, 1.0f, -1.0f, inf, -inf, std::numeric_limits<float>::quiet_NaN(),
      std::bit_cast<float>(0x7fa00001u),  // signalling NaN with a payload
      std::bit_cast<float>(0xffc00123u), std::numeric_limits<float>::denorm_min(),
      -std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::min(),
      std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest(),
      // The vector steps' range ends below 88 in magnitude; past ~88.72 the result
      // overflows, below ~-103.97 it is zero, and in between it is subnormal.
      std::bit_cast<float>(0x42afffffu), std::bit_cast<float>(0xc2afffffu), 88.0f, -88.0f,
      0x1.62e42ep6f, 0x1.62e430p6f, -0x1.9fe368p6f, -0x1.9fe36ap6f, -87.5f, -100.0f,
      // A rounded z = x * 32 / ln 2 would get these wrong by one unit in the last place.
      0x1.04845ep+5f, -0x1.f8cbb2p+5f};
  for (float v : {0.5f, 1e-3f, 3.0f, 20.0f, 60.0f}) {
    x.push_back(std::nextafter(v, 0.0f));
    x.push_back(-v);
  }
  EXPECT_EQ(first_difference(x, /*in_place=*/false), -1);
  EXPECT_EQ(first_difference(x, /*in_place=*/true), -1);
}

TEST_P(ExpValuesTest, EveryTailLengthWritesOnlyItsValues) {
  for (size_t n = 0; n <= 40; ++n) {
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = -8.0f + 0.37f * static_cast<float>(i);
    x.resize(n + 8, 123.0f);  // past the end: must stay as they are
    std::vector<float> out(n + 8, 7.0f);
    kernels::active_set().exp(x.data(), n, out.data());
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(out[i], std::exp(x[i])) << "n " << n << " i " << i;
    for (size_t i = n; i < n + 8; ++i) EXPECT_EQ(out[i], 7.0f) << "n " << n << " i " << i;
  }
}

// Every float: about a minute. Run with --gtest_also_run_disabled_tests.
TEST_P(ExpValuesTest, DISABLED_MatchStdExpOnEveryFloat) {
  std::vector<float> x(uint64_t{1} << 24);
  for (uint64_t high = 0; high < 256; ++high) {
    for (uint64_t low = 0; low < x.size(); ++low) {
      x[low] = std::bit_cast<float>(static_cast<uint32_t>(high << 24 | low));
    }
    const int64_t at = first_difference(x, /*in_place=*/false);
    ASSERT_EQ(at, -1) << "x = " << (at >= 0 ? x[at] : 0.0f);
  }
}

QV_ON_EACH_KERNEL_SET(ExpValuesTest);

}  // namespace
