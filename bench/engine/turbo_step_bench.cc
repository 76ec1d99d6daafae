// The turbo layer pass in one process: a prompt pass of fixed token ids, then single-token
// steps against the caches, timed and with the pool loops each runs counted. Prints one
// line per thread count:
//   turbo_step threads=T prompt=N prompt_pass=... tok/s decode=... tok/s first_pass=... tok/s
//   loops/token=...
// (medians over the repeats; first_pass is the first repeat's prompt pass, which for the
// first thread count, as in the program, meets memory the process has not touched yet; the
// engine's own progress lines go to standard output too),
// ending with a hash of the last repeat's logits (prompt pass and steps) to compare builds.
//   turbo_step_bench MODEL TOKENIZER [PROMPT_TOKENS [STEPS [REPEATS [THREADS...]]]]
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/tensor/tensor.h"
#include "platform/workers/workers.h"
#include "quenvale/engine.h"
#include "quibe/pool_manager.h"

namespace {

using Clock = std::chrono::steady_clock;
using tensor::Tensor;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Run {
  double prompt_rate, decode_rate, prompt_loops, step_loops;
  uint64_t logits_hash;
};

// FNV-1a over the bits of the logits: equal hashes, equal values (builds compare by it).
uint64_t hash_logits(const Tensor& logits, uint64_t h) {
  auto values = logits.to_vec_f32();
  if (!values) return 0;
  for (float v : *values) {
    h = (h ^ std::bit_cast<uint32_t>(v)) * 1099511628211ull;
  }
  return h;
}

// One prompt pass and `steps` single-token passes on fresh caches.
bool run_once(const quenvale::InferenceEngine& engine, turbo::TurboState& state,
              size_t prompt_tokens, size_t steps, uint32_t vocab, Run& out) {
  state.clear_caches();
  std::vector<uint32_t> ids(prompt_tokens);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<uint32_t>((i * 7919 + 13) % vocab);
  auto batch = Tensor::from_u32(ids, {1, ids.size()});
  if (!batch) return false;
  uint64_t loops0 = workers::pool_loops();
  auto t0 = Clock::now();
  auto logits = engine.forward_turbo(*batch, state);
  if (!logits) return false;
  out.prompt_rate = static_cast<double>(prompt_tokens) / seconds_since(t0);
  out.logits_hash = hash_logits(*logits, 14695981039346656037ull);
  out.prompt_loops = static_cast<double>(workers::pool_loops() - loops0);
  loops0 = workers::pool_loops();
  t0 = Clock::now();
  for (size_t s = 0; s < steps; ++s) {
    auto one = Tensor::from_u32({static_cast<uint32_t>((s * 31 + 7) % vocab)}, {1, 1});
    if (!one) return false;
    auto step_logits = engine.forward_turbo(*one, state);
    if (!step_logits) return false;
    out.logits_hash = hash_logits(*step_logits, out.logits_hash);
  }
  out.decode_rate = static_cast<double>(steps) / seconds_since(t0);
  out.step_loops = static_cast<double>(workers::pool_loops() - loops0) / static_cast<double>(steps);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: turbo_step_bench MODEL TOKENIZER [PROMPT_TOKENS [STEPS [REPEATS "
                 "[THREADS...]]]]\n");
    return 2;
  }
  const size_t prompt_tokens = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 150;
  const size_t steps = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 32;
  const size_t repeats = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 3;
  std::vector<int> threads;
  for (int i = 6; i < argc; ++i) threads.push_back(std::atoi(argv[i]));
  if (threads.empty()) threads = {8, 2};

  auto manager = quibe::PoolManager::create();
  quibe::register_default_pools(*manager);
  auto engine = quenvale::InferenceEngine::create(0, std::move(manager), std::string(argv[1]),
                                                  std::string(argv[2]));
  if (!engine) {
    std::fprintf(stderr, "%s\n", engine.error().message().c_str());
    return 1;
  }
  const config::ModelConfig& c = (*engine)->config();
  turbo::TurboState state = turbo::TurboState::create(turbo::TurboConfig{
      .num_layers = c.num_hidden_layers,
      .num_heads = c.num_attention_heads,
      .num_kv_heads = c.num_key_value_heads,
      .head_dim = c.hidden_size / c.num_attention_heads,
  });
  const auto vocab = static_cast<uint32_t>(c.vocab_size);
  for (int t : threads) {
    workers::set_thread_count(t);
    std::vector<double> prompt, decode;
    Run run{};
    for (size_t r = 0; r < repeats; ++r) {
      if (!run_once(**engine, state, prompt_tokens, steps, vocab, run)) {
        std::fprintf(stderr, "turbo pass failed\n");
        return 1;
      }
      prompt.push_back(run.prompt_rate);
      decode.push_back(run.decode_rate);
    }
    std::printf(
        "turbo_step threads=%d prompt=%zu prompt_pass=%.1ftok/s decode=%.1ftok/s "
        "first_pass=%.1ftok/s loops/token=%.1f loops/prompt_pass=%.0f logits=%016llx\n",
        t, prompt_tokens, median(prompt), median(decode), prompt.front(), run.step_loops,
        run.prompt_loops, static_cast<unsigned long long>(run.logits_hash));
    std::fflush(stdout);
  }
  return 0;
}
