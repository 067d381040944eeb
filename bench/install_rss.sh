#!/usr/bin/env bash
# install_rss: peak resident memory of install_release from nginx on loopback, for one 1 GiB
# zstd file and for a 1 MiB release; the reference is the 64 MiB budget (ratio > 1: under it).
set -euo pipefail
ROOT=${KVX_ROOT:-$(cd "$(dirname "$0")/.." && pwd)}
source "$ROOT/bench/support/nginx.sh"
source "$ROOT/bench/support/release_data.sh"
BIN=$KVX_BENCH_BUILD/bench/bench_install
PUBLISH=$KVX_BENCH_BUILD/tools/publish/kvx-publish
KEY=$ROOT/tests/fixtures/release_test_key.pem
DATA=$KVX_BENCH_DATA/install_http  # shares the 1 GiB tree with install_http
BUDGET_KIB=$((64 * 1024))

peak() {
  local dir=$DATA/$1 rss
  rm -rf "$dir/install"
  read -r _ rss < <("$BIN" run "$NGINX_BASE/$1/tree" "$dir/tree/manifests/1.0.json" "$dir/install" 2>/dev/null)
  rm -rf "$dir/install"
  echo "$rss"
}

prepare one 1 $((1024 * 1024 * 1024))
prepare small 16 $((64 * 1024))
trap stop_nginx EXIT
start_nginx "$DATA"
for case in one:install_rss small:install_rss_small_release; do
  kib=$(peak "${case%%:*}")
  awk -v n="${case#*:}" -v k="$kib" -v b="$BUDGET_KIB" \
    'BEGIN { printf "%s: ratio=%.2f ours=%.1fMiB ref=%.0fMiB\n", n, b / k, k / 1024, b / 1024 }'
done
