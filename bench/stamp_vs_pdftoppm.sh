#!/bin/sh
# Stamps a 10-page Letter fax (G4 at 204 x 196 dpi, as fax services send) side by side with
# pdftoppm at the same resolution and JPEG quality, prints the time ratio, then the peak
# resident memory of a process that stamps a 100-page fax.
# usage: bench/stamp_vs_pdftoppm.sh [build dir, default build/release]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
bench=$build/bench/stamp_bench
[ -x "$bench" ] || { echo "build it first: cmake --preset release && cmake --build --preset release --target stamp_bench" >&2; exit 2; }
fixtures=$(mktemp -d)
trap 'rm -rf "$fixtures"' EXIT
"$root/tests/fixtures/make_fax_fixtures.sh" "$fixtures"

"$bench" --fax="$fixtures/letter_10.pdf" --benchmark_report_aggregates_only=true \
    --benchmark_enable_random_interleaving=true
/usr/bin/time -v "$bench" --peak-memory="$fixtures/pages_100.pdf" 2>"$fixtures/time.txt"
grep "Maximum resident set size" "$fixtures/time.txt" |
    awk '{ printf "/usr/bin/time: maximum resident set size %.1f MB\n", $NF / 1024 }'
