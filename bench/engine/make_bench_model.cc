// Writes a random-weight model of TinyLlama's shape in 4-bit blocks, with its config.json,
// into a directory (once: an existing model is kept).
#include <cstdio>
#include <fstream>
#include <string>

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
  if (auto ok = qvl_testing::random_model(sizes, qvl::Coding::k4Bit, 2024).write(model + ".tmp");
      !ok) {
    std::fprintf(stderr, "%s\n", ok.error().message().c_str());
    return 1;
  }
  std::ofstream(dir + "/config.json") << qvl_testing::config_json(sizes);
  return std::rename((model + ".tmp").c_str(), model.c_str()) == 0 ? 0 : 1;
}
