#!/usr/bin/env bash
# warm_check: verify_and_plan without `fresh` on 100,000 unchanged small files with a full cache
# (and the same release installed), timed in a process that has planned once already, against two
# metadata walks of the same files: `find` printing size and time (warm_check), and fstatat of each file relative to the
# opened folder on one thread (warm_check_fstatat, bench/reference/warm_check_fstatat.c).
set -euo pipefail
ROOT=${KVX_ROOT:-$(cd "$(dirname "$0")/.." && pwd)}
source "$ROOT/bench/support/compare.sh"
BIN=$KVX_BENCH_BUILD/bench/bench_verify_plan
FSTATAT=$KVX_BENCH_BUILD/bench/ref_warm_check_fstatat
DATA=$KVX_BENCH_DATA/warm_check
FILES=100000 BYTES=512
RUNS=${KVX_WARM_CHECK_RUNS:-7}

if [[ ! -f $DATA/made-$FILES-$BYTES ]]; then
  rm -rf "$DATA" && mkdir -p "$DATA"
  "$BIN" make "$DATA" "$FILES" "$BYTES"
  touch "$DATA/made-$FILES-$BYTES"
fi
[[ -f $DATA/files.txt ]] ||
  find "$DATA/game" -path "$DATA/game/.kvx" -prune -o -type f -printf '%P\n' >"$DATA/files.txt"

ours() { "$BIN" plan "$DATA" 1 | cut -d' ' -f1; }
walk() { elapsed find "$DATA/game" -type f -printf '%s %T@\n'; }
fstatat() { "$FSTATAT" "$DATA/game" "$DATA/files.txt"; }
compare "$RUNS" ours warm_check:walk warm_check_fstatat:fstatat
