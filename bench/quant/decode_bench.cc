// Decoding speed: LazyWeight::load of a 5632 x 2048 tensor of each kind beside memset of
// the same f32 bytes (into a warm buffer, and into a fresh allocation), on one thread and on
// all; the decode alone into a reused buffer; and each block decoder's AVX2 variant beside
// the plain one.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>

#include "kernels/kernel_set.h"
#include "model_fixture.h"
#include "platform/workers/workers.h"
#include "quant/lazy_weight.h"
#include "quant/tensor_decode.h"

namespace {

using quant_bench::kCols;
using quant_bench::kRows;
using qvl_testing::Coding;

constexpr size_t kValues = kRows * kCols;

// Threads for a run: 0 means the worker pool's default.
void set_threads(benchmark::State& state) {
  workers::set_thread_count(static_cast<int>(state.range(0)));
  state.counters["threads"] = workers::thread_count();
}

// One thread, two, four and all; timed by the wall clock.
void thread_counts(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(2)->Arg(4)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
}

void BM_Memset(benchmark::State& state) {
  std::unique_ptr<float[]> buf(new float[kValues]);
  std::memset(buf.get(), 1, kValues * sizeof(float));  // fault the pages in first
  for (auto _ : state) {
    std::memset(buf.get(), 0, kValues * sizeof(float));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kValues));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kValues * sizeof(float)));
}
BENCHMARK(BM_Memset)->Unit(benchmark::kMillisecond);

// A fresh buffer each time, cleared and freed: what a zero-filled allocation alone costs.
void BM_AllocMemset(benchmark::State& state) {
  for (auto _ : state) {
    auto storage = tensor::Storage::allocate(tensor::DType::kF32, kValues, false);
    if (!storage) std::abort();
    std::memset((*storage)->data(), 0, kValues * sizeof(float));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kValues));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kValues * sizeof(float)));
}
BENCHMARK(BM_AllocMemset)->Unit(benchmark::kMillisecond);

// LazyWeight::load of the [5632, 2048] tensor: lookup, allocation, decode, tensor.
void BM_Load(benchmark::State& state, Coding coding) {
  const quant_bench::Fixture& f = quant_bench::fixture();
  config::LlamaConfig config;
  config.hidden_size = kCols;
  config.intermediate_size = kRows;
  config.vocab_size = 32000;
  config.num_attention_heads = 32;
  config.num_key_value_heads = 4;
  quant::LazyWeight weight(quant_bench::tensor_name(coding), f.model, std::move(config),
                           tensor::Device::cpu());
  set_threads(state);
  for (auto _ : state) {
    auto t = weight.load();
    if (!t || t->numel() != kValues) std::abort();
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kValues));
}
BENCHMARK_CAPTURE(BM_Load, raw, Coding::kRaw)->Apply(thread_counts);
BENCHMARK_CAPTURE(BM_Load, 8bit, Coding::k8Bit)->Apply(thread_counts);
BENCHMARK_CAPTURE(BM_Load, 4bit, Coding::k4Bit)->Apply(thread_counts);
BENCHMARK_CAPTURE(BM_Load, 2bit, Coding::k2Bit)->Apply(thread_counts);

// decode_tensor into a reused buffer: the decoding alone, without the allocation.
void BM_DecodeTensor(benchmark::State& state, Coding coding) {
  const quant_bench::Fixture& f = quant_bench::fixture();
  const quant::TensorInfo* info = f.model->find(quant_bench::tensor_name(coding));
  if (info == nullptr) return state.SkipWithError("fixture tensor missing");
  set_threads(state);
  std::vector<float> out(kValues);
  for (auto _ : state) {
    if (!quant::decode_tensor(f.model->bytes(), *info, "w", out)) std::abort();
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kValues));
}
BENCHMARK_CAPTURE(BM_DecodeTensor, raw, Coding::kRaw)->Apply(thread_counts);
BENCHMARK_CAPTURE(BM_DecodeTensor, 8bit, Coding::k8Bit)->Apply(thread_counts);
BENCHMARK_CAPTURE(BM_DecodeTensor, 4bit, Coding::k4Bit)->Apply(thread_counts);
BENCHMARK_CAPTURE(BM_DecodeTensor, 2bit, Coding::k2Bit)->Apply(thread_counts);

// One kernel set's decoder over the tensor's blocks of 256, on this thread.
void BM_Blocks(benchmark::State& state, std::string_view set_name, int bits) {
  const kernels::KernelSet* set = nullptr;
  for (const kernels::KernelSet& s : kernels::kernel_sets()) {
    if (s.name == set_name) set = &s;
  }
  if (set == nullptr || !kernels::runs_here(*set)) {
    return state.SkipWithError("not on this processor");
  }
  const kernels::BlockDecoder decode = set->decoders[kernels::coding_index_of_bits(bits)];
  const size_t payload = 256 * static_cast<size_t>(bits) / 8;
  const size_t blocks = kValues / 256;
  std::vector<uint8_t> codes(blocks * payload);
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint8_t>(i * 131 + 7);
  std::vector<float> out(kValues);
  for (auto _ : state) {
    for (size_t b = 0; b < blocks; ++b) {
      decode({codes.data() + b * payload, payload}, {out.data() + b * 256, 256}, 0.25f, -1.0f);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kValues));
}
BENCHMARK_CAPTURE(BM_Blocks, 2bit_plain, "plain", 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Blocks, 2bit_avx2, "avx2", 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Blocks, 4bit_plain, "plain", 4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Blocks, 4bit_avx2, "avx2", 4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Blocks, 8bit_plain, "plain", 8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Blocks, 8bit_avx2, "avx2", 8)->Unit(benchmark::kMillisecond);

}  // namespace
