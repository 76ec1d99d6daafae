#!/usr/bin/env bash
# quenvale on a machine whose every core is kept busy by another process: the default
# settings (the binary alone, no environment) against OMP_NUM_THREADS=1 under the same load,
# runs interleaved, median of RUNS each. The busy processes end by themselves.
#   bench/engine/busy_machine_bench.sh [BUILD_DIR] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
runs=${2:-5}
cache=${QV_BENCH_CACHE:-$HOME/.cache/quenvale-bench}
mkdir -p "$cache"
"$build/bench/engine/make_bench_model" "$cache"
quenvale="$build/src/bin/quenvale/quenvale"
shipped=(--model data/models/stories260K/stories260K.qvl
         --tokenizer data/models/stories260K/tokenizer.json --max-tokens 50 "Once upon a time")
tiny=(--model "$cache/tinyshape_q4.qvl" --tokenizer tests/tokenizer/data/llama2.tokenizer.json
      --max-tokens 8 --gpu 0 "Write one short sentence about the sea and the old lighthouse keeper.")

busy=()
for ((i = 0; i < $(nproc); ++i)); do
  timeout 600 sh -c 'while :; do :; done' &
  busy+=($!)
done
trap 'kill "${busy[@]}" 2>/dev/null || true' EXIT
sleep 1

# Wall seconds of one run, with the given environment assignments (or none).
seconds() {
  local start end
  start=$(date +%s.%N)
  env -u OMP_WAIT_POLICY -u OMP_NUM_THREADS "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

echo "load while measuring: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors, $(nproc) busy processes"
for model in shipped tiny; do
  declare -n args=$model
  default=() single=()
  for ((r = 0; r < runs; ++r)); do
    default+=("$(seconds "$quenvale" "${args[@]}")")
    single+=("$(seconds OMP_NUM_THREADS=1 "$quenvale" "${args[@]}")")
  done
  d=$(printf '%s\n' "${default[@]}" | median)
  s=$(printf '%s\n' "${single[@]}" | median)
  printf '%-8s default %.3fs  OMP_NUM_THREADS=1 %.3fs  ratio %.2f\n' "$model" "$d" "$s" \
    "$(echo "$d / $s" | bc -l)"
done
