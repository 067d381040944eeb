#!/usr/bin/env bash
# repair_hash: verify_and_plan with `fresh` over 2 GiB in 2,000 files (page cache warm), timed
# after one untimed plan, against OpenSSL's sha256 command run on every core over the same files
# (repair_hash; mostly the start of 125 processes) and against OpenSSL SHA-256 in one process on
# 8 threads (repair_hash_threads, bench/reference/repair_hash_threads.c).
set -euo pipefail
ROOT=${KVX_ROOT:-$(cd "$(dirname "$0")/.." && pwd)}
source "$ROOT/bench/support/compare.sh"
BIN=$KVX_BENCH_BUILD/bench/bench_verify_plan
THREADS=$KVX_BENCH_BUILD/bench/ref_repair_hash_threads
DATA=$KVX_BENCH_DATA/repair_hash
FILES=2000 BYTES=$((1024 * 1024))
RUNS=${KVX_REPAIR_HASH_RUNS:-5}

if [[ ! -f $DATA/made-$FILES-$BYTES ]]; then
  rm -rf "$DATA" && mkdir -p "$DATA"
  "$BIN" make "$DATA" "$FILES" "$BYTES"
  touch "$DATA/made-$FILES-$BYTES"
fi
[[ -f $DATA/files.txt ]] ||
  find "$DATA/game" -path "$DATA/game/.kvx" -prune -o -type f -printf '%P\n' >"$DATA/files.txt"

ours() {
  local seconds rss
  read -r seconds rss < <("$BIN" plan "$DATA" 1 fresh)
  echo "$rss" >>"$DATA/rss.log"
  echo "$seconds"
}
commands() {
  elapsed sh -c "cd '$DATA/game' && xargs -d '\n' -P $(nproc) -n 16 openssl dgst -sha256 <'$DATA/files.txt'"
}
threads() { "$THREADS" "$DATA/game" "$DATA/files.txt" 8; }
rm -f "$DATA/rss.log"
compare "$RUNS" ours repair_hash:commands repair_hash_threads:threads
sort -n "$DATA/rss.log" | tail -1 |
  awk '{ printf "repair_hash_peak_rss: ours=%.1fMiB (2 GiB in 2,000 files, highest of the runs)\n", $1 / 1024 }'
