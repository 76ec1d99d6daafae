#!/usr/bin/env bash
# Turbo decode cost as the key/value cache grows, on the TinyLlama-shaped 4-bit model: the
# steady decode rate after a short prompt (steps at about 64 cached positions) beside the
# rate after a prompt of about 2040 tokens (steps at about 2048), at 8 and 2 threads, with
# milliseconds per step and their ratio.
#   bench/engine/long_cache_bench.sh [BUILD_DIR] [REPEATS]
# The long prompt repeats one sentence (about 20 tokens with the llama2 tokenizer) REPEATS times
# (default 101: about 2048 prompt tokens with the chat template). The model is written once into
# ${QV_BENCH_CACHE:-$HOME/.cache/quenvale-bench}.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
repeats=${2:-101}
cache=${QV_BENCH_CACHE:-$HOME/.cache/quenvale-bench}
mkdir -p "$cache"
"$build/bench/engine/make_bench_model" "$cache"
tokenizer=tests/tokenizer/data/llama2.tokenizer.json
sentence="The old lighthouse keeper walks along the cold shore and counts the ships at sea."
short_prompt=$sentence
long_prompt=$(for _ in $(seq "$repeats"); do printf '%s ' "$sentence"; done)
quenvale=("$build/src/bin/quenvale/quenvale" --model "$cache/tinyshape_q4.qvl" --tokenizer "$tokenizer")

# Prints the decode tokens/s of one run and echoes its line to stderr.
decode_rate() {
  local label=$1 threads=$2 prompt=$3 line
  line=$(OMP_NUM_THREADS=$threads bench/engine/run_timed.py "$label" \
    "${quenvale[@]}" --max-tokens 21 --gpu 0 "$prompt")
  echo "$line" >&2
  sed -n 's/.*decode=\([0-9.]*\)tok\/s.*/\1/p' <<<"$line"
}

echo "load: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors"
for threads in 8 2; do
  short=$(decode_rate "short ${threads}t" "$threads" "$short_prompt")
  long=$(decode_rate "long ${threads}t" "$threads" "$long_prompt")
  awk -v s="$short" -v l="$long" -v t="$threads" 'BEGIN {
    printf "%dt: step %.2f ms at ~64 positions, %.2f ms at ~2048, ratio %.2f (+%.2f ms)\n",
           t, 1000 / s, 1000 / l, s / l, 1000 / l - 1000 / s }'
  echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
done
