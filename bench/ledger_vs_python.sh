#!/bin/sh
# Times the print ledger's save and load against python3's json.dumps/json.loads of the same
# file in one run, and shows how select/due grow from 10,000 to 100,000 entries.
#   bench/ledger_vs_python.sh [build-dir]     (default: build/release, the release preset)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
if [ ! -f "$build/build.ninja" ]; then
    cmake --preset release -B "$build" >/dev/null
fi
cmake --build "$build" --target ledger_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

QUORVEL_BENCH_LEDGER="$work/print-cache-prod.json" "$build/bench/ledger_bench" \
    --benchmark_format=console --benchmark_out="$work/ours.json" --benchmark_out_format=json

python3 - "$work/ours.json" "$work/print-cache-prod.json" <<'PY'
import json, statistics, sys, time

runs = json.load(open(sys.argv[1]))["benchmarks"]
def ours(prefix, field):
    # The run whose name starts with prefix ("BM_Load/100000"), in milliseconds.
    for b in runs:
        if b["name"] == prefix or b["name"].startswith(prefix + "/"):
            scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
            return b[field] * scale
    raise SystemExit(f"no benchmark {prefix}")

text = open(sys.argv[2], encoding="utf-8").read()
obj = json.loads(text)
def timed(fn, clock, runs=9):
    fn()
    samples = []
    for _ in range(runs):
        start = clock()
        fn()
        samples.append((clock() - start) * 1e3)
    return statistics.median(samples)
load = lambda: json.loads(text)
dump = lambda: json.dumps(obj, separators=(",", ":"), ensure_ascii=False)
py = {
    ("load", "cpu"): timed(load, time.process_time),
    ("save", "cpu"): timed(dump, time.process_time),
    ("load", "real"): timed(load, time.perf_counter),
    ("save", "real"): timed(dump, time.perf_counter),
}
entries = sum(len(s["entries"]) for s in obj["owners"].values())
print()
print(f"file: {len(text.encode()) / 1e6:.1f} MB, {entries} entries, {len(obj['owners'])} owners")
print("ours = LedgerStore load (read + parse + fromJson) and save (serialise + write + fsync +")
print("rename); python3 = json.loads of the text / json.dumps of the parsed object, no file I/O.")
for op, fn in (("load", "json.loads"), ("save", "json.dumps")):
    for clock, field in (("cpu", "cpu_time"), ("real", "real_time")):
        o, p = ours(f"BM_{op.capitalize()}/100000", field), py[(op, clock)]
        print(f"{op} {clock:4}  ours {o:7.1f} ms  python3 {fn} {p:7.1f} ms  ratio {o / p:.2f} (target <= 0.50)")
for op in ("Select", "Due", "SelectCold", "DueCold"):
    small, large = ours(f"BM_{op}/10000", "real_time"), ours(f"BM_{op}/100000", "real_time")
    print(f"{op:10} 10,000: {small * 1e3:8.1f} us  100,000: {large * 1e3:8.1f} us  growth {large / small:5.2f}x (target <= 12x)")
PY
