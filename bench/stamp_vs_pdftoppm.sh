#!/bin/sh
# Stamps G4 faxes of 10 and 100 Letter pages (204 x 196 dpi, as fax services send) against
# pdftoppm at 200 dpi and JPEG quality 85, both as whole processes started cold and alternated
# in one run; the stamped job's size against the fax's; rendered and mixed faxes against a
# baseline build of the stamper (when given); then the peak memory of the program and its
# helper together for G4 faxes and for hostile and large pages, on 1, 2 and 8 render threads.
# usage: bench/stamp_vs_pdftoppm.sh [build dir, default build/release] [rounds, default 7]
#                                   [baseline build dir]
# The machine is shared: run it as `chrt -f 10 bench/stamp_vs_pdftoppm.sh`.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
rounds=${2:-7}
baseline=${3:-}
bench=$build/bench/stamp_bench
[ -x "$bench" ] || { echo "build it first: cmake --preset release && cmake --build --preset release --target stamp_bench" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fixtures=$work/fixtures
# With the pages only the render path takes: A1 fax pages and A3 pages of grey noise, each
# with a rule drawn over the image, and a JBIG2 image whose page asks for 392 MB.
QUORVEL_BENCH_FIXTURES=1 "$root/tests/fixtures/make_fax_fixtures.sh" "$fixtures"

# Prints "wall user+system" seconds of one run of the command (its helper processes included),
# to the microsecond: /usr/bin/time counts in hundredths, too coarse for a 100 ms stamp.
timed() {
    python3 -c '
import os, subprocess, sys, time
start = time.perf_counter()
child = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
_, _, usage = os.wait4(child.pid, 0)
print(f"{time.perf_counter() - start:.6f} {usage.ru_utime + usage.ru_stime:.6f}")' "$@"
}

report() { # label, first side's name, second side's name
    python3 - "$@" "$work/a.ms" "$work/b.ms" <<'PY'
import statistics, sys
label, a, b = sys.argv[1:4]
runs = [[list(map(float, line.split())) for line in open(f)] for f in sys.argv[4:]]
(aw, ac), (bw, bc) = ([statistics.median(r[i] for r in rs) for i in (0, 1)] for rs in runs)
print(f"{label}: wall {a} {aw * 1000:.0f} ms / {b} {bw * 1000:.0f} ms = {aw / bw:.3f}; "
      f"processor time {ac * 1000:.0f} ms / {bc * 1000:.0f} ms = {ac / bc:.3f} "
      f"(medians of {len(runs[0])} alternated cold runs)")
PY
}

against_pdftoppm() { # fax
    fax=$fixtures/$1.pdf
    : >"$work/a.ms"; : >"$work/b.ms"
    for _ in $(seq "$rounds"); do
        timed "$bench" --stamp="$fax" >>"$work/a.ms"
        rm -rf "$work/ppm"; mkdir "$work/ppm"
        timed pdftoppm -r 200 -gray -jpeg -jpegopt quality=85 "$fax" "$work/ppm/p" >>"$work/b.ms"
    done
    report "$1, two cores" stamp pdftoppm
    stamped=$("$bench" --stamp="$fax")
    echo "$1: stamped job $stamped bytes, fax $(stat -c %s "$fax") bytes," \
        "$(python3 -c "print(round($stamped / $(stat -c %s "$fax"), 3))")x"
}

against_baseline() { # fax
    fax=$fixtures/$1.pdf
    : >"$work/a.ms"; : >"$work/b.ms"
    for _ in $(seq "$rounds"); do
        timed "$bench" --stamp="$fax" >>"$work/a.ms"
        timed "$baseline/bench/stamp_bench" --stamp="$fax" >>"$work/b.ms"
    done
    report "$1, two cores" now baseline
}

against_pdftoppm letter_10
against_pdftoppm pages_100
if [ -n "$baseline" ]; then
    for f in letter_10 mixed_sizes mixed noise_a3_10 a1_fax_3; do against_baseline "$f"; done
fi
for f in pages_100 dense_grey_100 a1_fax_3 noise_a3_10 jbig2_bomb_400 memory_hungry; do
    for threads in 1 2 8; do
        printf 'threads %s: ' "$threads"
        QUORVEL_STAMPER_THREADS=$threads "$bench" --peak-memory="$fixtures/$f.pdf" | tr '\n' ' '
        echo
    done
done
