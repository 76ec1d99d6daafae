// The greedy choice of the last position: the lowest index among equal largest logits, and
// an error naming the step and the count when that position holds NaN logits.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "platform/tensor/tensor.h"
#include "quenvale/engine.h"

namespace {

using tensor::Tensor;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct Case {
  std::string name;
  std::vector<float> last;  // the last position's four logits
  uint32_t token = 0;       // the choice, when `error` is empty
  std::string error;
};

TEST(GreedyChoice, LastPositionOnlyAndNanCounted) {
  // The first position holds NaN in every case: only the last position is looked at.
  const std::vector<float> first = {kNan, kNan, 1.0f, kNan};
  const std::vector<Case> cases = {
      {"lowest of equal maxima", {0.5f, 2.0f, 2.0f, -1.0f}, 1, ""},
      {"infinities are numbers", {-kInf, kInf, 3.0f, kInf}, 1, ""},
      {"all minus infinity", {-kInf, -kInf, -kInf, -kInf}, 0, ""},
      {"one NaN",
       {0.5f, kNan, 2.0f, -1.0f},
       0,
       "NaN logits at step 7 (1 of 4): the model gives no usable numbers"},
      {"NaN first",
       {kNan, 0.0f, kNan, 1.0f},
       0,
       "NaN logits at step 7 (2 of 4): the model gives no usable numbers"},
      {"all NaN",
       {kNan, kNan, kNan, kNan},
       0,
       "NaN logits at step 7 (4 of 4): the model gives no usable numbers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> values = first;
    values.insert(values.end(), c.last.begin(), c.last.end());
    Tensor contiguous = Tensor::from_f32(values, {1, 2, 4}).value();
    // The same logits as a strided view: (1, 4, 2) data read transposed.
    std::vector<float> swapped(8);
    for (size_t p = 0; p < 2; ++p)
      for (size_t v = 0; v < 4; ++v) swapped[v * 2 + p] = values[p * 4 + v];
    Tensor strided = Tensor::from_f32(swapped, {1, 4, 2}).value().transpose(1, 2).value();
    for (const Tensor& logits : {contiguous, strided}) {
      base::Result<uint32_t> got = quenvale::greedy_choice(logits, 7);
      if (c.error.empty()) {
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, c.token);
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), base::ErrorKind::kMessage);
        EXPECT_EQ(got.error().message(), c.error);
      }
    }
  }
}

}  // namespace
