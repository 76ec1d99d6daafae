// Products and row lookups read in place from the blocks: against decoding first, on regular
// and irregular layouts; the same errors as a load; on every kernel set this processor runs,
// each set's dot kernel against the plain one.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <utility>

#include "kernels/kernel_set.h"
#include "model_files.h"
#include "quant/block_product.h"
#include "quant/lazy_weight.h"
#include "quant/weight_view.h"
#include "support/kernel_sets.h"

namespace {

using qvl_testing::Coding;
using qvl_testing::QvlBuilder;
using tensor::Tensor;

// The key/value head count is half the head count with integer division: 5 heads give 2.
config::LlamaConfig config_of(size_t hidden, size_t intermediate, size_t heads,
                              size_t vocab = 512) {
  config::LlamaConfig c;
  c.hidden_size = hidden;
  c.intermediate_size = intermediate;
  c.vocab_size = vocab;
  c.num_attention_heads = heads;
  c.num_key_value_heads = heads / 2;
  return c;
}

// A failed conversion is recorded and gives an empty vector. The caller's size assertion then
// stops the check instead of indexing past the end.
std::vector<float> values_of(const Tensor& t) {
  auto v = t.to_vec_f32();
  EXPECT_TRUE(v);
  return v ? *v : std::vector<float>{};
}

// The seed fixes the values, so each m gets the same input on every run.
Tensor random_input(size_t m, size_t cols, uint32_t seed) {
  auto x = Tensor::from_f32(qvl_testing::random_values(m * cols, seed), {m, cols});
  EXPECT_TRUE(x);
  return *x;
}

// got == x · wᵀ within the rounding of a sum of |w||x|, row by row.
void expect_product(const Tensor& got, const Tensor& w, const Tensor& x, const std::string& what) {
  // The reference is summed in double. The allowance is 1e-5 of the sum of |w·x|, plus 1e-30 so it
  // stays above zero when every product is zero.
  const std::vector<float> y = values_of(got), wv = values_of(w), xv = values_of(x);
  const size_t rows = w.sizes()[0], cols = w.sizes()[1], m = x.sizes()[0];
  ASSERT_EQ(y.size(), m * rows) << what;
  for (size_t i = 0; i < m; ++i) {
    for (size_t r = 0; r < rows; ++r) {
      double want = 0, scale = 0;
      for (size_t j = 0; j < cols; ++j) {
        want += double{wv[r * cols + j]} * xv[i * cols + j];
        scale += std::abs(double{wv[r * cols + j]} * xv[i * cols + j]);
      }
      ASSERT_NEAR(y[i * rows + r], want, 1e-5 * scale + 1e-30) << what << " at " << i << "," << r;
    }
  }
}

// OnEachSet runs each test once per kernel set. dir_ holds the fixture files that open writes and
// maps.
class BlockProductTest : public kernel_sets::OnEachSet {
 protected:
  quant::SharedModel open(const QvlBuilder& b) { return quant_testing::open_fixture(b, dir_); }
  qvl_testing::TempDir dir_;
};

// Regular layouts multiply in place; every layout gives the decoded weight's product.
TEST_P(BlockProductTest, ProductsEqualDecodeThenMultiply) {
  // in_place is the answer takes_in_place is expected to give. Whatever that answer, the product
  // must still match the decoded weight.
  struct Case {
    std::string what;
    const config::LlamaConfig* config;
    const char* name;
    bool in_place;
    // Appends the tensor's record and blocks for these values.
    std::function<void(QvlBuilder&, const char*, std::span<const float>)> write;
  };
  // coded writes a regular tensor through the builder's own coding of the given values.
  auto coded = [](Coding c) {
    return [c](QvlBuilder& b, const char* n, std::span<const float> v) { b.tensor(n, c, v); };
  };
  // blocks writes a hand-made record with 4-bit blocks of 128 payload bytes, except a 50-byte
  // payload at index short_block. An index of count or more, such as 99, means no short block. The
  // scale grows with the block index. The random bytes are seeded by count, so a layout repeats
  // from run to run.
  auto blocks = [](uint8_t kind, uint32_t count, uint32_t numel, uint32_t short_block) {
    return [=](QvlBuilder& b, const char* n, std::span<const float>) {
      b.record(n, kind, count, numel);
      std::mt19937 rng(count);
      for (uint32_t i = 0; i < count; ++i) {
        std::vector<uint8_t> payload(i == short_block ? 50 : 256 * 4 / 8);  // 4-bit payloads
        for (auto& p : payload) p = static_cast<uint8_t>(rng());
        b.block(0.01f * static_cast<float>(i + 1), -0.5f, payload);
      }
    };
  };
  // With hidden 64, q_proj is 64 × 64 = 4096 values, or 16 blocks of 256, so each block holds 4
  // whole rows. With hidden 320, a 320-value row starts partway through a block.
  const auto small = config_of(64, 172, 8), wide = config_of(320, 640, 5);
  // Sizes that are no multiple of 256: the writer makes each tensor's last block short.
  const auto odd = config_of(200, 300, 4), odd_vocab = config_of(64, 172, 8, 509);
  const char* q = "model.layers.0.self_attn.q_proj.weight";
  const char* k = "model.layers.0.self_attn.k_proj.weight";
  const char* down = "model.layers.0.mlp.down_proj.weight";
  std::vector<Case> cases;
  for (Coding c : {Coding::kRaw, Coding::k2Bit, Coding::k4Bit, Coding::k8Bit}) {
    const std::string name = qvl::coding_name(c);
    cases.push_back({"rows sharing blocks " + name, &small, q, true, coded(c)});
    cases.push_back({"rows crossing blocks " + name, &wide, q, true, coded(c)});
    // down_proj has rows of 172 values, which is not a divisor of 256.
    cases.push_back({"172 columns " + name, &small, down, true, coded(c)});
    cases.push_back({"lm head " + name, &small, "lm_head.weight", true, coded(c)});
    cases.push_back({"short last block of 64 " + name, &odd, q, true, coded(c)});
    cases.push_back({"short last block of 32 " + name, &odd, k, true, coded(c)});
    cases.push_back({"short last block of 96 " + name, &odd, down, true, coded(c)});
    cases.push_back({"509 rows of 64 " + name, &odd_vocab, "lm_head.weight", true, coded(c)});
  }
  // The next seven cases are hand-made q_proj records in the 16-block layout. A short payload
  // among the 16 blocks, a short block at index 15 of 17, and only 10 blocks each turn off
  // in-place use. Extra blocks past the 16, including a short one, a record numel past 4096, or
  // both keep it. Every case must still load and give the decoded product.
  cases.push_back({"one short payload", &small, q, false, blocks(4, 16, 4096, 3)});
  cases.push_back({"a short last block too short", &small, q, false, blocks(4, 16, 4096, 15)});
  cases.push_back({"a short block past the shape", &small, q, false, blocks(4, 17, 4096, 15)});
  cases.push_back({"a short block past the rows", &small, q, true, blocks(4, 17, 4096, 16)});
  cases.push_back({"too few blocks", &small, q, false, blocks(4, 10, 4096, 99)});
  cases.push_back({"blocks past numel", &small, q, true, blocks(4, 20, 4096, 99)});
  cases.push_back({"numel past the shape", &small, q, true, blocks(4, 20, 5000, 99)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The expected shape comes from the tensor name and the config. The random values fill exactly
    // that many elements.
    const auto shape = quant::tensor_shape_for_name(c.name, *c.config);
    ASSERT_TRUE(shape);
    // Values are drawn from [-0.3, 0.4] with seed 7. The blocks writers ignore them and write
    // their own bytes.
    const std::vector<float> values =
        qvl_testing::random_values((*shape)[0] * (*shape)[1], 7, -0.3f, 0.4f);
    QvlBuilder b;
    c.write(b, c.name, values);
    quant::SharedModel model = open(b);
    ASSERT_TRUE(model);
    // The same LazyWeight gives both paths: load decodes the whole tensor, and view reads its
    // blocks. Both must succeed.
    const quant::LazyWeight weight(c.name, model, c.config->copy(), tensor::Device::cpu());
    auto decoded = weight.load();
    auto view = weight.view();
    ASSERT_TRUE(decoded && view);
    // The check runs with 1, 3 and 9 input rows, the input column count coming from the weight's
    // shape.
    for (size_t m : {size_t{1}, size_t{3}, size_t{9}}) {
      const Tensor x = random_input(m, (*shape)[1], static_cast<uint32_t>(m));
      EXPECT_EQ(view->takes_in_place(x), c.in_place);
      auto y = view->multiply_t(x);
      ASSERT_TRUE(y) << y.error().message();
      expect_product(*y, *decoded, x, c.what + std::string(" m=") + std::to_string(m));
    }
  }
}

// A view fails exactly where and how a load fails; inputs the blocks cannot take fail as the
// decoded weight's product fails.
TEST_P(BlockProductTest, ViewsFailAsLoadsFail) {
  // One file holds a valid q_proj, an o_proj whose record counts too few values, and an up_proj
  // whose payload runs past the end.
  const auto small = config_of(64, 172, 8);
  QvlBuilder b;
  b.tensor("model.layers.0.self_attn.q_proj.weight", Coding::k4Bit,
           qvl_testing::random_values(64 * 64, 3));
  // The record claims 2000 values, fewer than the 4096 that [64, 64] needs, followed by 16 blocks
  // of 128 bytes each.
  b.record("model.layers.0.self_attn.o_proj.weight", 4, 16, 2000);  // fewer values than [64, 64]
  for (int i = 0; i < 16; ++i) b.block(1.0f, 0.0f, std::vector<uint8_t>(128, 0x21));
  // The second block has a header that claims 1000 payload bytes but no payload after it.
  b.record("model.layers.0.mlp.up_proj.weight", 8, 2, 64 * 172);  // payload past the end
  b.block(1.0f, 0.0f, std::vector<uint8_t>(256, 1)).block_header(1.0f, 0.0f, 1000);
  quant::SharedModel model = open(b);
  ASSERT_TRUE(model);
  // k_proj is also looked up under a copy of the config with zero attention heads.
  auto zero_heads = small.copy();
  zero_heads.num_attention_heads = 0;
  struct Case {
    const char* name;
    const config::LlamaConfig* config;
  };
  // The cases are a misspelt name, a short record, a payload past the end, zero heads and an
  // absent name. Whether the load fails or not, the view must do the same, with the same message.
  const Case cases[] = {{"model.norm.weightx", &small},
                        {"model.layers.0.self_attn.o_proj.weight", &small},
                        {"model.layers.0.mlp.up_proj.weight", &small},
                        {"model.layers.0.self_attn.k_proj.weight", &zero_heads},
                        {"missing", &small}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const quant::LazyWeight w(c.name, model, c.config->copy(), tensor::Device::cpu());
    auto loaded = w.load();
    auto view = w.view();
    ASSERT_EQ(loaded.has_value(), view.has_value());
    if (!loaded) {
      EXPECT_EQ(view.error().message(), loaded.error().message());
    }
  }
  const quant::LazyWeight q("model.layers.0.self_attn.q_proj.weight", model, small.copy(),
                            tensor::Device::cpu());
  auto view = q.view();
  auto decoded = q.load();
  ASSERT_TRUE(view && decoded);
  // The inputs are a wrong column count (63), a 1-D and a 4-D shape, and a u32 dtype. Each must
  // succeed or fail exactly as multiply_decoded_t does on the decoded weight, with the same
  // message.
  for (const Tensor& x :
       {random_input(2, 63, 1), *Tensor::zeros({64}), *Tensor::zeros({1, 1, 2, 64}),
        *Tensor::zeros({2, 64}, tensor::DType::kU32)}) {
    auto got = view->multiply_t(x);
    auto want = quant::multiply_decoded_t(*decoded, x);
    ASSERT_EQ(got.has_value(), want.has_value()) << tensor::shape_string(x.sizes());
    if (!want) {
      EXPECT_EQ(got.error().message(), want.error().message());
    }
  }
}

// Row lookups give the full decode's rows bit for bit, and its errors.
TEST_P(BlockProductTest, RowsEqualTheFullDecodesRows) {
  // With hidden 64, a 256-value block holds whole rows. With hidden 320, rows cross block
  // boundaries.
  const config::LlamaConfig configs[] = {config_of(64, 172, 8), config_of(320, 640, 5)};
  for (const config::LlamaConfig& config : configs) {
    for (Coding c : {Coding::kRaw, Coding::k2Bit, Coding::k4Bit, Coding::k8Bit}) {
      SCOPED_TRACE(std::string(qvl::coding_name(c)) + " hidden " +
                   std::to_string(config.hidden_size));
      QvlBuilder b;
      b.tensor("model.embed_tokens.weight", c,
               qvl_testing::random_values(512 * config.hidden_size, 4));
      quant::SharedModel model = open(b);
      ASSERT_TRUE(model);
      const quant::LazyWeight w("model.embed_tokens.weight", model, config.copy(),
                                tensor::Device::cpu());
      auto table = w.load();
      ASSERT_TRUE(table);
      // The ids include a repeat, a descending order, an empty list, and 512, which is one past
      // the last of 512 rows, so embedding's error must be matched too.
      for (const std::vector<uint32_t>& ids :
           {std::vector<uint32_t>{0, 511, 7, 7, 300}, std::vector<uint32_t>{}, {3, 512}}) {
        auto t = Tensor::from_u32(ids, {ids.size()});
        ASSERT_TRUE(t);
        auto got = w.rows(*t);
        auto want = table->embedding(*t);
        ASSERT_EQ(got.has_value(), want.has_value());
        if (!want) {
          EXPECT_EQ(got.error().message(), want.error().message());
          continue;
        }
        const std::vector<float> g = values_of(*got), e = values_of(*want);
        ASSERT_EQ(g.size(), e.size());
        for (size_t i = 0; i < g.size(); ++i) {
          // Bit equality is required, so rows read from the blocks must be decoded exactly as the
          // full load decodes them.
          ASSERT_EQ(std::bit_cast<uint32_t>(g[i]), std::bit_cast<uint32_t>(e[i])) << i;
        }
      }
    }
  }
}

// Hand-made blocks with every kind of scale and min, in a byte buffer.
struct Blocks {
  // bytes starts with 3 padding bytes, which base skips. Each block is a 12-byte header of three
  // floats plus 256·bits/8 payload bytes: at 4 bits that is 12 + 128 = 140. Raw 32-bit values have
  // no headers and get stride 0.
  std::vector<uint8_t> bytes;
  kernels::BlockMatrix matrix(int bits, size_t rows, size_t cols) const {
    const size_t stride = bits == 32 ? 0 : 12 + 256 * static_cast<size_t>(bits) / 8;
    return {.base = bytes.data() + 3, .stride = stride, .bits = bits, .rows = rows, .cols = cols};
  }
};

Blocks random_blocks(int bits, size_t values, uint32_t seed) {
  // The specials include signed zeros, subnormals, a huge value, infinity and NaN, so kernels must
  // carry them through scales and mins as the plain kernel does.
  const float specials[] = {0.5f,
                            -1.25f,
                            0.0f,
                            -0.0f,
                            1e-41f,
                            -3e-39f,
                            1e20f,
                            std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(),
                            0.003f};
  std::mt19937 rng(seed);
  Blocks b;
  b.bytes.resize(3);  // the blocks start unaligned, as they do in a file
  auto put_f32 = [&](float f) {
    const auto u = std::bit_cast<uint32_t>(f);
    for (int k = 0; k < 4; ++k) b.bytes.push_back(static_cast<uint8_t>(u >> (8 * k)));
  };
  if (bits == 32) {
    for (size_t i = 0; i < values; ++i) {
      // About 1 raw value in 40 is special. The rest lie in [-1, 1).
      put_f32(rng() % 40 == 0 ? specials[rng() % 10] : static_cast<float>(rng() % 1000) / 500 - 1);
    }
    return b;
  }
  // Only whole blocks are written, values / 256 of them. Every third block gets special scale and
  // min floats. The third header float carries the payload byte count as bits.
  const size_t payload = 256 * static_cast<size_t>(bits) / 8;
  for (size_t block = 0; block < values / 256; ++block) {
    const bool special = block % 3 == 0;
    put_f32(special ? specials[rng() % 10] : 0.01f);
    put_f32(special ? specials[rng() % 10] : -0.2f);
    put_f32(std::bit_cast<float>(static_cast<uint32_t>(payload)));
    for (size_t i = 0; i < payload; ++i) b.bytes.push_back(static_cast<uint8_t>(rng()));
  }
  return b;
}

class BlockKernelTest : public kernel_sets::OnEachSet {};

// Each set's dot kernel gives the plain kernel's sums up to summation order: the same NaNs
// and infinities, and finite values within the rounding of a sum of |w||x|.
TEST_P(BlockKernelTest, VariantsAgreeWithThePlainKernel) {
  // Only the active set's dot kernel is checked, and it is compared against kPlainDotKernel.
  const kernels::DotKernel* variants[] = {kernels::active_set().dot};
  const kernels::DotKernel& plain = kernels::kPlainDotKernel;
  // 12 × 448 = 5376 values, exactly 21 blocks, so row 1 starts at value 448, partway through the
  // second block.
  const size_t rows = 12, cols = 448, m = 2;  // rows cross block boundaries
  const std::vector<float> x = qvl_testing::random_values(m * cols, 8);
  for (int bits : {2, 4, 8, 32}) {
    const Blocks blocks = random_blocks(bits, rows * cols, static_cast<uint32_t>(bits));
    const auto w = blocks.matrix(bits, rows, cols);
    std::vector<float> want(m * rows);
    // The output is m rows of `rows` values. The last argument is that row stride, so a call over
    // a row range writes into its place in the full output.
    plain.rows(w, 0, rows, x.data(), m, want.data(), rows);
    // The allowance comes from the decoded values, summed in double, just as expect_product does.
    std::vector<double> bound(m * rows);  // the rounding allowance: a sum of |w||x|
    std::vector<float> row(cols);
    for (size_t r = 0; r < rows; ++r) {
      kernels::decode_values(w, r * cols, row);
      for (size_t i = 0; i < m; ++i) {
        for (size_t j = 0; j < cols; ++j)
          bound[i * rows + r] += std::abs(double{row[j]} * x[i * cols + j]);
      }
    }
    for (const kernels::DotKernel* k : variants) {
      // got starts at -7 so that any output the kernel leaves unwritten stands out.
      std::vector<float> xa(x.size()), got(m * rows, -7.0f);
      for (size_t i = 0; i < m; ++i) {
        // A kernel with an arrange function expects each input row rearranged for this code width.
        // Otherwise the row is used as it is.
        if (k->arrange == nullptr) {
          std::copy_n(x.data() + i * cols, cols, xa.data() + i * cols);
        } else {
          k->arrange(bits, x.data() + i * cols, cols, xa.data() + i * cols);
        }
      }
      k->rows(w, 0, rows, xa.data(), m, got.data(), rows);
      for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(testing::Message() << bits << " bits, group " << k->group << ", value " << i);
        // For NaN and infinity, only the sign and exponent bits (mask 0xff800000) and the NaN-ness
        // must match, since NaN payloads may differ.
        if (std::isnan(want[i]) || std::isinf(want[i])) {
          EXPECT_EQ(std::bit_cast<uint32_t>(got[i]) & 0xff800000u,
                    std::bit_cast<uint32_t>(want[i]) & 0xff800000u);
          EXPECT_EQ(std::isnan(got[i]), std::isnan(want[i]));
        } else {
          EXPECT_NEAR(got[i], want[i], 1e-5 * bound[i]);
        }
      }
    }
  }
}

// A row's value does not depend on the rows it is computed with (the chunks of a parallel
// loop): all rows at once, one at a time and split unevenly give the same bits.
TEST_P(BlockKernelTest, RowsGiveTheSameBitsInAnyChunks) {
  // 13 × 512 values are 26 whole blocks, two per row.
  const size_t rows = 13, cols = 512;  // rows of whole blocks
  for (int bits : {2, 4, 8, 32}) {
    const Blocks blocks = random_blocks(bits, rows * cols, static_cast<uint32_t>(bits) + 40);
    const auto w = blocks.matrix(bits, rows, cols);
    // The kernel is chosen for this matrix from the active set, so the chunking check covers the
    // kernel that production code would use.
    const kernels::DotKernel& k = kernels::dot_kernel_for(kernels::active_set(), w);
    for (size_t m : {size_t{1}, size_t{2}}) {
      SCOPED_TRACE(testing::Message() << bits << " bits, m " << m);
      const std::vector<float> x = qvl_testing::random_values(m * cols, 6);
      std::vector<float> xa(x);
      for (size_t i = 0; k.arrange != nullptr && i < m; ++i) {
        k.arrange(bits, x.data() + i * cols, cols, xa.data() + i * cols);
      }
      std::vector<float> whole(m * rows), single(m * rows), split(m * rows);
      k.rows(w, 0, rows, xa.data(), m, whole.data(), rows);
      // The rows are computed one per call, then split unevenly at row 5 of 13. All three must
      // give the same bits, so no result may depend on which rows are processed together.
      for (size_t r = 0; r < rows; ++r) k.rows(w, r, r + 1, xa.data(), m, single.data(), rows);
      k.rows(w, 0, 5, xa.data(), m, split.data(), rows);
      k.rows(w, 5, rows, xa.data(), m, split.data(), rows);
      for (size_t i = 0; i < whole.size(); ++i) {
        ASSERT_EQ(std::bit_cast<uint32_t>(single[i]), std::bit_cast<uint32_t>(whole[i])) << i;
        ASSERT_EQ(std::bit_cast<uint32_t>(split[i]), std::bit_cast<uint32_t>(whole[i])) << i;
      }
    }
  }
}

// A matrix whose last block is short, in a buffer that ends where its payload ends: every
// kernel reads inside it (the sanitizer build checks) and gives the decoded values' sums.
TEST_P(BlockKernelTest, AShortLastBlockIsReadOnlyToItsEnd) {
  // Every shape leaves a short last block: 5 × 192 = 960 = 3·256 + 192, 3 × 64 = 192 is a single
  // short block, 7 × 100 = 700 = 2·256 + 188, and 3 × 65 = 195.
  for (int bits : {2, 4, 8}) {
    for (const auto& [rows, cols] :
         {std::pair<size_t, size_t>{5, 192}, {3, 64}, {7, 100}, {3, 65}}) {
      SCOPED_TRACE(testing::Message() << bits << " bits, " << rows << " x " << cols);
      const size_t values = rows * cols, blocks = (values + 255) / 256;
      const size_t full = 256 * static_cast<size_t>(bits) / 8;
      // payload_bytes gives the byte count for the values left over in the last block.
      const size_t last = kernels::payload_bytes(bits, values - (blocks - 1) * 256);
      std::mt19937 rng(static_cast<uint32_t>(values));
      std::vector<uint8_t> bytes;
      for (size_t b = 0; b < blocks; ++b) {
        const size_t payload = b + 1 == blocks ? last : full;
        for (const float f : {0.01f * static_cast<float>(b + 1), -0.3f,
                              std::bit_cast<float>(static_cast<uint32_t>(payload))}) {
          const auto u = std::bit_cast<uint32_t>(f);
          for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(u >> (8 * i)));
        }
        for (size_t i = 0; i < payload; ++i) bytes.push_back(static_cast<uint8_t>(rng()));
      }
      const std::vector<uint8_t> exact(bytes);  // its own allocation, no spare capacity
      // The stride stays the length of a full block. last_payload alone tells the reader where the
      // short final block ends.
      const kernels::BlockMatrix w{.base = exact.data(),
                                   .stride = 12 + full,
                                   .bits = bits,
                                   .rows = rows,
                                   .cols = cols,
                                   .last_payload = last};
      std::vector<float> decoded(values);
      kernels::decode_values(w, 0, decoded);
      for (size_t m : {size_t{1}, size_t{4}, size_t{9}}) {
        const std::vector<float> x = qvl_testing::random_values(m * cols, 5);
        std::vector<float> got(m * rows, -7.0f);
        // A single ProductPart pairs the matrix with its output buffer. multiply runs it over the
        // m input rows.
        const quant::detail::ProductPart part{.w = w, .y = got.data()};
        ASSERT_TRUE(quant::detail::multiply({&part, 1}, x.data(), m).has_value());
        for (size_t i = 0; i < m; ++i) {
          for (size_t r = 0; r < rows; ++r) {
            double want = 0, bound = 0;
            for (size_t j = 0; j < cols; ++j) {
              want += double{decoded[r * cols + j]} * x[i * cols + j];
              bound += std::abs(double{decoded[r * cols + j]} * x[i * cols + j]);
            }
            ASSERT_NEAR(got[i * rows + r], want, 1e-5 * bound) << "m " << m;
          }
        }
      }
    }
  }
}

