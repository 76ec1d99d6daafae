// Opening a model file costs per index record, not per byte of weights: the same few hundred
// records open in the same time whether their weights take 300 MiB or 19 GiB (sparse files).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "quant/quant_model.h"
#include "support/qvl_writer.h"

namespace {

using qvl_testing::QvlBuilder;

// Sends standard output to /dev/null while alive (open prints two lines each time).
class QuietStdout {
 public:
  QuietStdout() : saved_(::dup(STDOUT_FILENO)) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~QuietStdout() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

constexpr int kRecords = 300;

// kRecords raw tensors of `payload` bytes each, as holes (sparse) or as written zeros.
QvlBuilder raw_records(uint64_t payload, bool sparse) {
  QvlBuilder b;
  for (int i = 0; i < kRecords; ++i) {
    b.record("model.layers." + std::to_string(i) + ".mlp.up_proj.weight", 0, 1,
             static_cast<uint32_t>(payload / 4));
    b.block_header(0, 0, static_cast<uint32_t>(payload));
    if (sparse) {
      b.hole(payload);
    } else {
      b.bytes(std::string(payload, '\0'));
    }
  }
  return b;
}

void run_open(benchmark::State& state, const QvlBuilder& b) {
  qvl_testing::TempDir dir;
  const std::string path = dir.file("model.qvl");
  if (auto ok = b.write(path); !ok) {
    state.SkipWithError(ok.error().message().c_str());
    return;
  }
  {
    QuietStdout quiet;
    for (auto _ : state) {
      auto model = quant::QuantModel::open(path);
      if (!model || model->tensor_count() != kRecords) std::abort();
      benchmark::DoNotOptimize(model);
    }
  }
  state.counters["file_GiB"] = static_cast<double>(b.size()) / (1 << 30);
  state.counters["time_per_record"] = benchmark::Counter(
      kRecords, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["weight_bytes_per_s"] = benchmark::Counter(
      static_cast<double>(b.size()), benchmark::Counter::kIsIterationInvariantRate,
      benchmark::Counter::kIs1024);
}
// Payloads of 1, 16 and 64 MiB a record, as holes. Each record's header lies on a page of
// its own, so the time is mostly the kernel's fault of that page.
void BM_OpenSparseModel(benchmark::State& state) {
  run_open(state, raw_records(static_cast<uint64_t>(state.range(0)) << 20, true));
}
BENCHMARK(BM_OpenSparseModel)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond);

// The same records with 4 KiB payloads written out (the file stays in the page cache): the
// scan's own cost per record.
void BM_OpenCachedModel(benchmark::State& state) {
  run_open(state, raw_records(4096, false));
}
BENCHMARK(BM_OpenCachedModel)->Unit(benchmark::kMicrosecond);

}  // namespace
