// Rotary tables and the two ways of applying them, against the scalar reference and each
// other.
#include "quenvale/rotary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "support/reference_model.h"

namespace {

using quenvale::apply_rotary_at_offset;
using quenvale::apply_rotary_emb;
using quenvale::build_rope_tables;
using quenvale::rotary_angles;
using quenvale::RotaryAngles;
using quenvale::RotaryAnglesCache;
using tensor::Tensor;
using ::testing::FloatNear;
using ::testing::Pointwise;

std::vector<float> random_values(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> out(n);
  for (float& f : out) f = dist(rng);
  return out;
}

Tensor random_tensor(tensor::Shape shape, uint32_t seed) {
  size_t n = 1;
  for (size_t d : shape) n *= d;
  return Tensor::from_f32(random_values(n, seed), std::move(shape)).value();
}

// (1, heads, seq, dim) values reordered to [pos][head][dim], the reference's layout.
std::vector<float> pos_major(const Tensor& t) {
  const auto [b, heads, seq, dim] = t.dims4().value();
  const std::vector<float> v = t.to_vec_f32().value();
  std::vector<float> out(v.size());
  // The source index is head-major, (h * seq + p) * dim, and the target is position-major, (p *
  // heads + h) * dim; with heads 3, seq 5, dim 8, element h=2, p=1, d=0 moves from index 88 to
  // index 40.
  for (size_t h = 0; h < heads; ++h)
    for (size_t p = 0; p < seq; ++p)
      for (size_t d = 0; d < dim; ++d) out[(p * heads + h) * dim + d] = v[(h * seq + p) * dim + d];
  return out;
}

// Takes the head count from sizes()[1] and the width from sizes()[3], and rotates a position-major
// copy; callers compare it with pos_major of the library result.
std::vector<float> reference_rotation(const Tensor& x, double theta, size_t offset) {
  std::vector<float> v = pos_major(x);
  reference::rotate(v, x.sizes()[1], x.sizes()[3], theta, offset);
  return v;
}

// A head width of 128 gives 64 columns, one per pair, and the tables always hold 4096 rows, one
// per position.
TEST(RopeTables, ShapeAndKnownRowsAndColumns) {
  auto tables = build_rope_tables(128, 10000.0f);
  ASSERT_TRUE(tables.has_value()) << tables.error().message();
  const auto& [sin, cos] = *tables;
  EXPECT_EQ(sin.sizes(), (tensor::Shape{4096, 64}));
  EXPECT_EQ(cos.sizes(), (tensor::Shape{4096, 64}));
  const std::vector<float> s = sin.to_vec_f32().value();
  const std::vector<float> c = cos.to_vec_f32().value();
  // Row 0 is position 0, where every angle is zero, so sin must be exactly 0 and cos exactly 1 in
  // all 64 columns.
  for (size_t i = 0; i < 64; ++i) {
    EXPECT_EQ(s[i], 0.0f);
    EXPECT_EQ(c[i], 1.0f);
  }
  // Column 0 has inverse frequency 1, so its angle equals the position in radians; the checks run
  // up to the last row, 4095.
  for (size_t p : {1u, 2u, 100u, 4095u}) {
    EXPECT_NEAR(s[p * 64], std::sin(float(p)), 1e-5) << p;
    EXPECT_NEAR(c[p * 64], std::cos(float(p)), 1e-5) << p;
    // Column 10: inverse frequency 10000^(-20/128).
    const float angle = float(p) * (1.0f / std::pow(10000.0f, 20.0f / 128.0f));
    EXPECT_NEAR(s[p * 64 + 10], std::sin(angle), 1e-5) << p;
  }
}

TEST(RotaryTables, MatchTheReferenceRotation) {
  // Three heads of five positions, width 8, with tables built for that same width.
  const Tensor x = random_tensor({1, 3, 5, 8}, 1);
  const auto [sin, cos] = build_rope_tables(8, 10000.0f).value();
  // The comparison is done in the reference's position-major layout, so both the library output
  // and the input go through pos_major.
  auto rotated = apply_rotary_emb(x, sin, cos);
  ASSERT_TRUE(rotated.has_value()) << rotated.error().message();
  EXPECT_EQ(rotated->sizes(), x.sizes());
  EXPECT_THAT(pos_major(*rotated), Pointwise(FloatNear(1e-5f), reference_rotation(x, 10000.0, 0)));
}

TEST(RotaryTables, OnePositionIsUnchanged) {
  // With one position the only angle is zero, so cos is 1 and sin is 0 and the output must equal
  // the input exactly, which is why EXPECT_EQ is used rather than a tolerance; a batch of 2 is
  // accepted too.
  const Tensor x = random_tensor({2, 4, 1, 16}, 2);
  const auto [sin, cos] = build_rope_tables(16, 500000.0f).value();
  EXPECT_EQ(apply_rotary_emb(x, sin, cos).value().to_vec_f32().value(), x.to_vec_f32().value());
}

TEST(RotaryTables, LimitedTo4096Positions) {
  const auto [sin, cos] = build_rope_tables(4, 10000.0f).value();
  // The tables have 4096 rows, so a sequence of 4096 is the longest accepted and 4097 fails with a
  // tensor-kind error.
  auto full = apply_rotary_emb(Tensor::zeros({1, 1, 4096, 4}).value(), sin, cos);
  EXPECT_TRUE(full.has_value());
  auto beyond = apply_rotary_emb(Tensor::zeros({1, 1, 4097, 4}).value(), sin, cos);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().kind(), base::ErrorKind::kTensor);
  // Not four-dimensional; tables of another width.
  EXPECT_FALSE(apply_rotary_emb(Tensor::zeros({1, 4096, 4}).value(), sin, cos).has_value());
  EXPECT_FALSE(apply_rotary_emb(Tensor::zeros({1, 1, 3, 6}).value(), sin, cos).has_value());
}