class PanelKernelTest : public kernel_sets::OnEachSet {};

// The panel kernel's packing straight from the blocks gives decode-then-pack bit for bit
// (NaNs as NaNs), for every code width, partial groups and rows that start mid-matrix; it
// declines pieces that are not one whole block of every row.
TEST_P(PanelKernelTest, PacksBlocksAsDecodeThenPack) {
  // Sets without a panel kernel, or whose panel kernel cannot pack from blocks, skip this test.
  const kernels::PanelKernel* k = GetParam()->panel;
  if (k == nullptr || k->pack_blocks == nullptr) GTEST_SKIP() << "no panel kernel here";
  // With 512 columns, each row holds two blocks, so kc = 256 is exactly one block of every row.
  const size_t rows = 75, cols = 512, kc = 256;
  for (int bits : {2, 4, 8}) {
    const Blocks blocks = random_blocks(bits, rows * cols, static_cast<uint32_t>(bits) + 20);
    const auto w = blocks.matrix(bits, rows, cols);
    struct Piece {
      size_t r0, n, k0;
    };
    // Each piece is a first row, a row count and a starting column: all rows at the first block,
    // rows 3 to 42 at the second block, and the last 5 rows.
    for (const Piece& p : {Piece{0, 75, 0}, Piece{3, 40, 256}, Piece{70, 5, 0}}) {
      SCOPED_TRACE(testing::Message()
                   << bits << " bits, rows " << p.r0 << "+" << p.n << " at " << p.k0);
      // The row count is rounded up to whole groups. With a group of 8, for example, 75 rows
      // become 80, which gives 80 × 256 floats.
      const size_t floats = (p.n + k->group - 1) / k->group * k->group * kc;
      // want and got start with different fillers, so any padding must be written the same way by
      // both paths.
      std::vector<float> seg(p.n * kc), want(floats, -1.0f), got(floats, -2.0f);
      for (size_t r = 0; r < p.n; ++r) {
        kernels::decode_values(w, (p.r0 + r) * cols + p.k0, {seg.data() + r * kc, kc});
      }
      k->pack(seg.data(), p.n, kc, kc, want.data());
      ASSERT_TRUE(k->pack_blocks(w, p.r0, p.n, p.k0, kc, got.data()));
      for (size_t i = 0; i < floats; ++i) {
        if (std::isnan(want[i])) {
          ASSERT_TRUE(std::isnan(got[i])) << i;
        } else {
          ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i])) << i;
        }
      }
    }
    std::vector<float> out(k->group * kc);
    // Packing is declined for half a block (kc 128), for a 2 × 320 matrix whose second row starts
    // mid-block, and below for raw 32-bit values.
    EXPECT_FALSE(k->pack_blocks(w, 0, 4, 0, 128, out.data()));
    EXPECT_FALSE(k->pack_blocks(blocks.matrix(bits, 2, 320), 0, 2, 0, 256, out.data()));
  }
  const Blocks raw = random_blocks(32, 4 * 256, 1);
  std::vector<float> out(k->group * 256);
  EXPECT_FALSE(k->pack_blocks(raw.matrix(32, 4, 256), 0, 4, 0, 256, out.data()));
}

