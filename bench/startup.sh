#!/usr/bin/env bash
# Start-up of the launcher window: time from exec to the first dark paint (the page's base colour
# in the window) and to the page's own first paint (its text on it), the median and range of R
# runs, and the memory of the process tree (the program and its WebKit processes) once idle.
# Prints
#   startup: first_dark_ms=M (median of R, range A-B) page_paint_ms=M (range A-B) rss_mb=X pss_mb=Y
# Needs the GUI build: build/release (made here when missing). Runs on a private Xvfb display.
set -euo pipefail
ROOT=${KVX_ROOT:-$(cd "$(dirname "$0")/.." && pwd)}
BUILD=$ROOT/build/release
RUNS=${KVX_STARTUP_RUNS:-5}
source "$ROOT/bench/support/compare.sh"
if [[ ! -f $BUILD/build.ninja ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD" --target dravencol-tesmavorin-launcher kvx_paint_watch >/dev/null 2>&1
PROGRAM=$BUILD/launcher/program/dravencol-tesmavorin-launcher
WATCH=$BUILD/tests/e2e/kvx_paint_watch

home=$(mktemp -d)
exec 3< <(Xvfb -displayfd 1 -screen 0 1600x1000x24 -nolisten tcp 2>/dev/null)
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -rf "$home"' EXIT
read -r -t 10 display <&3
export DISPLAY=:$display GSETTINGS_BACKEND=memory XDG_CONFIG_HOME=$home/config \
  XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache

descendants() {
  local pid=$1
  echo "$pid"
  for child in $(ps -o pid= --ppid "$pid"); do descendants "$child"; done
}

median_range() {  # the median and range of the numbers on stdin
  local median low high
  read -r median low high < <(summary)
  printf '%s (range %s-%s)' "$median" "$low" "$high"
}

darks=() pages=()
for ((run = 0; run < RUNS; run++)); do
  # The window's area on the screen: 1060x660, centred.
  out=$("$WATCH" 270 170 1060 660 30000 "$PROGRAM" 2>/dev/null) || { echo "$out" >&2; exit 1; }
  pid=$(awk '$1 == "pid" { print $2 }' <<<"$out")
  dark=$(awk '$1 == "shows" && ($3 == "dark" || $3 == "page") { print $2; exit }' <<<"$out")
  page=$(awk '$1 == "shows" && $3 == "page" { print $2; exit }' <<<"$out")
  [[ -n ${KVX_STARTUP_VERBOSE:-} ]] && echo "run $run:" $out >&2
  darks+=("$dark") pages+=("$page")
  if ((run == RUNS - 1)); then
    sleep 5  # idle
    rss=0 pss=0
    for p in $(descendants "$pid"); do
      r=$(awk '/^Rss:/ {print $2}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)
      s=$(awk '/^Pss:/ {print $2}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)
      rss=$((rss + ${r:-0})) pss=$((pss + ${s:-0}))
    done
  fi
  kill "$pid"
  while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
done
echo "startup: first_dark_ms=$(printf '%s\n' "${darks[@]}" | median_range) (median of $RUNS)" \
  "page_paint_ms=$(printf '%s\n' "${pages[@]}" | median_range)" \
  "rss_mb=$((rss / 1024)) pss_mb=$((pss / 1024))"