TEST(RotaryTables, OddHeadWidthDropsTheLastElement) {
  // The table path trims an odd width of 5 down to an output width of 4, while the offset path
  // refuses the same odd width with a tensor-kind error.
  const auto [sin, cos] = build_rope_tables(5, 10000.0f).value();
  auto rotated = apply_rotary_emb(Tensor::zeros({1, 2, 3, 5}).value(), sin, cos);
  ASSERT_TRUE(rotated.has_value()) << rotated.error().message();
  EXPECT_EQ(rotated->sizes(), (tensor::Shape{1, 2, 3, 4}));
  auto offset = apply_rotary_at_offset(Tensor::zeros({1, 2, 3, 5}).value(),
                                       Tensor::zeros({1, 2, 3, 5}).value(), 0, 10000.0f);
  ASSERT_FALSE(offset.has_value());
  EXPECT_EQ(offset.error().kind(), base::ErrorKind::kTensor);
}

// With the same base, the offset routine at offset 0 gives the tables' values, for every
// base (the turbo path passes the model's own).
TEST(RotaryAtOffset, OffsetZeroMatchesTheTables) {
  // Queries and keys have different head counts, 4 and 2, but share the sequence length and width,
  // and that pairing is accepted.
  const Tensor q = random_tensor({1, 4, 9, 16}, 3);
  const Tensor k = random_tensor({1, 2, 9, 16}, 4);
  for (float theta : {1000000.0f, 500000.0f, 10000.0f}) {
    const auto [sin, cos] = build_rope_tables(16, theta).value();
    // Offset 0 with the same theta the tables were built from, so both paths must agree within
    // 1e-5 for each base.
    auto both = apply_rotary_at_offset(q, k, 0, theta);
    ASSERT_TRUE(both.has_value()) << both.error().message();
    EXPECT_THAT(both->first.to_vec_f32().value(),
                Pointwise(FloatNear(1e-5f), apply_rotary_emb(q, sin, cos)->to_vec_f32().value()))
        << theta;
    EXPECT_THAT(both->second.to_vec_f32().value(),
                Pointwise(FloatNear(1e-5f), apply_rotary_emb(k, sin, cos)->to_vec_f32().value()))
        << theta;
  }
}

TEST(RotaryAtOffset, BaseChangesEveryPairButTheFirst) {
  // Position 1 of a vector of ones, rotated with base 1e6 and with base 1e4.
  const Tensor x = Tensor::ones({1, 1, 2, 8}).value();
  // Element 8 is pair 0 of position 1 and element 12, half the width further on, is its partner;
  // pair 0's angle is 1 radian for any base, so they match, while elements 9 to 11 use pairs whose
  // frequency depends on the base.
  const auto a = apply_rotary_at_offset(x, x, 0, 1000000.0f).value().first.to_vec_f32().value();
  const auto b = apply_rotary_at_offset(x, x, 0, 10000.0f).value().first.to_vec_f32().value();
  EXPECT_FLOAT_EQ(a[8], b[8]);  // pair 0: inverse frequency 1 for every base
  EXPECT_FLOAT_EQ(a[12], b[12]);
  for (size_t i : {1u, 2u, 3u}) EXPECT_GT(std::fabs(a[8 + i] - b[8 + i]), 1e-4f) << i;
}