// The panel kernel's arrangement of input rows lays every value where its contract says,
// for tiles of every height, pieces shorter than a vector and a last piece cut short, also
// when the tiles are arranged in two calls.
TEST_P(PanelKernelTest, ArrangesRowsTileByTilePieceByPiece) {
  const kernels::PanelKernel* k = GetParam()->panel;
  if (k == nullptr) GTEST_SKIP() << "no panel kernel here";
  struct Case {
    size_t m, cols, piece;
  };
  for (const Case& c : {Case{1, 40, 256}, Case{7, 300, 256}, Case{16, 64, 24}, Case{29, 530, 256},
                        Case{150, 96, 40}}) {
    SCOPED_TRACE(testing::Message() << c.m << " x " << c.cols << " by " << c.piece);
    const std::vector<float> x = qvl_testing::random_values(c.m * c.cols, 11);
    // tile_rows picks the tile height for m rows. The last tile may be shorter.
    const size_t height = k->tile_rows(c.m), tiles = (c.m + height - 1) / height;
    ASSERT_GE(height, 1u);
    std::vector<float> want(x.size(), -1.0f), got(x.size(), -2.0f);
    // Inside a tile of height h, each piece is stored column by column: x[i0 + i][k0 + kk] goes to
    // i0·cols + (k0 + kk)·h + i. With h = 4 and k0 = 256, for example, x[i0 + 1][257] goes to
    // i0·cols + 1029.
    for (size_t t = 0; t < tiles; ++t) {
      const size_t i0 = t * height, h = std::min(height, c.m - i0);
      for (size_t k0 = 0; k0 < c.cols; k0 += c.piece) {
        for (size_t kk = 0; kk < std::min(c.piece, c.cols - k0); ++kk) {
          for (size_t i = 0; i < h; ++i) {
            want[i0 * c.cols + k0 * h + kk * h + i] = x[(i0 + i) * c.cols + k0 + kk];
          }
        }
      }
    }
    // The tiles are arranged in two calls split at tiles / 2. When there is only one tile, the
    // first call covers none and the second call writes everything.
    k->arrange(x.data(), c.m, c.cols, c.piece, 0, tiles / 2, got.data());
    k->arrange(x.data(), c.m, c.cols, c.piece, tiles / 2, tiles, got.data());
    for (size_t i = 0; i < x.size(); ++i) {
      ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i])) << i;
    }
  }
}

// Each fixture is instantiated once for every kernel set this processor runs.
QV_ON_EACH_KERNEL_SET(BlockProductTest);
QV_ON_EACH_KERNEL_SET(BlockKernelTest);
QV_ON_EACH_KERNEL_SET(PanelKernelTest);

}  // namespace
