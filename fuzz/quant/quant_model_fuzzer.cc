// Fuzzes opening a .qvl file from arbitrary bytes, held in an in-memory file, then loading
// some of its tensors and checking their views, row lookups and products.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "product_check.h"
#include "quant/lazy_weight.h"
#include "quant/quant_model.h"

namespace {

int g_file = -1;
std::string g_path;

// FNV-1a: the product inputs are drawn from the file's bytes.
uint64_t hash_of(const uint8_t* data, size_t size) {
  uint64_t h = 0xcbf29ce484222325u;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 0x100000001b3u;
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The open prints two progress lines per input; keep them off the fuzzer's console.
  int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) ::dup2(null, STDOUT_FILENO);
  g_file = ::memfd_create("qvl-fuzz", 0);
  if (g_file < 0) {
    std::perror("memfd_create");
    std::abort();
  }
  g_path = "/proc/self/fd/" + std::to_string(g_file);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (::ftruncate(g_file, 0) != 0 ||
      ::pwrite(g_file, data, size, 0) != static_cast<ssize_t>(size)) {
    std::abort();
  }
  auto opened = quant::QuantModel::open(g_path);
  if (!opened) return 0;
  if (opened->map_len() != size) std::abort();
  auto model = std::make_shared<const quant::QuantModel>(std::move(*opened));
  // Small shapes keep the buffers small whatever numel claims; "w" gets shape [0] and only
  // has its blocks checked. The short names give the matrices [64, 64], [32, 64],
  // [172, 64] and [64, 172].
  config::LlamaConfig config;
  config.hidden_size = 64;
  config.intermediate_size = 172;
  config.vocab_size = 512;
  config.num_attention_heads = 8;
  config.num_key_value_heads = 4;
  std::vector<quant::LazyWeight> weights;
  for (const char* name : {"w", "a", "", "model.embed_tokens.weight", "model.norm.weight", "q_proj",
                           "k_proj", "gate_proj", "down_proj"}) {
    const quant::TensorInfo* info = model->find(name);
    // Every entry points inside the file: its record was read whole.
    if (info != nullptr && info->data_offset > size) std::abort();
    quant::LazyWeight& weight =
        weights.emplace_back(name, model, config.copy(), tensor::Device::cpu());
    auto loaded = weight.load();
    if (loaded && loaded->numel() > info->numel) std::abort();
  }
  quant_fuzz::check_products(weights, hash_of(data, size));
  return 0;
}
