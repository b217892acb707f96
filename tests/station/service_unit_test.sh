#!/usr/bin/env bash
# The systemd user unit passes `systemd-analyze verify --user` without a word, on a machine
# where systemd is not running (a user runtime folder of its own is all it needs), and runs
# the service mode of a program that exists. A broken copy of it is refused, so a silent pass
# means the unit was read.
#   service_unit_test.sh <quorvel-connect.service>
set -uo pipefail
unit=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# Each run in a runtime folder of its own: a unit of the same name read by an earlier run
# would be found there again.
verify() { # unit file
    local runtime
    runtime=$(mktemp -d "$work/runtime.XXXXXX")
    XDG_RUNTIME_DIR="$runtime" systemd-analyze verify --user "$1" >"$work/verify.out" 2>&1
}

[[ -f $unit ]] || { echo "no unit at $unit" >&2; exit 1; }
verify "$unit" || fail "systemd-analyze verify refused the unit: $(cat "$work/verify.out")"
[[ ! -s $work/verify.out ]] || fail "systemd-analyze verify warned: $(cat "$work/verify.out")"

exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
program=${exec_start%% *}
[[ $program == /* && -x $program ]] || fail "ExecStart does not name the program: $exec_start"
[[ $exec_start == *" --headless" ]] || fail "ExecStart does not start the service mode: $exec_start"
grep -qxF "Restart=on-failure" "$unit" || fail "the unit is not restarted on failure"
grep -qxF "WantedBy=default.target" "$unit" || fail "the unit cannot be enabled for the user"

mkdir "$work/broken"
sed 's/^Restart=on-failure$/Restart=sometimes/' "$unit" >"$work/broken/quorvel-connect.service"
verify "$work/broken/quorvel-connect.service"
grep -qi "restart" "$work/verify.out" ||
    fail "a broken unit passes verify, so the check checks nothing: $(cat "$work/verify.out")"

if ((failures > 0)); then
    exit 1
fi
echo "The systemd user unit is valid."
