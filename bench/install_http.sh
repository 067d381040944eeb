#!/usr/bin/env bash
# install_http: install_release of 1 GiB from nginx on loopback into an empty folder, as 1,000
# zstd blobs and as one 1 GiB zstd file, against two references over the same blobs:
#   install_http, install_http_one_file: `curl --parallel --parallel-max 6` fetching them to disk
#     (transfer only: no decoding, hashing or placing);
#   install_http_same_work, install_http_one_file_same_work: the same work with the tools: the
#     curl fetch above, then `zstd -d` and then `sha256sum` of every blob, each on 6 processes
#     (one process per blob under load spent its time starting processes).
# Page cache warm; see support/compare.sh for the rounds. The phases of every run of ours go to
# DATA/<case>/phases.log; the highest peak RSS of ours is printed as install_http_peak_rss.
set -euo pipefail
ROOT=${KVX_ROOT:-$(cd "$(dirname "$0")/.." && pwd)}
source "$ROOT/bench/support/compare.sh"
source "$ROOT/bench/support/nginx.sh"
source "$ROOT/bench/support/release_data.sh"
BIN=$KVX_BENCH_BUILD/bench/bench_install
PUBLISH=$KVX_BENCH_BUILD/tools/publish/kvx-publish
KEY=$ROOT/tests/fixtures/release_test_key.pem
DATA=$KVX_BENCH_DATA/install_http
RUNS=${KVX_INSTALL_RUNS:-3}

bench_case() {
  local label=$1 dir=$DATA/$2
  CASE_DIR=$dir CASE_BASE=$NGINX_BASE
  find "$dir/tree/blobs" -type f -printf '%P\n' |
    awk -v base="$NGINX_BASE" -v out="$dir/curl-out" \
      '{ f = $0; gsub("/", "_", f); printf "url = \"%s/blobs/%s\"\noutput = \"%s/%s\"\n", base, $0, out, f }' \
      >"$dir/curl.cfg"
  rm -rf "$dir/install" "$dir/curl-out"
  compare "$RUNS" ours "$label:fetch_only" "${label}_same_work:same_work"
}

ours() {
  local seconds rss
  read -r seconds rss < <("$BIN" run "$CASE_BASE" "$CASE_DIR/tree/manifests/1.0.json" \
    "$CASE_DIR/install" 2>>"$CASE_DIR/phases.log")
  rm -rf "$CASE_DIR/install"
  echo "$rss" >>"$DATA/rss.log"
  echo "$seconds"
}
fetch_only() {
  mkdir -p "$CASE_DIR/curl-out"
  elapsed curl --silent --show-error --no-progress-meter --fail --parallel --parallel-max 6 \
    --config "$CASE_DIR/curl.cfg"
  rm -rf "$CASE_DIR/curl-out"
}
same_work() {
  mkdir -p "$CASE_DIR/curl-out"
  elapsed bash -c "set -eo pipefail
    curl --silent --show-error --no-progress-meter --fail --parallel --parallel-max 6 \
      --config '$CASE_DIR/curl.cfg'
    cd '$CASE_DIR/curl-out'
    ls | xargs -P 6 -n 32 zstd -dq --rm
    ls | xargs -P 6 -n 32 sha256sum >/dev/null"
  rm -rf "$CASE_DIR/curl-out"
}

prepare many 1000 $((1024 * 1024))
prepare one 1 $((1024 * 1024 * 1024))
trap stop_nginx EXIT
start_nginx "$DATA"
rm -f "$DATA/rss.log"
NGINX_BASE_ROOT=$NGINX_BASE
NGINX_BASE=$NGINX_BASE_ROOT/many/tree bench_case install_http many
NGINX_BASE=$NGINX_BASE_ROOT/one/tree bench_case install_http_one_file one
sort -n "$DATA/rss.log" | tail -1 |
  awk '{ printf "install_http_peak_rss: ours=%.1fMiB budget=64MiB (highest of every run above)\n", $1 / 1024 }'
