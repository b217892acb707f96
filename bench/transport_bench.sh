#!/bin/sh
# The HTTP transport's memory for a 64 MiB download and processor time for a small request,
# each round in fresh processes.
# usage: bench/transport_bench.sh [build/release] [rounds]
set -eu
build=${1:-build/release}
rounds=${2:-5}
bench=$build/bench/transport_bench
i=0
while [ "$i" -lt "$rounds" ]; do
    i=$((i + 1))
    echo "round $i:"
    "$bench" download | sed 's/^/  /'
    "$bench" poll 2000 | sed 's/^/  /'
done
