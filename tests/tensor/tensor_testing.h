// Small helpers for the tensor tests: unwrapping results and building tensors.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "platform/tensor/tensor.h"

namespace tensor_testing {

using tensor::Shape;
using tensor::shape_string;
using tensor::Tensor;

// The value of a result that must have succeeded; a failed result stops the test binary
// with the error text (tests never continue with a missing value).
template <class T>
T ok(base::Result<T> r) {
  if (!r) {
    ADD_FAILURE() << "unexpected error: " << r.error().message();
    std::abort();
  }
  return std::move(*r);
}

// The error text of a result that must have failed with a tensor error.
template <class T>
std::string err(const base::Result<T>& r) {
  if (r) return "<no error>";
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kTensor);
  return r.error().message();
}

// A tensor holding 0, 1, 2, ... in row-major order.
inline Tensor iota(Shape shape) {
  size_t n = 1;
  for (size_t s : shape) n *= s;
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), 0.0f);
  return ok(Tensor::from_f32(std::move(v), std::move(shape)));
}

inline Tensor f32(std::vector<float> v, Shape shape) {
  return ok(Tensor::from_f32(std::move(v), std::move(shape)));
}

inline std::vector<float> values(const Tensor& t) {
  return ok(t.to_vec_f32());
}

}  // namespace tensor_testing
