#!/usr/bin/env bash
# Start-up of the launcher window: time from exec to the page's first paint, and the memory of
# the process tree (the program and its WebKit processes) once idle. Prints
#   startup: first_paint_ms=N (min of R runs) rss_mb=X pss_mb=Y
# Needs the GUI build: build/release (made here when missing). Runs on a private Xvfb display.
set -euo pipefail
ROOT=${KVX_ROOT:-$(cd "$(dirname "$0")/.." && pwd)}
BUILD=$ROOT/build/release
RUNS=${KVX_STARTUP_RUNS:-5}
if [[ ! -f $BUILD/build.ninja ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD" --target dravencol-tesmavorin-launcher >/dev/null 2>&1
PROGRAM=$BUILD/launcher/program/dravencol-tesmavorin-launcher

home=$(mktemp -d)
exec 3< <(Xvfb -displayfd 1 -screen 0 1600x1000x24 -nolisten tcp 2>/dev/null)
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -rf "$home"' EXIT
read -r -t 10 display <&3
export DISPLAY=:$display GSETTINGS_BACKEND=memory XDG_CONFIG_HOME=$home/config \
  XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache
export WEBKIT_DISABLE_COMPOSITING_MODE=${WEBKIT_DISABLE_COMPOSITING_MODE:-1}

# The window's area on the screen (1060x660, centred) is black until the window maps and white
# while the view is still empty; the page paints it dark with light text.
painted() {
  local mean
  mean=$(import -window root -crop 1060x660+270+170 -format '%[fx:mean]' info: 2>/dev/null) || return 1
  awk -v m="$mean" 'BEGIN { exit !(m > 0.01 && m < 0.5) }'
}

descendants() {
  local pid=$1
  echo "$pid"
  for child in $(ps -o pid= --ppid "$pid"); do descendants "$child"; done
}

best=""
for ((run = 0; run < RUNS; run++)); do
  start=$(date +%s%N)
  "$PROGRAM" >/dev/null 2>&1 &
  pid=$!
  until painted; do sleep 0.02; done
  ms=$((($(date +%s%N) - start) / 1000000))
  [[ -n ${KVX_STARTUP_VERBOSE:-} ]] && echo "run $run: ${ms} ms" >&2
  [[ -z $best || $ms -lt $best ]] && best=$ms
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
  wait "$pid" 2>/dev/null || true
done
echo "startup: first_paint_ms=$best (min of $RUNS runs) rss_mb=$((rss / 1024)) pss_mb=$((pss / 1024))"
