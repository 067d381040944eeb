#!/usr/bin/env bash
# warm_check: verify_and_plan without `fresh` on 100,000 unchanged small files with a full cache
# (and the same release installed) against a bare metadata walk of the same files.
set -euo pipefail
BIN=$KVX_BENCH_BUILD/bench/bench_verify_plan
DATA=$KVX_BENCH_DATA/warm_check
FILES=100000 BYTES=512
RUNS=5

if [[ ! -f $DATA/made-$FILES-$BYTES ]]; then
  rm -rf "$DATA" && mkdir -p "$DATA"
  "$BIN" make "$DATA" "$FILES" "$BYTES"
  touch "$DATA/made-$FILES-$BYTES"
fi

reference() { find "$DATA/game" -type f -printf '%s %T@\n' >/dev/null; }
reference
times=()
for ((i = 0; i < RUNS; i++)); do
  start=$(date +%s.%N)
  reference
  times+=("$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')")
done
ref=$(printf '%s\n' "${times[@]}" | sort -g | sed -n "$((RUNS / 2 + 1))p")

read -r ours _ < <("$BIN" plan "$DATA" "$RUNS")
awk -v o="$ours" -v r="$ref" 'BEGIN {
  printf "warm_check: ratio=%.2f ours=%.3fs ref=%.3fs\n", r / o, o, r
}'
