#!/usr/bin/env bash
# install_http: install_release of 1 GiB from nginx on loopback into an empty folder, as 1,000
# zstd blobs, as one 1 GiB zstd file and as the same file in 4 MiB zstd frames, against two
# references over the same blobs:
#   install_http, install_http_one_file, install_http_one_file_frames: `curl --parallel
#     --parallel-max 6` fetching them to disk (transfer only: no decoding, hashing or placing);
#   install_http_same_work, install_http_one_file_same_work, install_http_one_file_frames_same_work:
#     the same work with the tools: the curl fetch above, then `zstd -d` and then `sha256sum` of
#     every blob, each on 6 processes (one process per blob under load spent its time starting
#     processes).
# Every case runs on all cores, then again with nginx, ours and the reference pinned to the CPUs
# of KVX_BENCH_CPUS (a taskset CPU list, "0,1" when unset; "none" skips the pinned lines); those
# lines are named NAME@CPUS. KVX_INSTALL_RUNS rounds (5 by default).
# Page cache warm; see support/compare.sh for the rounds. The phases of every run of ours go to
# DATA/<case>/phases.log; the highest peak RSS of ours is printed as install_http_peak_rss. Each
# one-file case is also printed against its floor measured in the same run (NAME_floor, ratio =
# floor / ours): what the machine cannot do faster, and which part set it.
set -euo pipefail
ROOT=${KVX_ROOT:-$(cd "$(dirname "$0")/.." && pwd)}
source "$ROOT/bench/support/compare.sh"
source "$ROOT/bench/support/nginx.sh"
source "$ROOT/bench/support/release_data.sh"
BIN=$KVX_BENCH_BUILD/bench/bench_install
# The floor is measured by the build under test; KVX_FLOOR_BIN keeps one binary for runs that
# compare builds.
FLOOR_BIN=${KVX_FLOOR_BIN:-$BIN}
PUBLISH=$KVX_BENCH_BUILD/tools/publish/kvx-publish
KEY=$ROOT/tests/fixtures/release_test_key.pem
DATA=$KVX_BENCH_DATA/install_http
RUNS=${KVX_INSTALL_RUNS:-5}
CPUS=${KVX_BENCH_CPUS:-0,1}
PIN=()  # the taskset prefix of every timed command in a pinned pass

bench_case() {
  local label=$1 dir=$DATA/$2
  CASE_DIR=$dir CASE_BASE=$NGINX_BASE/$2/tree
  find "$dir/tree/blobs" -type f -printf '%P\n' |
    awk -v base="$CASE_BASE" -v out="$dir/curl-out" \
      '{ f = $0; gsub("/", "_", f); printf "url = \"%s/blobs/%s\"\noutput = \"%s/%s\"\n", base, $0, out, f }' \
      >"$dir/curl.cfg"
  rm -rf "$dir/install" "$dir/curl-out"
  local lines
  lines=$(compare "$RUNS" ours "$label$3:fetch_only" "${label}_same_work$3:same_work")
  echo "$lines"
  [[ $2 == many ]] || print_floor "$label" "$3" "$lines"
}

# LABEL_floor: ours against the floor of the one big blob, measured here on the same CPUs: the
# largest of one-thread SHA-256 of its content, decoding its frames on as many threads as ours
# uses, curl's fetch of it (the reference above), and both CPU loads shared over the CPUs.
print_floor() {
  local label=$1 suffix=$2 lines=$3 ours fetch blob cpus threads i
  ours=$(sed -n "s/^$label$suffix: .* ours=\([0-9.]*\)s .*/\1/p" <<<"$lines")
  fetch=$(sed -n "s/^$label$suffix: .* ref=\([0-9.]*\)s .*/\1/p" <<<"$lines")
  blob=$(find "$CASE_DIR/tree/blobs" -type f | head -1)
  cpus=$("${PIN[@]}" nproc)
  threads=$((cpus < 4 ? cpus : 4))
  for ((i = 0; i < RUNS; i++)); do "${PIN[@]}" "$FLOOR_BIN" floor "$blob" "$threads"; done |
    awk -v n="${label}_floor$suffix" -v o="$ours" -v f="$fetch" -v c="$cpus" -v t="$threads" '
      { sha[NR] = $1; dec[NR] = $2; cpu[NR] = $3 }
      function median(a,   k, m, i, j, x) {
        m = NR
        for (i = 2; i <= m; i++) { x = a[i]; for (j = i - 1; j >= 1 && a[j] > x; j--) a[j + 1] = a[j]; a[j + 1] = x }
        return m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
      }
      END {
        s = median(sha); d = median(dec); u = (s + median(cpu)) / c
        floor = s; by = "sha256"
        if (d > floor) { floor = d; by = "decode" }
        if (f > floor) { floor = f; by = "fetch" }
        if (u > floor) { floor = u; by = "cpu" }
        printf "%s: ratio=%.2f ours=%.3fs floor=%.3fs set by %s (median of %d: sha256 %.3fs, decode on %d threads %.3fs, fetch %.3fs, both loads over %d CPUs %.3fs)\n",
          n, floor / o, o, floor, by, NR, s, t, d, f, c, u }'
}

ours() {
  local seconds rss
  read -r seconds rss < <("${PIN[@]}" "$BIN" run "$CASE_BASE" "$CASE_DIR/tree/manifests/1.0.json" \
    "$CASE_DIR/install" 2>>"$CASE_DIR/phases.log")
  rm -rf "$CASE_DIR/install"
  echo "$rss" >>"$DATA/rss.log"
  echo "$seconds"
}
fetch_only() {
  mkdir -p "$CASE_DIR/curl-out"
  elapsed "${PIN[@]}" curl --silent --show-error --no-progress-meter --fail --parallel \
    --parallel-max 6 --config "$CASE_DIR/curl.cfg"
  rm -rf "$CASE_DIR/curl-out"
}
same_work() {
  mkdir -p "$CASE_DIR/curl-out"
  elapsed "${PIN[@]}" bash -c "set -eo pipefail
    curl --silent --show-error --no-progress-meter --fail --parallel --parallel-max 6 \
      --config '$CASE_DIR/curl.cfg'
    cd '$CASE_DIR/curl-out'
    ls | xargs -P 6 -n 32 zstd -dq --rm
    ls | xargs -P 6 -n 32 sha256sum >/dev/null"
  rm -rf "$CASE_DIR/curl-out"
}

# Every case once, on the CPUs nginx was started with; SUFFIX names the lines.
all_cases() {
  bench_case install_http many "$1"
  bench_case install_http_one_file one "$1"
  bench_case install_http_one_file_frames frames "$1"
}

prepare many 1000 $((1024 * 1024))
prepare one 1 $((1024 * 1024 * 1024))
prepare frames 1 $((1024 * 1024 * 1024)) --frame-bytes $((4 * 1024 * 1024))
trap stop_nginx EXIT
rm -f "$DATA/rss.log"
start_nginx "$DATA"
all_cases ""
if [[ $CPUS != none ]]; then
  stop_nginx
  NGINX_CPUS=$CPUS start_nginx "$DATA"
  PIN=(taskset -c "$CPUS")
  all_cases "@$CPUS"
fi
sort -n "$DATA/rss.log" | tail -1 |
  awk '{ printf "install_http_peak_rss: ours=%.1fMiB budget=64MiB (highest of every run above)\n", $1 / 1024 }'
