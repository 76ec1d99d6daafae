// Loading weights: lookup, shapes against element counts, data bounds, fresh decodes.
#include "quant/lazy_weight.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <thread>

#include "model_files.h"

namespace {

using qvl_testing::Coding;
using qvl_testing::QvlBuilder;

config::LlamaConfig small_config() {
  config::LlamaConfig c;
  c.hidden_size = 64;
  c.intermediate_size = 172;
  c.vocab_size = 512;
  c.num_attention_heads = 8;
  c.num_key_value_heads = 4;
  return c;
}

// Each test gets its own temporary directory, which open hands to open_fixture with the builder.
// Each call to load builds a new LazyWeight on the CPU from a copy of the configuration, so no
// state carries over from one load to the next.
class LazyWeightTest : public testing::Test {
 protected:
  quant::SharedModel open(const QvlBuilder& b) { return quant_testing::open_fixture(b, dir_); }
  base::Result<tensor::Tensor> load(const quant::SharedModel& model, const std::string& name,
                                    const config::LlamaConfig& config = small_config()) {
    return quant::LazyWeight(name, model, config.copy(), tensor::Device::cpu()).load();
  }
  qvl_testing::TempDir dir_;
};

// On a failed conversion this records a failure and returns an empty vector. A caller comparing
// against expected values then stops at the size check instead of reading a missing result.
std::vector<float> values_of(const tensor::Tensor& t) {
  auto v = t.to_vec_f32();
  EXPECT_TRUE(v);
  return v ? *v : std::vector<float>{};
}

// Compares bit patterns, not float values, so signed zeros and NaN payloads must match exactly.
// ASSERT stops at the first differing position, so one bad tensor reports once.
void expect_bits(const std::vector<float>& got, const std::vector<float>& want,
                 const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i]))
        << what << " position " << i;
  }
}

// Every tensor of a small model, in every coding, loads with its shape and decoded values.
TEST_F(LazyWeightTest, WholeModelRoundTrips) {
  qvl_testing::ModelSizes sizes;
  sizes.qkv_biases = true;
  sizes.hidden = 48;  // kv_dim 24 differs from hidden
  const auto tensors = qvl_testing::random_model_tensors(sizes, 5);
  auto config = config::LlamaConfig::from_json(qvl_testing::config_json(sizes));
  ASSERT_TRUE(config) << config.error().message();
  // The same random tensors are written once per coding. The expected values come from
  // qvl::decoded_values for that coding, so a quantised coding is checked against its own rounding
  // rather than against the original floats.
  for (Coding coding : {Coding::kRaw, Coding::k2Bit, Coding::k4Bit, Coding::k8Bit}) {
    QvlBuilder b;
    for (const auto& t : tensors) b.tensor(t.name, coding, t.values);
    quant::SharedModel model = open(b);
    ASSERT_TRUE(model);
    for (const auto& t : tensors) {
      auto loaded = load(model, t.name, *config);
      ASSERT_TRUE(loaded) << t.name << ": " << loaded.error().message();
      EXPECT_EQ(loaded->sizes(), t.shape) << t.name;
      auto want = qvl::decoded_values(coding, t.values);
      ASSERT_TRUE(want);
      expect_bits(values_of(*loaded), *want, t.name + " " + qvl::coding_name(coding));
    }
  }
}

TEST_F(LazyWeightTest, TensorNotFound) {
  quant::SharedModel empty = open(QvlBuilder());
  quant::SharedModel one =
      open(QvlBuilder().tensor("model.norm.weight", Coding::kRaw, std::vector<float>(64, 1.0f)));
  // Lookup is exact. A different case, a trailing space, the empty name and a model with no
  // tensors all miss. Every miss gives the same message-kind error.
  for (const auto& [model, name] :
       std::vector<std::pair<quant::SharedModel, std::string>>{{empty, "model.norm.weight"},
                                                               {one, "Model.norm.weight"},
                                                               {one, "model.norm.weight "},
                                                               {one, ""}}) {
    auto r = load(model, name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), "Tensor not found");
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kMessage);
  }
}

