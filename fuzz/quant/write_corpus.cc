// Writes the model-file fuzzer's seeds of multipliable weights into a folder:
//   build-asan/fuzz/quant/quant_model_seeds fuzz/quant/corpus
// Regular chains of full blocks (read in place by the products), raw floats, a short last
// block, irregular chains and non-finite values, under the short names the fuzzer loads with
// its small configuration: q_proj [64, 64], k_proj [32, 64], gate_proj [172, 64], down_proj
// [64, 172] and the embedding [512, 64]. The other seeds are written by hand.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/qvl_writer.h"

namespace {

using qvl_testing::Coding;
using qvl_testing::QvlBuilder;

constexpr uint32_t kQ = 64 * 64, kK = 32 * 64, kDown = 64 * 172, kEmbed = 512 * 64;

std::vector<uint8_t> bytes_of(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  uint32_t s = seed * 2654435761u + 1;
  for (uint8_t& b : out) {
    s = s * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(s >> 24);
  }
  return out;
}

// A coded record of `count` blocks; block b has scale, min and payload length from `block`.
template <class Block>
void coded(QvlBuilder& b, const char* name, uint8_t kind, uint32_t count, uint32_t numel,
           Block block) {
  b.record(name, kind, count, numel);
  for (uint32_t i = 0; i < count; ++i) {
    const auto [scale, min, payload_len] = block(i);
    b.block(scale, min, bytes_of(payload_len, i + 7 * count));
  }
}

struct Header {
  float scale, min;
  uint32_t payload_len;
};

std::vector<std::pair<std::string, QvlBuilder>> seeds() {
  using qvl_testing::random_values;
  std::vector<std::pair<std::string, QvlBuilder>> out;
  auto add = [&out](const char* name) -> QvlBuilder& {
    return out.emplace_back(name, QvlBuilder()).second;
  };
  add("in_place_4bit.qvl")
      .tensor("q_proj", Coding::k4Bit, random_values(kQ, 1))
      .tensor("k_proj", Coding::k4Bit, random_values(kK, 2));
  add("in_place_8bit_2bit.qvl")
      .tensor("k_proj", Coding::k8Bit, random_values(kK, 3))
      .tensor("q_proj", Coding::k2Bit, random_values(kQ, 4));
  add("in_place_2bit_cols_172.qvl").tensor("down_proj", Coding::k2Bit, random_values(kDown, 5));
  add("in_place_2bit_embedding.qvl")
      .tensor("model.embed_tokens.weight", Coding::k2Bit, random_values(kEmbed, 6));
  add("raw_and_8bit.qvl")
      .tensor("k_proj", Coding::kRaw, random_values(kK, 7))
      .tensor("q_proj", Coding::k8Bit, random_values(kQ, 8));
  // More values than the shape needs, the last block short: 64 values, then one.
  add("short_last_block.qvl")
      .tensor("k_proj", Coding::k4Bit, random_values(kK + 64, 9))
      .tensor("q_proj", Coding::k8Bit, random_values(kQ + 1, 10));
  // A chain with one short and one long payload; a uniform chain of too few codes per block;
  // too few blocks for the shape.
  QvlBuilder& irregular = add("irregular_chains.qvl");
  coded(irregular, "q_proj", 4, 16, kQ, [](uint32_t i) {
    return Header{0.01f, -0.1f, i == 3 ? 100u : i == 9 ? 140u : 128u};
  });
  coded(irregular, "k_proj", 8, 8, kK, [](uint32_t) { return Header{0.001f, -0.1f, 200}; });
  coded(irregular, "down_proj", 2, 20, kDown, [](uint32_t) { return Header{0.1f, -0.2f, 64}; });
  // Infinite and NaN weights (a scale of inf makes code 0 NaN), and values near the largest
  // float, whose sums may overflow.
  QvlBuilder& special = add("non_finite_values.qvl");
  coded(special, "k_proj", 4, 8, kK, [](uint32_t i) {
    switch (i) {
      case 0:
        return Header{INFINITY, 0.0f, 128};
      case 2:
        return Header{0.01f, NAN, 128};
      case 4:
        return Header{1e38f, 0.0f, 128};
      case 6:
        return Header{3e37f, -3e38f, 128};
      default:
        return Header{0.01f, -0.05f, 128};
    }
  });
  coded(special, "q_proj", 2, 16, kQ, [](uint32_t i) {
    return i == 1   ? Header{0.0f, -INFINITY, 64}
           : i == 5 ? Header{1e38f, 3e38f, 64}
                    : Header{0.1f, -0.15f, 64};
  });
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  for (const auto& [name, builder] : seeds()) {
    const std::string path = std::string(argv[1]) + "/" + name;
    if (auto written = builder.write(path); !written) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), written.error().message().c_str());
      return 1;
    }
  }
  return 0;
}
