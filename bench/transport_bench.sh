#!/bin/sh
# The libcurl transport against the hand-written one, alternated in fresh processes.
# usage: bench/transport_bench.sh [build/release] [rounds]
set -eu
build=${1:-build/release}
rounds=${2:-5}
bench=$build/bench/transport_bench
i=0
while [ "$i" -lt "$rounds" ]; do
    i=$((i + 1))
    for side in old new; do
        echo "round $i, $side:"
        "$bench" download "$side" | sed 's/^/  /'
        "$bench" poll "$side" 2000 | sed 's/^/  /'
    done
done
