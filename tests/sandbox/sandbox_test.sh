#!/usr/bin/env bash
# scripts/sandbox.sh end to end, with its own cupsd and keyring whatever the machine has:
# start, a fax printed on its queue comes out as a PDF file of its own, stop, and nothing of
# it left running; the same after Ctrl-C and SIGTERM in `run`, and after a failed start.
# Needs QUORVEL_FAKE_SERVICE (the built fake-quorvel-service).
set -uo pipefail
set -m # each background job in its own process group, with SIGINT as a terminal delivers it

here=$(cd "$(dirname "$0")" && pwd)
sandbox="$here/../../scripts/sandbox.sh"
work=$(mktemp -d /tmp/quorvel-sandbox-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
check() { # description command...
    local what=$1
    shift
    "$@" || fail "$what"
}

export QUORVEL_SANDBOX_CUPS=private QUORVEL_SANDBOX_KEYRING=private QUORVEL_SANDBOX_BROWSER=auto
export QUORVEL_SANDBOX_OUTPUT="$work/faxes" QUORVEL_SANDBOX_FAX_EVERY=1
unset DISPLAY WAYLAND_DISPLAY QUORVEL_SANDBOX_DIR
[[ -x ${QUORVEL_FAKE_SERVICE:-} ]] || { echo "QUORVEL_FAKE_SERVICE is not set" >&2; exit 1; }

# Processes that belong to sandbox `dir`: every one it starts carries it in its environment.
leftovers() { # dir
    local p
    for p in /proc/[0-9]*; do
        [[ ${p#/proc/} == "$$" || ${p#/proc/} == "$BASHPID" ]] && continue
        grep -qzxF "QUORVEL_SANDBOX_DIR=$1" "$p/environ" 2>/dev/null && echo "${p#/proc/}"
    done
}

expect_gone() { # dir
    local left
    check "the sandbox folder $1 is removed" test ! -e "$1"
    left=$(leftovers "$1")
    if [[ -n $left ]]; then
        fail "processes left behind: $(ps -o pid=,args= -p "${left//$'\n'/,}")"
        kill -9 $left 2>/dev/null
    fi
}

wait_for() { # seconds command...
    local limit=$(($1 * 10)) i
    shift
    for ((i = 0; i < limit; i++)); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

# ---------------------------------------------------------------- start, print, stop
env_text=$("$sandbox" start 2>"$work/start.log") || { cat "$work/start.log" >&2; exit 1; }
dir=$(sed -n 's/^export QUORVEL_SANDBOX_DIR=//p' <<<"$env_text")
[[ -d $dir ]] || { echo "no sandbox folder in: $env_text" >&2; exit 1; }

(
    eval "$env_text"
    check "no display: the scripted browser" test "$BROWSER" == "$dir/browser" -a -x "$BROWSER"
    check "no display: offscreen" test "$QT_QPA_PLATFORM" == offscreen
    check "the app's data is kept in the sandbox" test "$XDG_DATA_HOME" == "$dir/data"
    check "the private scheduler" test "$CUPS_SERVER" == "$dir/cups/cups.sock"
    check "the output folder is named" test "$QUORVEL_SANDBOX_OUTPUT" == "$work/faxes"
    check "the queue is the default" grep -q "Quorvel_Sandbox_PDF" <(lpstat -d)
    dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
        org.freedesktop.DBus.Peer.Ping >/dev/null || fail "no keyring answers"
    [[ $QUORVEL_SERVICE_URL == http://127.0.0.1:* ]] || fail "service URL: $QUORVEL_SERVICE_URL"

    # Two of the demo's faxes, printed as the application prints: PDF to the queue.
    token=$(curl -s --noproxy '*' -X POST -H 'Content-Type: application/json' -d '{"sub":"t"}' \
        "$QUORVEL_SERVICE_URL/_control/tokens" | sed -n 's/.*"access_token":"\([^"]*\)".*/\1/p')
    for id in demo-earlier-1 demo-earlier-2; do
        link=$(curl -s --noproxy '*' -H "Authorization: Bearer $token" \
            "$QUORVEL_SERVICE_URL/v1/inbox/$id" | sed -n 's/.*"downloadUrl":"\([^"]*\)".*/\1/p')
        curl -s --noproxy '*' -o "$work/$id.pdf" "$link" || fail "download of $id"
        lp -d Quorvel_Sandbox_PDF -t "Quorvel received fax" "$work/$id.pdf" >/dev/null ||
            fail "lp $id"
    done
)

count_outputs() { (($(find "$work/faxes" -name '*.pdf' | wc -l) >= 2)); }
if wait_for 60 count_outputs; then
    mapfile -t outputs < <(find "$work/faxes" -name '*.pdf' | sort)
    check "two jobs, two files" test "${#outputs[@]}" -eq 2
    pages=""
    for f in "${outputs[@]}"; do
        pages+="$(pdfinfo "$f" | sed -n 's/^Pages: *//p') "
        check "$f holds the fax's header line" grep -q "Page 1 of" <(pdftotext "$f" -)
    done
    # demo-earlier-1 has three pages, demo-earlier-2 two: each job kept its own document.
    check "pages of the two files: $pages" test "$pages" == "3 2 " -o "$pages" == "2 3 "
    check "no partial files" test -z "$(find "$work/faxes" -name '.*')"
else
    fail "no PDF files in $work/faxes: $(ls -la "$work/faxes" 2>&1)"
    cat "$dir/cups/log/error_log" >&2
fi

"$sandbox" stop "$dir" || fail "stop"
expect_gone "$dir"
check "the printed faxes stay after stop" test -n "$(find "$work/faxes" -name '*.pdf')"

# ---------------------------------------------------------------- run, interrupted
for signal in INT TERM; do
    "$sandbox" run -- sleep 300 2>"$work/run.log" &
    runner=$!
    if ! wait_for 30 grep -q "ready in" "$work/run.log"; then
        fail "run did not start: $(cat "$work/run.log")"
        kill -9 -- "-$runner"
        continue
    fi
    dir=$(sed -n 's/^sandbox: ready in //p' "$work/run.log")
    wait_for 5 test -n "$(pgrep -g "$runner" -x sleep)" || fail "the command did not start"
    kill "-$signal" -- "-$runner" # the whole process group, as a terminal's Ctrl-C does
    wait "$runner"
    status=$?
    expected=$([[ $signal == INT ]] && echo 130 || echo 143)
    check "run ends with $expected after SIG$signal, not $status" test "$status" -eq "$expected"
    expect_gone "$dir"
done

# ---------------------------------------------------------------- a failed start
before=$(ls -d /tmp/quorvel-sandbox.* 2>/dev/null)
if QUORVEL_FAKE_SERVICE=/nonexistent/fake "$sandbox" start >/dev/null 2>"$work/failed.log"; then
    fail "start succeeded without a fake service"
fi
check "a failed start removes its folder" test "$(ls -d /tmp/quorvel-sandbox.* 2>/dev/null)" == "$before"
check "a failed start says why" grep -q "did not start" "$work/failed.log"

if ((failures > 0)); then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "sandbox script: all checks passed"
