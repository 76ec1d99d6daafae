#!/usr/bin/env bash
# Runs a fuzzer for a fixed number of inputs from its seed corpus (fixed seed, fresh work
# folder, so the run repeats exactly) and checks that libFuzzer's final coverage figure
# ("cov: N", the instrumented edges reached) is at least a floor: a library that loses its
# instrumentation gives the fuzzer no feedback and drops the figure far below it.
# Usage: fuzz_coverage.sh FUZZER WORK_DIR CORPUS_DIR RUNS FLOOR
set -euo pipefail
fuzzer=$1 work=$2 corpus=$3 runs=$4 floor=$5
rm -rf "$work"
mkdir -p "$work"
if ! log=$("$fuzzer" -seed=1 -runs="$runs" -timeout=10 -rss_limit_mb=4096 "$work" "$corpus" 2>&1); then
  printf '%s\n' "$log"
  exit 1
fi
cov=$(grep -o 'cov: [0-9]*' <<<"$log" | tail -n 1 | cut -d ' ' -f 2)
echo "cov: ${cov:-none} after $runs runs (floor $floor)"
[[ -n $cov && $cov -ge $floor ]]
