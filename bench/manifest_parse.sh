#!/usr/bin/env bash
# manifest_parse: typed validating manifest reading against a Boost.JSON DOM parse.
set -euo pipefail
"$KVX_BENCH_BUILD/bench/bench_manifest_parse" "$KVX_BENCH_DATA/manifest_100k.json" 9
