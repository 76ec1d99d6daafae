// Construction, views that share storage, contiguous copies, cat/narrow/repeat and the
// errors of layout operations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tensor_testing.h"

namespace {

using namespace tensor_testing;
using tensor::DType;
using ::testing::HasSubstr;

TEST(TensorLayoutTest, ConstructionChecksCountsAndFillsValues) {
  // Three values cannot fill the four elements of [2, 2], and the error text names the requested
  // shape.
  EXPECT_THAT(err(Tensor::from_f32({1, 2, 3}, {2, 2})), HasSubstr("[2, 2]"));
  // An empty shape is rank 0 and holds exactly one element, so a single value fits and reads back
  // as a scalar.
  EXPECT_EQ(ok(ok(Tensor::from_u32({7}, {})).to_scalar_u32()), 7u);
  EXPECT_EQ(values(ok(Tensor::zeros({2, 3}))), std::vector<float>(6, 0.0f));
  EXPECT_EQ(values(ok(Tensor::ones({3}))), std::vector<float>(3, 1.0f));
  EXPECT_EQ(ok(ok(Tensor::ones({2}, DType::kU32)).to_vec_u32()), (std::vector<uint32_t>{1, 1}));
  EXPECT_EQ(values(ok(Tensor::eye(3))), (std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  // Row i holds ones from column i onward, so row 0 is 1 1 1, row 1 is 0 1 1 and row 2 is 0 0 1.
  EXPECT_EQ(values(ok(Tensor::triu_ones(3))), (std::vector<float>{1, 1, 1, 0, 1, 1, 0, 0, 1}));
  // The count 2^40 * 2^40 = 2^80 does not fit in a 64-bit size_t (it would wrap to 0), so the
  // product has to be checked rather than multiplied blindly.
  EXPECT_THAT(err(Tensor::zeros({size_t{1} << 40, size_t{1} << 40})),
              HasSubstr("too many elements"));
  // iota builds f32 tensors, so reading one as u32 is refused with the actual dtype named.
  EXPECT_THAT(err(iota({2}).to_vec_u32()), HasSubstr("f32"));
  EXPECT_THAT(err(iota({2}).to_scalar_f32()), HasSubstr("single element"));
}

TEST(TensorLayoutTest, StorageIsAlignedAndSharedByFromStorage) {
  // Ten elements are requested here; the tensor below uses six of them, and the eleven-element
  // view at the end must be refused.
  auto storage = ok(tensor::Storage::allocate(DType::kF32, 10, true));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(storage->data()) % 64, 0u);
  Tensor t = ok(Tensor::from_storage(storage, {2, 3}));
  EXPECT_EQ(t.storage().get(), storage.get());
  // Index 4 is row 1, column 1 of the [2, 3] view, so a write through the storage is visible
  // through the tensor without any copy.
  static_cast<float*>(storage->data())[4] = 9.0f;
  EXPECT_EQ(values(t), (std::vector<float>{0, 0, 0, 0, 9, 0}));
  EXPECT_THAT(err(Tensor::from_storage(storage, {11})), HasSubstr("storage holds 10"));
}

TEST(TensorLayoutTest, ReusedBuffersAreZeroedWhenAsked) {
  // Large (mapped and pooled) and small (kept a few at a time) buffers.
  for (const size_t n : {size_t{3} << 20, size_t{2048}, size_t{5}}) {
    for (int round = 0; round < 3; ++round) {
      // The result is discarded at once, so its dirty buffer of ones is the likeliest one to be
      // handed to zeros() next.
      ok(Tensor::ones({n}));  // released at once, then handed out again below
      Tensor z = ok(Tensor::zeros({n}));
      const float* p = static_cast<const float*>(z.storage()->data());
      ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u) << n;
      // A stride of 4099 samples the large buffer sparsely; the last element is checked separately
      // because the stride can step past it (for n = 5, only index 0 is sampled here).
      for (size_t i = 0; i < n; i += 4099)
        ASSERT_EQ(p[i], 0.0f) << n << " " << round << " at " << i;
      ASSERT_EQ(p[n - 1], 0.0f) << n << " " << round;
    }
  }
}

TEST(TensorLayoutTest, TransposedCopiesOfOddSizes) {
  // Batched transposes whose sizes are not multiples of the copy's tile.
  for (const Shape& shape : {Shape{3, 37, 45}, Shape{2, 1, 70, 33}, Shape{65, 2}}) {
    Tensor t = iota(shape);
    const size_t r = shape.size(), rows = shape[r - 2], cols = shape[r - 1];
    std::vector<float> got = values(ok(ok(t.t()).contiguous()));
    for (size_t i = 0; i < got.size(); ++i) {
      // The output is [..., cols, rows] row-major, so i = b*rows*cols + c*rows + row. For shape
      // {65, 2}, i = 1 gives b = 0, c = 0, row = 1, and iota's value at (row 1, col 0) is 1*2 + 0
      // = 2.
      const size_t b = i / (rows * cols), c = i / rows % cols, row = i % rows;
      ASSERT_EQ(got[i], float(b * rows * cols + row * cols + c)) << shape_string(shape) << " " << i;
    }
  }
}

TEST(TensorLayoutTest, DevicesAreCpuOnly) {
  auto gpu = tensor::Device::cuda(0);
  ASSERT_FALSE(gpu);
  EXPECT_EQ(gpu.error().message(), "no CUDA device 0: this build computes on the CPU only");
  EXPECT_THAT(tensor::Device::cuda(3).error().message(), HasSubstr("device 3"));
  Tensor t = iota({2});
  // Moving to the CPU, which the tensor is already on, returns a tensor on the same storage
  // instead of copying.
  EXPECT_EQ(ok(t.to_device(tensor::Device::cpu())).storage(), t.storage());
}

TEST(TensorLayoutTest, ShapeAccessAndRankErrors) {
  Tensor t = iota({2, 3, 4});
  // Negative dimensions count from the end, so -1 is the last dimension of rank 3 and -4 falls
  // outside the valid range -3..2.
  EXPECT_EQ(ok(t.dim(-1)), 4u);
  EXPECT_EQ(ok(t.dim(0)), 2u);
  EXPECT_THAT(err(t.dim(3)), HasSubstr("dimension 3 out of range for shape [2, 3, 4]"));
  EXPECT_THAT(err(t.dim(-4)), HasSubstr("out of range"));
  EXPECT_EQ(ok(t.dims3()), (std::array<size_t, 3>{2, 3, 4}));
  EXPECT_THAT(err(t.dims4()), HasSubstr("dims4: expected a tensor of rank 4, got shape [2, 3, 4]"));
  EXPECT_THAT(err(t.dims2()), HasSubstr("rank 2"));
  EXPECT_THAT(err(iota({3}).t()), HasSubstr("rank 2 or more"));
}

TEST(TensorLayoutTest, ViewsShareStorageAndCopyNothing) {
  Tensor t = iota({2, 3, 4});
  for (const Tensor& v : {ok(t.reshape({6, 4})), ok(t.narrow(2, 1, 2)), ok(t.transpose(0, 2)),
                          ok(t.t()), ok(t.unsqueeze(0)), ok(ok(t.unsqueeze(-1)).squeeze(3)),
                          ok(ok(t.narrow(0, 1, 1)).broadcast_as({5, 3, 4})), ok(t.flatten_all()),
                          ok(t.contiguous())}) {
    // This includes contiguous() on a tensor that is already contiguous, and a broadcast of a
    // narrowed view; every one must reuse t's storage.
    EXPECT_EQ(v.storage(), t.storage()) << shape_string(v.sizes());
  }
  EXPECT_EQ(ok(t.unsqueeze(-1)).sizes(), (Shape{2, 3, 4, 1}));
  EXPECT_EQ(ok(t.unsqueeze(1)).sizes(), (Shape{2, 1, 3, 4}));
  EXPECT_EQ(ok(t.transpose(0, 2)).sizes(), (Shape{4, 3, 2}));
  EXPECT_FALSE(ok(t.transpose(0, 2)).is_contiguous());
  // Keeping one whole slab of dimension 0 leaves an unbroken run of 12 elements, whereas narrowing
  // the last dimension to 2 of 4 leaves gaps between rows.
  EXPECT_TRUE(ok(t.narrow(0, 1, 1)).is_contiguous());
  EXPECT_FALSE(ok(t.narrow(2, 1, 2)).is_contiguous());
}

TEST(TensorLayoutTest, NonContiguousViewsReadAndCopyInRowMajorOrder) {
  Tensor t = iota({2, 3});
  Tensor tt = ok(t.t());  // [[0, 3], [1, 4], [2, 5]]
  EXPECT_EQ(values(tt), (std::vector<float>{0, 3, 1, 4, 2, 5}));
  Tensor c = ok(tt.contiguous());
  EXPECT_NE(c.storage(), t.storage());
  EXPECT_TRUE(c.is_contiguous());
  EXPECT_EQ(values(c), (std::vector<float>{0, 3, 1, 4, 2, 5}));
  // A view that is not contiguous cannot be reshaped by strides alone, so reshape falls back to a
  // row-major copy in new storage.
  Tensor r = ok(tt.reshape({6}));  // a copy: the view is not contiguous
  EXPECT_NE(r.storage(), t.storage());
  EXPECT_EQ(values(r), (std::vector<float>{0, 3, 1, 4, 2, 5}));
  // Columns 1 and 2 of the 3x4 iota are [1, 2], [5, 6] and [9, 10].
  EXPECT_EQ(values(ok(iota({3, 4}).narrow(1, 1, 2))), (std::vector<float>{1, 2, 5, 6, 9, 10}));
  // A size-1 dimension stretches: [2, 1] becomes each value repeated across 3 columns, while [2]
  // is aligned to the trailing dimension and repeated as a row.
  EXPECT_EQ(values(ok(f32({1, 2}, {2, 1}).broadcast_as({2, 3}))),
            (std::vector<float>{1, 1, 1, 2, 2, 2}));
  EXPECT_EQ(values(ok(f32({1, 2}, {2}).broadcast_as({2, 2}))), (std::vector<float>{1, 2, 1, 2}));
}

TEST(TensorLayoutTest, LayoutErrorsNameTheOperationAndShapes) {
  Tensor t = iota({2, 3});
  struct Case {
    base::Result<Tensor> result;
    std::string text;
  };
  // The cases test that start is checked on its own (start 4 with length 0 still fails) and that
  // start + SIZE_MAX, which would overflow, is still reported as too large. Rank 2 allows
  // transpose dimensions -2..1 but unsqueeze positions -3..2, and repeat needs one count per
  // dimension.
  const Case cases[] = {
      {t.narrow(1, 2, 2),
       "narrow: start 2 + length 2 exceeds size 3 of dimension 1 of shape [2, 3]"},
      {t.narrow(1, 4, 0), "start 4"},
      {t.narrow(1, 1, SIZE_MAX), "exceeds size 3"},
      {t.narrow(2, 0, 1), "narrow: dimension 2 out of range"},
      {t.reshape({4, 2}), "reshape: cannot reshape [2, 3] (6 elements) to [4, 2] (8 elements)"},
      {t.transpose(0, -3), "transpose: dimension -3"},
      {t.squeeze(0), "squeeze: dimension 0 of shape [2, 3] has size 2, not 1"},
      {t.unsqueeze(3), "unsqueeze: dimension 3 out of range"},
      {t.unsqueeze(-4), "unsqueeze: dimension -4"},
      {t.broadcast_as({2, 2}), "broadcast_as: cannot broadcast shape [2, 3] to [2, 2]"},
      {t.broadcast_as({3}), "cannot broadcast"},
      {t.repeat({2}), "repeat: 1 repetitions for shape [2, 3]"},
  };
  for (const Case& c : cases) EXPECT_THAT(err(c.result), HasSubstr(c.text));
}

TEST(TensorLayoutTest, CatAndNarrowRoundTrip) {
  Tensor t = iota({2, 5, 3});
  for (int64_t d : {0, 1, 2, -1}) {
    // For d = -1 this is 3; the three parts are the first slice, an empty slice and the remaining
    // size - 1 slices.
    const size_t size = ok(t.dim(d));
    std::vector<Tensor> parts = {ok(t.narrow(d, 0, 1)), ok(t.narrow(d, 1, 0)),
                                 ok(t.narrow(d, 1, size - 1))};
    Tensor back = ok(Tensor::cat(parts, d));
    EXPECT_EQ(back.sizes(), t.sizes()) << d;
    EXPECT_EQ(values(back), values(t)) << d;
  }
  // Strided parts (a transposed view) are read in their logical order.
  Tensor a = ok(iota({2, 2}).t());
  // a is [[0, 2], [1, 3]]; appending the column [9, 9] along dimension 1 gives rows [0, 2, 9] and
  // [1, 3, 9].
  EXPECT_EQ(values(ok(Tensor::cat(std::vector<Tensor>{a, f32({9, 9}, {2, 1})}, 1))),
            (std::vector<float>{0, 2, 9, 1, 3, 9}));
}

TEST(TensorLayoutTest, CatJoinsU32AndRejectsMismatches) {
  Tensor seq = ok(ok(Tensor::from_u32({1, 2, 3}, {3})).unsqueeze(0));
  Tensor next = ok(ok(Tensor::from_u32({42}, {1})).unsqueeze(0));
  Tensor joined = ok(Tensor::cat(std::vector<Tensor>{seq, next}, 1));
  EXPECT_EQ(joined.dtype(), DType::kU32);
  EXPECT_EQ(joined.sizes(), (Shape{1, 4}));
  EXPECT_EQ(ok(joined.to_vec_u32()), (std::vector<uint32_t>{1, 2, 3, 42}));
  EXPECT_THAT(err(Tensor::cat(std::vector<Tensor>{seq, iota({1, 1})}, 1)),
              HasSubstr("cat: cannot join u32 [1, 3] and f32 [1, 1]"));
  // Along dimension 1 the other dimensions must agree, but the row counts are 2 and 3, so the
  // error names the offending [3, 3].
  EXPECT_THAT(err(Tensor::cat(std::vector<Tensor>{iota({2, 3}), iota({3, 3})}, 1)),
              HasSubstr("[3, 3]"));
  EXPECT_THAT(err(Tensor::cat(std::vector<Tensor>{iota({2, 3}), iota({3})}, 0)), HasSubstr("cat"));
  EXPECT_THAT(err(Tensor::cat(std::vector<Tensor>{iota({2})}, 1)),
              HasSubstr("dimension 1 out of range"));
  // Without a first part there is nothing to take a dtype or shape from, so an empty list is an
  // error.
  EXPECT_THAT(err(Tensor::cat({}, 0)), HasSubstr("no tensors"));
}

TEST(TensorLayoutTest, RepeatTilesAlongEachDimension) {
  Tensor t = iota({2, 2});
  Tensor r = ok(t.repeat({2, 3}));
  EXPECT_EQ(r.sizes(), (Shape{4, 6}));
  // Each row [0, 1] is tiled 3 times across the columns, and then the whole 2-row block is tiled
  // twice down the rows.
  EXPECT_EQ(values(r), (std::vector<float>{0, 1, 0, 1, 0, 1, 2, 3, 2, 3, 2, 3,  //
                                           0, 1, 0, 1, 0, 1, 2, 3, 2, 3, 2, 3}));
  // The attention's key/value head repetition: (1, kv, 1, len, d) -> (1, kv, rep, len, d).
  Tensor kv = ok(iota({1, 2, 2, 1}).unsqueeze(2));
  // kv has shape (1, 2, 1, 2, 1); repeating dimension 2 three times copies each head's pair of
  // values, giving [0, 1] three times and then [2, 3] three times.
  EXPECT_EQ(values(ok(kv.repeat({1, 1, 3, 1, 1}))),
            (std::vector<float>{0, 1, 0, 1, 0, 1, 2, 3, 2, 3, 2, 3}));
  // A repetition count of 0 empties that dimension, which is valid and gives no elements.
  EXPECT_EQ(ok(t.repeat({0, 1})).numel(), 0u);
}

TEST(TensorLayoutTest, ScalarsAndEmptyTensors) {
  Tensor s = f32({5}, {});
  EXPECT_EQ(s.rank(), 0u);
  // Flattening a rank-0 scalar yields a single dimension of size 1, not an empty shape.
  EXPECT_EQ(ok(s.flatten_all()).sizes(), (Shape{1}));
  EXPECT_EQ(ok(ok(s.unsqueeze(0)).to_scalar_f32()), 5.0f);
  // A rank-0 tensor has no dimension 0 to narrow.
  EXPECT_THAT(err(s.narrow(0, 0, 1)), HasSubstr("out of range"));
  Tensor e = iota({0, 3});
  EXPECT_TRUE(values(ok(e.t())).empty());
  // Both [0, 3] and [3, 0] hold zero elements, so the reshape is valid even though neither shape
  // is all zeros.
  EXPECT_EQ(ok(e.reshape({3, 0})).numel(), 0u);
}

}  // namespace
