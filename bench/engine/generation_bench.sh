#!/usr/bin/env bash
# Speed and peak memory of quenvale on a TinyLlama-shaped 4-bit model (hidden 2048, 22
# layers, 32/4 heads, vocabulary 32000): turbo prompt-pass and steady decode tokens/s, ghost
# seconds per token, peak anonymous memory, at 8 and 2 threads.
#   bench/engine/generation_bench.sh [BUILD_DIR] [NEW_TOKENS] [PROMPT_WORDS...]
# The model is written once into ${QV_BENCH_CACHE:-$HOME/.cache/quenvale-bench}. The binary
# runs with no other settings than OMP_NUM_THREADS, as a user runs it.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
new_tokens=${2:-32}
shift 2 || true
cache=${QV_BENCH_CACHE:-$HOME/.cache/quenvale-bench}
mkdir -p "$cache"
"$build/bench/engine/make_bench_model" "$cache"
tokenizer=tests/tokenizer/data/llama2.tokenizer.json
prompt=${*:-"Write one short sentence about the sea and the old lighthouse keeper who lives near it."}
quenvale=("$build/src/bin/quenvale/quenvale" --model "$cache/tinyshape_q4.qvl" --tokenizer "$tokenizer")

echo "load: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors"
for threads in 8 2; do
  OMP_NUM_THREADS=$threads bench/engine/run_timed.py "turbo ${threads}t" \
    "${quenvale[@]}" --max-tokens "$new_tokens" --gpu 0 "$prompt"
  OMP_NUM_THREADS=$threads bench/engine/run_timed.py "ghost ${threads}t" \
    "${quenvale[@]}" --max-tokens 3 "$prompt"
done