// The shape rule against numel: fewer elements keep the first values, more fail.
TEST_F(LazyWeightTest, ShapeAgainstElementCount) {
  const std::vector<float> v = qvl_testing::random_values(100, 2);
  QvlBuilder b;
  b.tensor("model.norm.weight", Coding::kRaw, v)                          // [64] of 100
      .tensor("model.layers.0.input_layernorm.weight", Coding::k8Bit, v)  // [64] of 100
      .tensor("unnamed.thing", Coding::k4Bit, v)                          // [0]
      .tensor("model.layers.0.mlp.up_proj.weight", Coding::kRaw, v);      // [172, 64] of 100
  quant::SharedModel model = open(b);
  ASSERT_TRUE(model);

  // Raw coding holds 100 values for shape [64], so the load keeps values 0 to 63. The 8-bit case
  // below is compared with its decoded values cut to the same 64.
  auto norm = load(model, "model.norm.weight");
  ASSERT_TRUE(norm);
  EXPECT_EQ(norm->sizes(), (tensor::Shape{64}));
  expect_bits(values_of(*norm), std::vector<float>(v.begin(), v.begin() + 64), "norm");
  auto quantised = load(model, "model.layers.0.input_layernorm.weight");
  ASSERT_TRUE(quantised);
  auto want = qvl::decoded_values(Coding::k8Bit, v);
  expect_bits(values_of(*quantised), std::vector<float>(want->begin(), want->begin() + 64), "8bit");

  // The shape rule gives this name shape [0]. Any element count covers zero, so the load succeeds
  // with an empty tensor.
  auto empty = load(model, "unnamed.thing");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->sizes(), (tensor::Shape{0}));
  EXPECT_EQ(empty->numel(), 0u);

  // Shape [172, 64] needs 11008 values but only 100 are stored, so the load fails and names both
  // counts.
  auto big = load(model, "model.layers.0.mlp.up_proj.weight");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(),
            "Tensor model.layers.0.mlp.up_proj.weight holds 100 values, fewer than its shape "
            "[172, 64] needs");
  // A configuration whose shape size overflows fails the same way.
  config::LlamaConfig huge = small_config();
  // 2^40 times 2^40 is 2^80, past 64 bits. The load must fail rather than accept a wrapped, small
  // size.
  huge.vocab_size = uint64_t{1} << 40;
  huge.hidden_size = uint64_t{1} << 40;
  QvlBuilder e;
  e.tensor("lm_head.weight", Coding::kRaw, v);
  EXPECT_FALSE(load(open(e), "lm_head.weight", huge));
}

// Files that load or fail as their blocks say, through the whole load.
TEST_F(LazyWeightTest, BlocksAgainstTheEndOfTheFile) {
  const std::string name = "model.layers.0.input_layernorm.weight";  // shape [64]
  // Each byte gives four 2-bit codes, so 64 bytes hold 256 codes, four times the 64 values needed.
  // With scale 1 and min 0 the values equal the codes, which is what cycle lists.
  const std::vector<uint8_t> codes(64, 0x1B);                        // 3, 2, 1, 0, ...
  std::vector<float> cycle;
  for (int i = 0; i < 64; ++i) cycle.push_back(static_cast<float>(3 - i % 4));
  struct Case {
    const char* what;
    QvlBuilder file;
    std::optional<std::vector<float>> want;  // nullopt: the load fails past the end
  };
  std::vector<Case> cases;
  // The first block already covers all 64 values, yet the load still fails. The second block's
  // header claims 30 payload bytes and only one byte follows it, so every recorded block is
  // checked against the end of the file.
  cases.push_back(
      {"blocks run past the end",
       QvlBuilder().record(name, 2, 2, 64).block(1, 0, codes).block_header(1, 0, 30).bytes("x"),
       std::nullopt});
  cases.push_back({"raw floats past the end",
                   QvlBuilder().record(name, 0, 1, 64).block_header(0, 0, 256).floats(cycle).cut(1),
                   std::nullopt});
  cases.push_back(
      {"more blocks than needed, all inside",
       QvlBuilder().record(name, 2, 3, 64).block(1, 0, codes).block(7, 7, codes).block(7, 7, {}),
       cycle});
  cases.push_back({"more blocks than needed, the last past the end",
                   QvlBuilder()
                       .record(name, 2, 3, 64)
                       .block(1, 0, codes)
                       .block(7, 7, codes)
                       .block_header(7, 7, 9),
                   std::nullopt});
  // With a block count of zero nothing is decoded, and all 64 values stay zero.
  cases.push_back({"no blocks at all: zeros", QvlBuilder().record(name, 2, 0, 64),
                   std::vector<float>(64, 0.0f)});
  // Eight bytes give 32 codes. The first 32 values follow the cycle and the last 32 stay zero,
  // without any error.
  cases.push_back({"a payload too short for its block: zeros after it",
                   QvlBuilder().record(name, 2, 1, 64).block(1, 0, std::vector<uint8_t>(8, 0x1B)),
                   [&] {
                     std::vector<float> w(cycle.begin(), cycle.begin() + 32);
                     w.resize(64, 0.0f);
                     return w;
                   }()});
  for (const Case& c : cases) {
    quant::SharedModel model = open(c.file);
    ASSERT_TRUE(model) << c.what;
    auto r = load(model, name);
    if (!c.want) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_TRUE(r.error().message().starts_with("Data of tensor " + name +
                                                  " runs past the end of the model file"))
          << c.what << ": " << r.error().message();
      continue;
    }
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    expect_bits(values_of(*r), *c.want, c.what);
  }
}

