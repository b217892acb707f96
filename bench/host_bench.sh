#!/usr/bin/env bash
# The running application against a bare Qt window, side by side in one run, in the sandbox
# (the fake service, a private printer and keyring; see scripts/sandbox.sh), on an X display
# (Xvfb when there is none):
#  - start to ready: from starting the process to its window being up; for quorvel-connect,
#    signed in and with the library started (its "Ready" line). Medians of the rounds.
#  - resident memory after 200 idle polls (bench/host_bench.cpp, the host assembled as the
#    program does, its poll timer sped up), and the bare window's.
# usage: bench/host_bench.sh [build dir, default build/release] [rounds, default 7]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ ${1:-} == --inside ]]; then
    build=$2
    rounds=$3
else
    build=$(realpath "${1:-$root/build/release}")
    rounds=${2:-7}
fi
app=$build/linux/runner/quorvel-connect
bench=$build/bench/host_bench
for program in "$app" "$bench" "$build/tests/fake_service/fake-quorvel-service"; do
    [[ -x $program ]] || {
        echo "build it first: cmake --build --preset release --target quorvel-connect host_bench fake-quorvel-service" >&2
        exit 2
    }
done

if [[ ${1:-} != --inside ]]; then
    export QUORVEL_FAKE_SERVICE=$build/tests/fake_service/fake-quorvel-service
    # Idle: no sample fax after the first.
    export QUORVEL_SANDBOX_FAX_EVERY=86400 QUORVEL_SANDBOX_CUPS=private
    export QUORVEL_SANDBOX_OUTPUT=${TMPDIR:-/tmp}/quorvel-host-bench-faxes
    export QUORVEL_SANDBOX_BROWSER=script
    # A real X display where there is none, so that the window is drawn as on a desktop.
    display=()
    [[ -z ${DISPLAY:-}${WAYLAND_DISPLAY:-} ]] && command -v xvfb-run >/dev/null &&
        display=(xvfb-run -a -s "-screen 0 1280x1024x24")
    exec "${display[@]}" "$root/scripts/sandbox.sh" run -- "$0" --inside "$build" "$rounds"
fi
printer=$QUORVEL_SANDBOX_PRINTER

# Milliseconds from starting the command to its first output line matching the pattern; the
# command is then stopped.
until_line() { # pattern command...
    local pattern=$1 line t0 t1
    shift
    t0=$EPOCHREALTIME
    coproc RUN { exec "$@" 2>/dev/null; }
    local pid=$RUN_PID
    while IFS= read -r line <&"${RUN[0]}"; do
        [[ $line == $pattern ]] && break
    done
    t1=$EPOCHREALTIME
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    echo $(((${t1/./} - ${t0/./}) / 1000))
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Signed in once, with the printer chosen, as on every later start of a user's day.
until_line "*Printer: *" "$app" --log --printer "$printer" >/dev/null
until_line "*Signed in*" "$app" --log >/dev/null

: >"$QUORVEL_SANDBOX_DIR/app.ms"
: >"$QUORVEL_SANDBOX_DIR/bare.ms"
for _ in $(seq "$rounds"); do
    until_line "*  Ready" "$app" --log >>"$QUORVEL_SANDBOX_DIR/app.ms"
    until_line "ready *" "$bench" --bare >>"$QUORVEL_SANDBOX_DIR/bare.ms"
done
echo "start to ready, median of $rounds: quorvel-connect $(median <"$QUORVEL_SANDBOX_DIR/app.ms") ms," \
    "bare Qt window $(median <"$QUORVEL_SANDBOX_DIR/bare.ms") ms"
echo "  quorvel-connect: $(tr '\n' ' ' <"$QUORVEL_SANDBOX_DIR/app.ms")"
echo "  bare window:     $(tr '\n' ' ' <"$QUORVEL_SANDBOX_DIR/bare.ms")"

"$bench" --idle-polls 200 --printer "$printer" 2>/dev/null | sed 's/^/host: /'
"$bench" --bare 2>/dev/null | sed 's/^/bare window: /'
