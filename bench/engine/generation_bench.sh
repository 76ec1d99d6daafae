#!/usr/bin/env bash
# Speed and peak memory of quenvale on a TinyLlama-shaped 4-bit model (hidden 2048, 22
# layers, 32/4 heads, vocabulary 32000): turbo prompt-pass and steady decode tokens/s, ghost
# seconds per token, peak anonymous memory, at 8 and 2 threads; then the in-process turbo
# pass (a 150-token prompt pass, 32 single-token steps, medians of 3) with the parallel
# loops per decoded token, each thread count's followed by the ceilings the machine sets at
# that count now (engine_limits: the memory read roofline for decode, the f32 multiply-add
# peak for the prompt pass).
#   bench/engine/generation_bench.sh [BUILD_DIR] [NEW_TOKENS] [PROMPT_WORDS...]
# The model is written once into ${QV_BENCH_CACHE:-$HOME/.cache/quenvale-bench}. The binary
# runs with no other settings than OMP_NUM_THREADS, as a user runs it. With QV_REF_BUILD set
# to another build directory, every measurement runs there first (label "ref"), interleaved.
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

builds=("$build")
if [[ -n ${QV_REF_BUILD:-} ]]; then builds=("$QV_REF_BUILD" "$build"); fi
label() { [[ $1 == "${QV_REF_BUILD:-}" ]] && echo "ref " || echo ""; }

echo "load: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors"
for threads in 8 2; do
  for b in "${builds[@]}"; do
    quenvale[0]="$b/src/bin/quenvale/quenvale"
    OMP_NUM_THREADS=$threads bench/engine/run_timed.py "$(label "$b")turbo ${threads}t" \
      "${quenvale[@]}" --max-tokens "$new_tokens" --gpu 0 "$prompt"
    OMP_NUM_THREADS=$threads bench/engine/run_timed.py "$(label "$b")ghost ${threads}t" \
      "${quenvale[@]}" --max-tokens 3 "$prompt"
  done
done
for threads in 8 2; do
  for b in "${builds[@]}"; do
    echo -n "$(label "$b")"
    "$b/bench/engine/turbo_step_bench" "$cache/tinyshape_q4.qvl" "$tokenizer" 150 32 3 "$threads" |
      grep '^turbo_step'
  done
  "$build/bench/engine/engine_limits" "$cache/tinyshape_q4.qvl" "$threads" | grep '^engine_limits'
done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
