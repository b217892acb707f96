#!/bin/sh
# The printing engine end to end (bench/controller_bench.cpp) with a one-page G4 Letter fax as
# fax services send it: a burst of 50 faxes, then idle polls. Runs it three times.
# usage: bench/controller_bench.sh [build dir, default build/release] [runs, default 3]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
runs=${2:-3}
bench=$build/bench/controller_bench
[ -x "$bench" ] || { echo "build it first: cmake --preset release && cmake --build --preset release --target controller_bench" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$root/tests/fixtures/make_fax_fixtures.sh" "$work/fixtures"
for _ in $(seq "$runs"); do
    "$bench" --fax "$work/fixtures/g4_page.pdf"
done
