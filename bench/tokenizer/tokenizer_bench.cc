// Loading the real descriptions and encoding 1 MB of mixed prose and code with each; refusing
// 20 MB of opening brackets; encoding 100 KB of one letter past a long added token that almost
// matches everywhere.
// `tokenizer_bench --dump-text=PATH` writes the benchmark text for the reference's timing
// script (tools/tokenizer_reference/bench.js) and exits.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mixed_text.h"
#include "platform/base/file.h"
#include "platform/tokenizer/tokenizer.h"

namespace {

constexpr size_t kTextBytes = 1 << 20;

std::string description(const std::string& name) {
  auto text = base::read_file_text(std::string(QV_SOURCE_DIR) + "/tests/tokenizer/data/" + name +
                                   ".tokenizer.json");
  if (!text) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), text.error().message().c_str());
    std::exit(1);
  }
  return *text;
}

const std::string& bench_text() {
  static const std::string text = tok_bench::mixed_text(kTextBytes);
  return text;
}

void BM_Load(benchmark::State& state, const std::string& name) {
  std::string json = description(name);
  for (auto _ : state) {
    auto t = tok::Tokenizer::from_json(json);
    if (!t) state.SkipWithError(t.error().message().c_str());
    benchmark::DoNotOptimize(t);
  }
}

void BM_Encode(benchmark::State& state, const std::string& name) {
  auto t = tok::Tokenizer::from_json(description(name));
  if (!t) {
    state.SkipWithError(t.error().message().c_str());
    return;
  }
  const std::string& text = bench_text();
  size_t tokens = 0;
  for (auto _ : state) {
    auto ids = t->encode(text, true);
    if (!ids) state.SkipWithError(ids.error().message().c_str());
    tokens = ids ? ids->size() : 0;
    benchmark::DoNotOptimize(ids);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
}

// A description of nothing but opening brackets, refused for its nesting.
void BM_LoadNestedBrackets(benchmark::State& state) {
  const std::string json(20 << 20, '[');
  for (auto _ : state) {
    auto t = tok::Tokenizer::from_json(json);
    if (t) state.SkipWithError("a description of brackets was accepted");
    benchmark::DoNotOptimize(t);
  }
}

// stories260k with one more added token of `state.range(0)` bytes (none for 0): all "a" but
// the last byte, so that every position of the text starts a long partial match.
void BM_EncodeLongAddedToken(benchmark::State& state) {
  std::string json = description("stories260k");
  auto length = static_cast<size_t>(state.range(0));
  if (length > 0) {
    std::string token = std::string(length - 1, 'a') + "b";
    std::string entry = R"({"id": 600, "content": ")" + token +
                        R"(", "single_word": false, "lstrip": false, "rstrip": false,)" +
                        R"( "normalized": false, "special": true}, )";
    json.insert(json.find('[', json.find("\"added_tokens\"")) + 1, entry);
  }
  auto t = tok::Tokenizer::from_json(json);
  if (!t) {
    state.SkipWithError(t.error().message().c_str());
    return;
  }
  const std::string text(100 << 10, 'a');
  for (auto _ : state) {
    auto ids = t->encode(text, false);
    if (!ids) state.SkipWithError(ids.error().message().c_str());
    benchmark::DoNotOptimize(ids);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--dump-text=", 12) == 0) {
      std::FILE* f = std::fopen(argv[i] + 12, "wb");
      if (!f) return 1;
      const std::string& text = bench_text();
      bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
      return std::fclose(f) == 0 && ok ? 0 : 1;
    }
  }
  for (const char* name : {"llama3", "qwen3"}) {
    benchmark::RegisterBenchmark((std::string("BM_Load/") + name).c_str(), BM_Load, name)
        ->Unit(benchmark::kMillisecond);
  }
  for (const char* name : {"stories260k", "llama2", "sentencepiece-bpe-32k", "llama3", "qwen3"}) {
    benchmark::RegisterBenchmark((std::string("BM_Encode/") + name).c_str(), BM_Encode, name)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("BM_LoadNestedBrackets", BM_LoadNestedBrackets)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_EncodeLongAddedToken", BM_EncodeLongAddedToken)
      ->Arg(0)
      ->Arg(10000)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
