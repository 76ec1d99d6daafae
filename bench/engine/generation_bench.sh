#!/usr/bin/env bash
# Seconds per generated token and peak memory of quenvale on a TinyLlama-shaped 4-bit model,
# for the ghost path and (with a GPU index) the turbo path.
#   bench/engine/generation_bench.sh [BUILD_DIR] [NEW_TOKENS] [PROMPT_WORDS...]
# The model is written once into ${QV_BENCH_CACHE:-$HOME/.cache/quenvale-bench}.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
new_tokens=${2:-8}
shift 2 || true
cache=${QV_BENCH_CACHE:-$HOME/.cache/quenvale-bench}
mkdir -p "$cache"
"$build/bench/engine/make_bench_model" "$cache"
tokenizer=tests/tokenizer/data/llama2.tokenizer.json
prompt=${*:-"Write one short sentence about the sea and the old lighthouse keeper who lives near it."}

# Runs quenvale once; prints wall time per new token and the peak anonymous memory
# (RssAnon sampled from /proc every 20 ms; the mapped model file is not counted).
run() {
  local label=$1
  shift
  local log start end pid peak=0 anon
  log=$(mktemp)
  start=$(date +%s.%N)
  "$build/src/bin/quenvale/quenvale" --model "$cache/tinyshape_q4.qvl" --tokenizer "$tokenizer" \
    --max-tokens "$new_tokens" "$@" "$prompt" >"$log" 2>&1 &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    anon=$(awk '/^RssAnon/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    ((${anon:-0} > peak)) && peak=$anon
    sleep 0.02
  done
  wait "$pid" || { cat "$log"; return 1; }
  end=$(date +%s.%N)
  local prompt_tokens
  prompt_tokens=$(grep -oE 'seq_len=[0-9]+|\(([0-9]+) prompt tokens' "$log" | head -1 | grep -oE '[0-9]+')
  printf '%-6s prompt_tokens=%s new_tokens=%s wall=%.2fs per_new_token=%.3fs peak_anon=%.0fMB\n' \
    "$label" "$prompt_tokens" "$new_tokens" "$(echo "$end - $start" | bc)" \
    "$(echo "($end - $start) / $new_tokens" | bc -l)" "$(echo "$peak / 1024" | bc -l)"
  rm -f "$log"
}

run ghost
run turbo --gpu 0
