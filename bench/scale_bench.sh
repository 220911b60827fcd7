#!/usr/bin/env bash
# How the commands grow with the shoot, in one run. Generates (once, then reused) shoots of
# small photos of 1024 × 512 and one of large photos of 5376 × 2688, all with full EXIF,
# bursts, revisited spots and sessions over days (tools/make_scale_shoot), and runs on each
# `scan`, `analyze`, `build` after `analyze` into the same folder, and `verify`. Prints wall
# time and peak memory per command (/usr/bin/time) and the ratios
#
#   analyze / limit        limit: one read, hash, decode and both report images per photo,
#                          all workers, best of three (bench_report_images limit); goal <= 1.05
#   build / analyze        build after analyze; goal <= 0.35 at the largest small shoot
#   t(large) / t(small)    per command, for the two small-photo shoots; goal <= 10.5 for a
#                          tenfold shoot
#
#   bench/scale_bench.sh [small] [large] [big]      defaults: 1000 10000 200
#   bench/scale_bench.sh 100 1000 10                a quick check (a minute or two)
#
#   KALVO_BUILD_DIR   build folder (default ./build)
#   KALVO_BENCH_DATA  where the generated shoots are kept (default /tmp/kalvo-scale-bench)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${KALVO_BUILD_DIR:-$root/build}"
small="${1:-1000}"
large="${2:-10000}"
big="${3:-200}"
data="${KALVO_BENCH_DATA:-${TMPDIR:-/tmp}/kalvo-scale-bench}"
app="$build_dir/kalvo_tour_app"
for n in "$small" "$large" "$big"; do
  case "$n" in '' | *[!0-9]*) echo "Aufruf: $0 [klein] [groß] [5376er]" >&2; exit 2 ;; esac
done
if [ ! -x /usr/bin/time ]; then
  echo "Fehler: /usr/bin/time fehlt (Debian-Paket time)." >&2
  exit 1
fi
cmake --build "$build_dir" --target kalvo_tour_app make_scale_shoot bench_report_images >/dev/null

work="$(mktemp -d "${TMPDIR:-/tmp}/kalvo-scale-run.XXXXXX")"
cleanup() {
  rm -rf "$work"
  # The builds over the analyses made backups of these folders beside the checkout.
  rm -rf "$root"/Internal/output-backups/scale-bench-"$$"-* 2>/dev/null || true
}
trap cleanup EXIT

shoot() {  # shoot COUNT WIDTH: prints the folder of a generated shoot, making it when missing
  local folder="$data/shoot-$1-$2"
  if [ ! -f "$folder/.complete" ]; then
    rm -rf "$folder"
    echo "Erzeuge $1 Aufnahmen mit $2 px Breite in $folder …" >&2
    "$build_dir/make_scale_shoot" "$folder" --count "$1" --width "$2" >/dev/null
    touch "$folder/.complete"
  fi
  echo "$folder"
}

declare -A seconds memory
measure() {  # measure KEY command…: records wall seconds and peak memory in MB
  local key="$1"
  shift
  if ! /usr/bin/time -f '%e %M' -o "$work/time" "$@" >"$work/out" 2>&1; then
    echo "Fehler bei $key:" >&2
    tail -20 "$work/out" >&2
    exit 1
  fi
  read -r s kb <"$work/time"
  seconds[$key]=$s
  memory[$key]=$(echo "$kb / 1024" | bc)
}

run_shoot() {  # run_shoot NAME COUNT WIDTH
  local name="$1" folder out
  folder="$(shoot "$2" "$3")"
  out="$work/scale-bench-$$-$name"
  echo "Messe $name ($2 Fotos, $3 px) …" >&2
  measure "$name scan" "$app" scan --images "$folder"
  measure "$name analyze" "$app" analyze --images "$folder" --output "$out"
  measure "$name build" "$app" build --images "$folder" --output "$out"
  measure "$name verify" "$app" verify --site "$out"
  # The floor is measured apart; should it fail, its ratio is left out, not the other figures.
  if ! seconds[$name limit]="$("$build_dir/bench/bench_report_images" limit "$folder" 2>"$work/err")"; then
    echo "Grenze für $name nicht gemessen: $(tail -3 "$work/err")" >&2
    seconds[$name limit]=0
  fi
  rm -rf "$out" "$root"/Internal/output-backups/scale-bench-"$$"-"$name"
}

run_shoot klein "$small" 1024
run_shoot gross "$large" 1024
run_shoot gross5376 "$big" 5376

ratio() {  # a / b with two decimals; "-" when b rounds to zero
  if [ "$(echo "$2 > 0" | bc)" = 1 ]; then printf '%.2f' "$(echo "scale=4; $1 / $2" | bc)"
  else echo "-"; fi
}
echo
printf 'Prozessoren: %s   Programm: %s\n' "$(nproc)" "$app"
printf '%-28s %10s %10s %10s %10s\n' "Aufnahme / Befehl" scan analyze build verify
for name in klein gross gross5376; do
  case $name in
    klein) label="$small × 1024 px" ;;
    gross) label="$large × 1024 px" ;;
    *) label="$big × 5376 px" ;;
  esac
  printf '%-28s' "$label (s)"
  for c in scan analyze build verify; do printf ' %10s' "${seconds[$name $c]}"; done
  printf '\n%-28s' "$label (MB Spitze)"
  for c in scan analyze build verify; do printf ' %10s' "${memory[$name $c]}"; done
  printf '\n'
done
echo
for name in klein gross gross5376; do
  printf 'analyze / Grenze (%s):%*s %s   (Grenze %s s; Ziel <= 1.05)\n' "$name" $((10 - ${#name})) "" \
    "$(ratio "${seconds[$name analyze]}" "${seconds[$name limit]}")" "${seconds[$name limit]}"
done
for name in klein gross gross5376; do
  printf 'build / analyze (%s):%*s %s   (Ziel <= 0.35 bei %s Fotos)\n' "$name" $((11 - ${#name})) "" \
    "$(ratio "${seconds[$name build]}" "${seconds[$name analyze]}")" "$large"
done
for c in scan analyze build verify; do
  printf 't(%s)/t(%s) %-8s %s   (Ziel <= %s)\n' "$large" "$small" "$c:" \
    "$(ratio "${seconds[gross $c]}" "${seconds[klein $c]}")" \
    "$(echo "scale=1; 10.5 * $large / $small / 10" | bc)"
done
