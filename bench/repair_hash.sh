#!/usr/bin/env bash
# repair_hash: verify_and_plan with `fresh` over 2 GiB in 2,000 files (page cache warm) against
# OpenSSL's sha256 command run on every core over the same files.
set -euo pipefail
BIN=$KVX_BENCH_BUILD/bench/bench_verify_plan
DATA=$KVX_BENCH_DATA/repair_hash
FILES=2000 BYTES=$((1024 * 1024))
RUNS=3

if [[ ! -f $DATA/made-$FILES-$BYTES ]]; then
  rm -rf "$DATA" && mkdir -p "$DATA"
  "$BIN" make "$DATA" "$FILES" "$BYTES"
  touch "$DATA/made-$FILES-$BYTES"
fi

reference() {
  find "$DATA/game" -path "$DATA/game/.kvx" -prune -o -type f -print0 |
    xargs -0 -P "$(nproc)" -n 16 openssl dgst -sha256 >/dev/null
}
reference  # warms the page cache
times=()
for ((i = 0; i < RUNS; i++)); do
  start=$(date +%s.%N)
  reference
  times+=("$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')")
done
ref=$(printf '%s\n' "${times[@]}" | sort -g | sed -n "$((RUNS / 2 + 1))p")

read -r ours rss < <("$BIN" plan "$DATA" "$RUNS" fresh)
awk -v o="$ours" -v r="$ref" -v rss="$rss" 'BEGIN {
  printf "repair_hash: ratio=%.2f ours=%.3fs ref=%.3fs\n", r / o, o, r
  printf "repair_hash_peak_rss: ours=%.1fMiB (2 GiB in 2,000 files)\n", rss / 1024
}'
