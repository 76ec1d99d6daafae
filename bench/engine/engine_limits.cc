// The ceilings this machine sets on a model's turbo pass right now, at each thread count, for
// the speeds measured beside them in the same run:
//   decode: the bytes a decoded token reads (every block of the file but the embedding table's,
//     of which a token reads one row) over the read roofline, in 32 MiB pieces;
//   prompt pass: the multiply-adds of the weights' values (two flops each; attention left out)
//     over the f32 multiply-add peak of ten independent 512-bit chains per thread.
// Prints one line per thread count:
//   engine_limits threads=T read=GB/s decode_limit=tok/s peak=GFLOPS prompt_limit=tok/s
//   engine_limits MODEL [THREADS...]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "../quant/fma_peak.h"
#include "../quant/read_roofline.h"
#include "kernels/coding.h"
#include "platform/workers/workers.h"
#include "quant/quant_model.h"

namespace {

constexpr size_t kPieceBytes = size_t{32} << 20;
constexpr const char* kEmbedding = "model.embed_tokens.weight";

// The embedding table's block bytes and the bytes of one of its blocks (zeros when the model
// has no table by that name).
struct Table {
  uint64_t bytes = 0, block_bytes = 0;
};

Table embedding(const quant::QuantModel& model) {
  const quant::TensorInfo* info = model.find(kEmbedding);
  if (info == nullptr || info->kind == 0) return {};
  const int bits = kernels::coding_of_kind(info->kind).bits;
  const uint64_t block =
      kernels::kBlockHeaderBytes + kernels::payload_bytes(bits, kernels::kBlockValues);
  return {info->num_blocks * block, block};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: engine_limits MODEL [THREADS...]\n");
    return 2;
  }
  auto model = quant::QuantModel::open(argv[1]);
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().message().c_str());
    return 1;
  }
  std::vector<int> threads;
  for (int i = 2; i < argc; ++i) threads.push_back(std::atoi(argv[i]));
  if (threads.empty()) threads = {8, 2};

  // Bytes per token from the file; values per token from those bytes at the embedding
  // table's coding (the benchmark models code every weight alike).
  const Table table = embedding(*model);
  if (table.block_bytes == 0) {
    std::fprintf(stderr, "%s has no coded %s\n", argv[1], kEmbedding);
    return 1;
  }
  const double token_bytes = static_cast<double>(model->map_len() - table.bytes);
  const double token_flops = 2.0 * token_bytes / static_cast<double>(table.block_bytes) *
                             static_cast<double>(kernels::kBlockValues);

  for (int t : threads) {
    workers::set_thread_count(t);
    const double seconds = quant_bench::read_seconds(kPieceBytes);
    const double gbps = seconds > 0 ? static_cast<double>(kPieceBytes) / seconds / 1e9 : 0.0;
    const double peak = quant_bench::fma_peak_gflops();
    std::printf(
        "engine_limits threads=%d read=%.1fGB/s bytes/token=%.0fMB decode_limit=%.1ftok/s "
        "peak=%.0fGFLOPS flops/token=%.2fG prompt_limit=%.0ftok/s\n",
        t, gbps, token_bytes / 1e6, gbps * 1e9 / token_bytes, peak, token_flops / 1e9,
        peak * 1e9 / token_flops);
    std::fflush(stdout);
  }
  return 0;
}