// Data errors come before shape errors, as a decode meets them first.
TEST_F(LazyWeightTest, ErrorPrecedence) {
  config::LlamaConfig no_heads = small_config();
  no_heads.num_attention_heads = 0;
  const std::string k = "model.layers.0.self_attn.k_proj.weight";
  quant::SharedModel fine =
      open(QvlBuilder().tensor(k, Coding::k8Bit, std::vector<float>(10, 1.0f)));
  auto heads = load(fine, k, no_heads);
  ASSERT_FALSE(heads);
  EXPECT_EQ(heads.error().message(), "Cannot derive the shape of tensor " + k +
                                         ": the configuration has no attention heads "
                                         "(num_attention_heads is 0)");
  // With heads missing, an absent tensor still reports "Tensor not found". Lookup comes before
  // shape derivation.
  EXPECT_TRUE(load(fine, "model.layers.0.self_attn.q_proj.weight", no_heads).error().message() ==
              "Tensor not found");

  // One block claims a 10-byte payload and the file ends right after its header.
  quant::SharedModel cut = open(QvlBuilder().record(k, 8, 1, 10).block_header(1, 0, 10));
  // Both configurations give the same data error, including the mapping length and the payload
  // offset. That holds whether or not the shape could be derived or would fit 10 values, so data
  // checks come first.
  for (const config::LlamaConfig& c : {no_heads, small_config()}) {
    auto r = load(cut, k, c);  // heads missing, or [32, 64] larger than 10 values
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Data of tensor " + k +
                                       " runs past the end of the model file (" +
                                       std::to_string(cut->map_len()) +
                                       " bytes): block 0 payload of 10 bytes at offset " +
                                       std::to_string(12 + 4 + k.size() + 9 + 12));
  }
}

// Every load decodes afresh into its own buffer; handles keep the file mapped; loads may
// run at the same time.
TEST_F(LazyWeightTest, FreshConcurrentLoads) {
  const std::vector<float> v = qvl_testing::random_values(172 * 64, 9);
  quant::SharedModel model =
      open(QvlBuilder().tensor("model.layers.0.mlp.up_proj.weight", Coding::k2Bit, v));
  ASSERT_TRUE(model);
  quant::LazyWeight weight("model.layers.0.mlp.up_proj.weight", model, small_config(),
                           tensor::Device::cpu());
  // After the reset only the LazyWeight holds the model, so the later loads show that its
  // reference keeps the mapping alive.
  model.reset();  // the handle's reference alone keeps the mapping
  auto first = weight.load();
  auto second = weight.load();
  ASSERT_TRUE(first && second);
  // Distinct storage for each load shows that no decoded tensor is cached and shared.
  EXPECT_NE(first->storage(), second->storage());
  const std::vector<float> want = values_of(*first);
  expect_bits(values_of(*second), want, "second load");

  std::vector<std::vector<float>> got(4);
  std::vector<std::thread> threads;
  // got is sized before any thread starts, so each thread's reference to its own element stays
  // valid. A failed load leaves its element empty, and the size check in expect_bits then reports
  // it.
  for (auto& g : got) {
    threads.emplace_back([&weight, &g] {
      if (auto t = weight.load()) g = *t->to_vec_f32();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) expect_bits(g, want, "concurrent load");
}

// Tensors of several MiB take the mapped-buffer path; values and shape are the same.
TEST_F(LazyWeightTest, LargeTensorLoads) {
  config::LlamaConfig c = small_config();
  c.hidden_size = 1024;
  c.intermediate_size = 1100;
  // Five values past the [1100, 1024] shape are stored. The expected vector is cut back to the
  // shape, so the extra values must be dropped, as with the shorter shapes above.
  const std::vector<float> v = qvl_testing::random_values(1100 * 1024 + 5, 4);
  for (Coding coding : {Coding::kRaw, Coding::k8Bit}) {
    quant::SharedModel model = open(QvlBuilder().tensor("mlp.gate_proj", coding, v));
    auto t = load(model, "mlp.gate_proj", c);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->sizes(), (tensor::Shape{1100, 1024}));
    auto want = qvl::decoded_values(coding, v);
    want->resize(1100 * 1024);
    expect_bits(values_of(*t), *want, qvl::coding_name(coding));
  }
}

}  // namespace
