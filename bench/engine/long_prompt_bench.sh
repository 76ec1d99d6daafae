#!/usr/bin/env bash
# Turbo prompt-pass speed and peak anonymous memory as the prompt grows, on the
# TinyLlama-shaped 4-bit model: prompts of about 150, 512, 2048 and 4096 tokens at 8 and 2
# threads, ROUNDS interleaved rounds, then per (prompt, threads) the best and median
# prompt-pass tokens/s, the largest peak memory and the rate relative to the 150-token pass;
# last, the shipped model on a prompt of about 10,000 tokens (memory).
#   bench/engine/long_prompt_bench.sh [BUILD_DIR] [ROUNDS]
# A prompt repeats one sentence (about 20 tokens with the llama2 tokenizer). The model is
# written once into ${QV_BENCH_CACHE:-$HOME/.cache/quenvale-bench}.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
rounds=${2:-3}
cache=${QV_BENCH_CACHE:-$HOME/.cache/quenvale-bench}
mkdir -p "$cache"
"$build/bench/engine/make_bench_model" "$cache"
tokenizer=tests/tokenizer/data/llama2.tokenizer.json
sentence="The old lighthouse keeper walks along the cold shore and counts the ships at sea."
prompt_of() { for _ in $(seq "$1"); do printf '%s ' "$sentence"; done; }
quenvale=("$build/src/bin/quenvale/quenvale" --model "$cache/tinyshape_q4.qvl" --tokenizer "$tokenizer")
results=$(mktemp)
trap 'rm -f "$results"' EXIT

echo "load: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors"
for round in $(seq "$rounds"); do
  for repeats in 7 25 101 203; do
    for threads in 8 2; do
      line=$(OMP_NUM_THREADS=$threads bench/engine/run_timed.py "r${round} ${threads}t" \
        "${quenvale[@]}" --max-tokens 1 --gpu 0 "$(prompt_of "$repeats")")
      echo "$line"
      echo "$threads $line" >>"$results"
    done
  done
  echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
done
# Columns: threads, prompt tokens, prompt-pass tokens/s, peak anonymous MB.
sed -n 's/^\([0-9]*\) .*peak_anon=\([0-9]*\)MB prompt_tokens=\([0-9]*\) prompt_pass=\([0-9.]*\).*/\1 \3 \4 \2/p' \
  "$results" | sort -n -k1,1 -k2,2 -k3,3 | awk '
  function flush() {
    if (c == 0) return
    med = r[int((c + 1) / 2)]
    if (n0[t] == "") { n0[t] = n; base[t] = med }
    printf "%dt %5d tokens: prompt pass best %.1f, median %.1f tok/s (%.2fx the %d-token pass), peak anon max %d MB\n",
           t, n, r[c], med, med / base[t], n0[t], mem
  }
  { if ($1 != t || $2 != n) { flush(); t = $1; n = $2; c = 0; mem = 0 } c++; r[c] = $3; if ($4 > mem) mem = $4 }
  END { flush() }'

shipped=data/models/stories260K
long_story=$(for _ in $(seq 910); do printf 'Once upon a time there was a girl. '; done)
OMP_NUM_THREADS=8 bench/engine/run_timed.py "shipped 8t" "$build/src/bin/quenvale/quenvale" \
  --model "$shipped/stories260K.qvl" --tokenizer "$shipped/tokenizer.json" --max-tokens 1 --gpu 0 \
  "$long_story"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
