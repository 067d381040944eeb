#!/usr/bin/env bash
# install_http: install_release of 1 GiB from nginx on loopback into an empty folder, as 1,000
# zstd blobs and as one 1 GiB zstd file, against `curl --parallel --parallel-max 6` fetching the
# same blobs to disk (a reference that only transfers: no decoding, hashing or placing).
# Page cache warm; median of RUNS runs. The phases of every run go to DATA/<case>/phases.log.
set -euo pipefail
ROOT=${KVX_ROOT:-$(cd "$(dirname "$0")/.." && pwd)}
source "$ROOT/bench/support/nginx.sh"
source "$ROOT/bench/support/release_data.sh"
BIN=$KVX_BENCH_BUILD/bench/bench_install
PUBLISH=$KVX_BENCH_BUILD/tools/publish/kvx-publish
KEY=$ROOT/tests/fixtures/release_test_key.pem
DATA=$KVX_BENCH_DATA/install_http
RUNS=${KVX_INSTALL_RUNS:-3}

median() { sort -g | sed -n "$((RUNS / 2 + 1))p"; }

bench_case() {
  local label=$1 dir=$DATA/$2
  local target=$dir/install urls=$dir/curl.cfg
  find "$dir/tree/blobs" -type f -printf '%P\n' |
    awk -v base="$NGINX_BASE" -v out="$dir/curl-out" \
      '{ f = $0; gsub("/", "_", f); printf "url = \"%s/blobs/%s\"\noutput = \"%s/%s\"\n", base, $0, out, f }' \
      >"$urls"
  local ours=() refs=()
  for ((i = 0; i <= RUNS; i++)); do
    rm -rf "$target" "$dir/curl-out" && mkdir -p "$dir/curl-out"
    local start end
    start=$(date +%s.%N)
    curl --silent --show-error --no-progress-meter --fail --parallel --parallel-max 6 --config "$urls"
    end=$(date +%s.%N)
    local ref_s our_s
    ref_s=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
    read -r our_s _ < <("$BIN" run "$NGINX_BASE" "$dir/tree/manifests/1.0.json" "$target" 2>>"$dir/phases.log")
    ((i == 0)) && continue  # warms the page cache and the server
    refs+=("$ref_s") ours+=("$our_s")
  done
  rm -rf "$target" "$dir/curl-out"
  local o r
  o=$(printf '%s\n' "${ours[@]}" | median)
  r=$(printf '%s\n' "${refs[@]}" | median)
  awk -v n="$label" -v o="$o" -v r="$r" 'BEGIN { printf "%s: ratio=%.2f ours=%.3fs ref=%.3fs\n", n, r / o, o, r }'
}

prepare many 1000 $((1024 * 1024))
prepare one 1 $((1024 * 1024 * 1024))
trap stop_nginx EXIT
start_nginx "$DATA"
NGINX_BASE_ROOT=$NGINX_BASE
NGINX_BASE=$NGINX_BASE_ROOT/many/tree bench_case install_http many
NGINX_BASE=$NGINX_BASE_ROOT/one/tree bench_case install_http_one_file one
