// Writes a random-weight model of TinyLlama's shape in 4-bit blocks, with its config.json,
// into a directory (once: an existing model is kept).
#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "platform/base/file.h"
#include "support/qvl_writer.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_bench_model DIR\n");
    return 2;
  }
  std::string dir = argv[1];
  std::string model = dir + "/tinyshape_q4.qvl";
  if (base::path_exists(model)) return 0;
  qvl_testing::ModelSizes sizes;
  sizes.hidden = 2048;
  sizes.intermediate = 5632;
  sizes.vocab = 32000;
  sizes.layers = 22;
  sizes.heads = 32;
  sizes.kv_heads = 4;
  if (auto ok = qvl_testing::random_model(sizes, qvl::Coding::k4Bit, 2024).write(model + ".tmp"); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().message().c_str());
    return 1;
  }
  std::ofstream(dir + "/config.json") << fmt::format(
      R"({{"hidden_size": {}, "intermediate_size": {}, "vocab_size": {}, "num_hidden_layers": {},)"
      R"( "num_attention_heads": {}, "num_key_value_heads": {}, "rms_norm_eps": 1e-05,)"
      R"( "rope_theta": 10000.0, "bos_token_id": 1, "eos_token_id": 2,)"
      R"( "max_position_embeddings": 2048, "tie_word_embeddings": false}})",
      sizes.hidden, sizes.intermediate, sizes.vocab, sizes.layers, sizes.heads, sizes.kv_heads);
  return std::rename((model + ".tmp").c_str(), model.c_str()) == 0 ? 0 : 1;
}
