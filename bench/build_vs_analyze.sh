#!/usr/bin/env bash
# Site build against analysis on the same demo shoot, in one run: prints the median wall time of
# each over a few rounds and their ratio. A build repeats the analysis (twice: all photos and the
# selected ones), copies the panoramas and writes the viewer and tour data, so it should cost
# little more than an analysis plus the copies. A build into the analysis' own folder keeps the
# analysis' report images of unchanged photos, so it should cost far less than the analysis.
# The analysis is also set against its limit: one read, hash, decode and both encodes per photo
# of the analysis' images (bench_report_images limit, taken in turn with the analysis).
#
#   bench/build_vs_analyze.sh [build-folder] [rounds] [width] [points]
#   (defaults: build 3 2048 8; make_demo_shoot takes up to 500 points)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${1:-$root/build}"
rounds="${2:-3}"
width="${3:-2048}"
points="${4:-8}"
app="$build_dir/kalvo_tour_app"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$build_dir/make_demo_shoot" "$work/shoot" --width "$width" --count "$points" >/dev/null
bytes=$(du -sb "$work/shoot" | cut -f1)

seconds() {  # runs "$@" once, prints its wall time in seconds
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
copy_once() { rm -rf "$work/copy"; mkdir "$work/copy"; cp -p "$work"/shoot/*.JPG "$work/copy/"; }

analyze_times=() build_times=() after_times=() copy_times=() limit_times=()
for ((i = 0; i < rounds; i++)); do
  analyze_times+=("$(seconds "$app" analyze --images "$work/shoot" --output "$work/analyse-$i")")
  limit_times+=("$("$build_dir/bench/bench_report_images" limit "$work/shoot" \
                   "$work/analyse-$i/rundgang-vorschlaege" 1)")
  after_times+=("$(seconds "$app" build --images "$work/shoot" --output "$work/analyse-$i")")
  build_times+=("$(seconds "$app" build --images "$work/shoot" --output "$work/site-$i")")
  copy_times+=("$(seconds copy_once)")
done
a=$(printf '%s\n' "${analyze_times[@]}" | median)
b=$(printf '%s\n' "${build_times[@]}" | median)
c=$(printf '%s\n' "${copy_times[@]}" | median)
n=$(printf '%s\n' "${after_times[@]}" | median)
limit=$(printf '%s\n' "${limit_times[@]}" | median)
printf 'Demo-Aufnahme: %s Dateien, %.1f MB, Breite %s px, %s Durchläufe\n' \
  "$(find "$work/shoot" -type f | wc -l)" "$(echo "$bytes / 1000000" | bc -l)" "$width" "$rounds"
printf 'analyze:          %6.2f s (Median)\n' "$a"
printf 'build:            %6.2f s (Median)\n' "$b"
printf 'Panoramen kopieren: %4.2f s (Median)\n' "$c"
printf 'build / analyze:  %6.2f\n' "$(echo "$b / $a" | bc -l)"
printf 'build / (analyze + Kopie): %.2f\n' "$(echo "$b / ($a + $c)" | bc -l)"
printf 'build nach analyze: %6.2f s (Median)\n' "$n"
printf 'build nach analyze / analyze: %.2f\n' "$(echo "$n / $a" | bc -l)"
printf 'Grenze (Lesen + Hash + 1 Dekodierung + beide Kodierungen): %.2f s (Median)\n' "$limit"
printf 'analyze / Grenze: %.2f\n' "$(echo "$a / $limit" | bc -l)"
rm -rf "$root/Internal/output-backups/site-"* "$root/Internal/output-backups/analyse-"* 2>/dev/null || true
