// The six preset rows: sizes, token ids and the line each prints when chosen.
#include "quenvale/presets.h"

#include <array>

#include "platform/base/console.h"

namespace quenvale {
namespace {

// One preset row: the path words that choose it, the line printed on choice, and the sizes,
// normalization epsilon, rotary base, token ids and context length that to_config copies field by
// field.
struct Preset {
  std::array<std::string_view, 3> words;  // unused trailing entries are empty
  std::string_view line;
  uint64_t hidden, intermediate, vocab, layers, heads, kv_heads;
  double eps;
  float theta;
  uint32_t bos, eos;
  uint64_t max_positions;
};

// One row per preset reads best as a table.
// clang-format off
const std::array<Preset, 6> kPresets = {{
    {{"valequen", "llama-70b", "llama3"},
     "🦙 LLAMA 3.3 70B DETECTED: Using Llama config (Hidden: 8192, Vocab: 128256).",
     8192, 28672, 128256, 80, 64, 8, 1e-5, 500000.0f, 128000, 128001, 131072},
    {{"32b", "dellmora-32"},
     "🦙 QWEN 32B DETECTED: Quenvale's brain! (Hidden: 5120, 64 layers, Vocab: 152064)",
     5120, 27648, 152064, 64, 40, 8, 1e-6, 1000000.0f, 151643, 151645, 131072},
    {{"0.5b", "qwen2.5-0.5"},
     "🦙 QWEN 0.5B DETECTED: Using Qwen 0.5B config (Hidden: 896, 24 layers, Vocab: 151936).",
     896, 4864, 151936, 24, 14, 2, 1e-6, 1000000.0f, 151643, 151645, 32768},
    {{"3b", "qwen2.5-3"},
     "🦙 QWEN 3B DETECTED: Using Qwen 3B config (Hidden: 2048, 36 layers, Vocab: 151936).",
     2048, 11008, 151936, 36, 16, 2, 1e-6, 1000000.0f, 151643, 151645, 32768},
    {{"7b", "dellmora-7", "qwen2.5-7"},
     "🦙 QWEN 7B DETECTED: Using Qwen 7B config (Hidden: 3584, 28 layers, Vocab: 152064).",
     3584, 18944, 152064, 28, 28, 4, 1e-6, 1000000.0f, 151643, 151645, 32768},
    {{"70b", "72b", "dellmora-72"},
     "🐘 QWEN 72B DETECTED: Using Qwen config (Hidden: 8192, Vocab: 152064).",
     8192, 28672, 152064, 80, 64, 8, 1e-5, 500000.0f, 151643, 151645, 8192},
}};
// clang-format on

config::ModelConfig to_config(const Preset& p) {
  config::ModelConfig c;
  c.hidden_size = p.hidden;
  c.intermediate_size = p.intermediate;
  c.vocab_size = p.vocab;
  c.num_hidden_layers = p.layers;
  c.num_attention_heads = p.heads;
  c.num_key_value_heads = p.kv_heads;
  c.rms_norm_eps = p.eps;
  c.rope_theta = p.theta;
  c.bos_token_id = p.bos;
  c.eos_token_ids = p.eos;
  c.max_position_embeddings = p.max_positions;
  // No row can set this, so every preset keeps separate input-embedding and output-head weights.
  c.tie_word_embeddings = false;
  return c;
}

}  // namespace

// Rows are tried in table order and the first hit wins, so order settles overlaps: a path
// containing llama-70b takes the first row even though it also contains 70b, a word of a later
// row.
std::optional<config::ModelConfig> select_model_preset(std::string_view model_path) {
  for (const Preset& preset : kPresets) {
    for (std::string_view word : preset.words) {
      // Empty words are skipped because find of an empty view returns 0 for any path, which would
      // make that row match everything.
      if (!word.empty() && model_path.find(word) != std::string_view::npos) {
        // The line is printed only on a match, just before the configuration is built.
        base::out_line(preset.line);
        return to_config(preset);
      }
    }
  }
  // Reached when no word of any row occurs in the path (an empty path included), with nothing
  // printed.
  return std::nullopt;
}

}  // namespace quenvale
