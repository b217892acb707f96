#!/bin/sh
# Stamps a 10-page Letter fax (G4 at 204 x 196 dpi, as fax services send) against pdftoppm at
# the same resolution and JPEG quality, both as whole processes started cold and alternated in
# one run, on all cores and on one (taskset -c 0); then the peak memory of stamping 100 pages of
# a G4 fax and of dense grey content.
# usage: bench/stamp_vs_pdftoppm.sh [build dir, default build/release] [rounds, default 7]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
rounds=${2:-7}
bench=$build/bench/stamp_bench
[ -x "$bench" ] || { echo "build it first: cmake --preset release && cmake --build --preset release --target stamp_bench" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$root/tests/fixtures/make_fax_fixtures.sh" "$work/fixtures"
fax=$work/fixtures/letter_10.pdf

# Prints "wall user+system" seconds of one run of the command (its helper processes included).
timed() {
    /usr/bin/time -f "%e %U %S" -o "$work/time" "$@" >/dev/null 2>&1
    awk '{ print $1, $2 + $3 }' "$work/time"
}

compare() { # label, prefix command (empty or taskset -c 0)
    label=$1; shift
    : >"$work/stamp.ms"; : >"$work/pdftoppm.ms"
    for _ in $(seq "$rounds"); do
        timed "$@" "$bench" --stamp="$fax" >>"$work/stamp.ms"
        rm -rf "$work/ppm"; mkdir "$work/ppm"
        timed "$@" pdftoppm -r 200 -gray -jpeg -jpegopt quality=85 "$fax" "$work/ppm/p" >>"$work/pdftoppm.ms"
    done
    python3 - "$label" "$work/stamp.ms" "$work/pdftoppm.ms" <<'PY'
import statistics, sys
label = sys.argv[1]
runs = [[list(map(float, line.split())) for line in open(f)] for f in sys.argv[2:]]
(sw, sc), (pw, pc) = ([statistics.median(r[i] for r in rs) for i in (0, 1)] for rs in runs)
print(f"{label}: wall stamp {sw * 1000:.0f} ms / pdftoppm {pw * 1000:.0f} ms = {sw / pw:.2f}; "
      f"processor time {sc * 1000:.0f} ms / {pc * 1000:.0f} ms = {sc / pc:.2f} "
      f"(medians of {len(runs[0])} alternated cold runs)")
PY
}

compare "all cores ($(nproc))"
compare "one core (taskset -c 0)" taskset -c 0
for f in pages_100 dense_grey_100; do
    "$bench" --peak-memory="$work/fixtures/$f.pdf"
done