TEST(RotaryAtOffset, PositionsStartAtTheOffset) {
  // Each input has a single position, so with offset 5 that position is rotated as position 5, in
  // queries and in keys alike.
  const Tensor q = random_tensor({1, 2, 1, 8}, 5);
  const Tensor k = random_tensor({1, 1, 1, 8}, 6);
  const auto at5 = apply_rotary_at_offset(q, k, 5, 10000.0f).value();
  EXPECT_THAT(pos_major(at5.first), Pointwise(FloatNear(1e-5f), reference_rotation(q, 10000.0, 5)));
  EXPECT_THAT(pos_major(at5.second),
              Pointwise(FloatNear(1e-5f), reference_rotation(k, 10000.0, 5)));
  // No table limit: position 5000 works (angles of thousands of radians in f32).
  const auto far = apply_rotary_at_offset(q, k, 5000, 1000000.0f);
  ASSERT_TRUE(far.has_value()) << far.error().message();
  // The tolerance is looser, 2e-3, because f32 angles near 5000 radians lose precision against the
  // reference.
  EXPECT_THAT(pos_major(far->first),
              Pointwise(FloatNear(2e-3f), reference_rotation(q, 1000000.0, 5000)));
}

// The cache hands back rotary_angles()'s values for its arguments, bit for bit, and makes
// them again whenever any argument differs from the last call's.
TEST(RotaryAnglesCache, GivesTheAnglesOfItsArguments) {
  struct Call {
    size_t seq;
    uint64_t head_dim, offset;
    float theta;
  };
  RotaryAnglesCache cache;
  // Identical arguments are repeated, then offset, seq, head_dim and theta are changed one at a
  // time, and finally the first arguments come back, so both a repeat and a recomputation after a
  // change are checked.
  for (const Call& c :
       {Call{3, 8, 0, 1e4f}, Call{3, 8, 0, 1e4f}, Call{3, 8, 5, 1e4f}, Call{4, 8, 5, 1e4f},
        Call{4, 16, 5, 1e4f}, Call{4, 16, 5, 1e6f}, Call{3, 8, 0, 1e4f}}) {
    SCOPED_TRACE(testing::Message() << c.seq << " " << c.head_dim << " " << c.offset);
    const RotaryAngles want = rotary_angles(c.seq, c.head_dim, c.offset, c.theta);
    const RotaryAngles& got = cache.angles(c.seq, c.head_dim, c.offset, c.theta);
    EXPECT_EQ(got.half, want.half);
    // Eq compares each float exactly, so the cached values must be the very same floats
    // rotary_angles gives.
    EXPECT_THAT(got.cos, Pointwise(testing::Eq(), want.cos));
    EXPECT_THAT(got.sin, Pointwise(testing::Eq(), want.sin));
  }
}

TEST(RotaryAtOffset, KeysMustMatchTheQueries) {
  const Tensor q = Tensor::zeros({1, 4, 3, 8}).value();
  // The keys differ from the queries in heads and positions, and the full message names both
  // shapes in bracketed form.
  auto short_keys = apply_rotary_at_offset(q, Tensor::zeros({1, 2, 1, 8}).value(), 0, 1e4f);
  ASSERT_FALSE(short_keys.has_value());
  EXPECT_EQ(short_keys.error().message(),
            "Rotary keys of shape [1, 2, 1, 8] do not match queries of shape [1, 4, 3, 8]");
  // Three-dimensional keys are refused with a tensor-kind error; only the kind is checked here,
  // not the message.
  auto flat_keys = apply_rotary_at_offset(q, Tensor::zeros({2, 3, 8}).value(), 0, 1e4f);
  ASSERT_FALSE(flat_keys.has_value());
  EXPECT_EQ(flat_keys.error().kind(), base::ErrorKind::kTensor);
}

}  // namespace
