#!/bin/sh
# Scan benchmark, run by hand: generates full-size photo-like JPEGs once, then prints the
# scanner's speed with all workers and with one, a plain full-size decode and the decode limit
# (djpeg -scale 1/8 -grayscale), their ratios, and the scan's peak memory.
#
#   bench/scan_bench.sh [build folder (default build)] [photos (default 12)]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$here/build"}
count=${2:-12}
case "$build" in /*) ;; *) build="$here/$build" ;; esac
data=${KALVO_BENCH_DATA:-"${TMPDIR:-/tmp}/kalvo-scan-bench-$count"}

ninja -C "$build" -j2 bench_scan >/dev/null
if [ ! -f "$data/.complete" ]; then
  rm -rf "$data"
  "$build/bench/bench_scan" generate "$data" "$count"
  touch "$data/.complete"
fi
"$build/bench/bench_scan" measure "$data"
"$build/bench/bench_scan" peak "$data" 0
"$build/bench/bench_scan" peak "$data" 1
