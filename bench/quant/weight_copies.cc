// The copies' model file: one random weight written once, then repeated under many names.
#include "weight_copies.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>

namespace quant_bench {
namespace {

using qvl_testing::Coding;

// 320 MiB.
constexpr size_t kMinCopiesBytes = size_t{320} << 20;  // ten times a large last-level cache

// The name's shape rule gives [rows, cols] for hidden 2048, intermediate 5632, vocab 32000.
const char* weight_kind(size_t rows, size_t cols) {
  // Vocab is checked first. [5632, 2048] is up_proj and [2048, 5632] is down_proj. Every other
  // shape, such as the square [2048, 2048], is q_proj.
  if (rows == kVocab) return "lm_head";
  if (rows == kIntermediate) return "mlp.up_proj";
  if (cols == kIntermediate) return "mlp.down_proj";
  return "self_attn.q_proj";
}

config::LlamaConfig bench_config() {
  config::LlamaConfig c;
  c.hidden_size = kHidden;
  c.intermediate_size = kIntermediate;
  c.vocab_size = kVocab;
  c.num_attention_heads = 32;
  c.num_key_value_heads = 4;
  return c;
}

std::unique_ptr<Copies> make_copies(size_t rows, size_t cols, Coding coding) {
  auto c = std::make_unique<Copies>();
  const std::vector<float> values = qvl_testing::random_values(rows * cols, 5, -0.05f, 0.05f);
  const std::string one =
      qvl_testing::QvlBuilder::headerless().tensor("w", coding, values).contents();
  // Skips the 4-byte name length and the one-character name "w". What remains can follow any other
  // name.
  const std::string after_name = one.substr(4 + 1);  // kind, counts and blocks
  c->bytes_per_copy = after_name.size() - 9;
  // There are at least two copies, enough to pass 320 MiB. For example, an 8 MiB copy gives 41.
  const size_t count = std::max<size_t>(2, kMinCopiesBytes / c->bytes_per_copy + 1);
  qvl_testing::QvlBuilder b;
  b.tensor_count(static_cast<uint32_t>(count));
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    names.push_back("model.layers." + std::to_string(i) + "." + weight_kind(rows, cols) +
                    ".weight");
    if (rows == kVocab) names.back() = "lm_head.weight." + std::to_string(i);
    // Each entry is a name length, the name, and then the tail shared by all copies.
    b.u32(static_cast<uint32_t>(names.back().size())).bytes(names.back()).bytes(after_name);
  }
  const std::string path = c->dir.file("copies.qvl");
  if (!b.write(path)) std::abort();
  // Stdout is redirected only around open and then restored, so the benchmark table itself still
  // prints.
  const int saved = ::dup(STDOUT_FILENO), null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);  // keep open's progress lines out of the table
  auto model = quant::QuantModel::open(path);
  ::dup2(saved, STDOUT_FILENO);
  ::close(null);
  ::close(saved);
  if (!model) std::abort();
  // The model is shared so that each LazyWeight built below holds it alive.
  c->model = std::make_shared<const quant::QuantModel>(std::move(*model));
  for (const std::string& n : names) {
    c->weights.emplace_back(n, c->model, bench_config(), tensor::Device::cpu());
  }
  return c;
}

}  // namespace

// Only one set is kept, cached by shape and coding.
const Copies& copies(size_t rows, size_t cols, Coding coding) {
  static std::tuple<size_t, size_t, Coding> key{};
  static std::unique_ptr<Copies> current;
  if (!current || key != std::make_tuple(rows, cols, coding)) {
    // The old set is freed before the new one is built, so two sets of over 320 MiB never coexist.
    current.reset();
    current = make_copies(rows, cols, coding);
    key = {rows, cols, coding};
  }
  return *current;
}

}  // namespace quant_bench
