#!/usr/bin/env bash
# The real quorvel-connect end to end, on services of its own: an Xvfb display, a session bus
# with an unlocked gnome-keyring, an empty system bus, a cupsd whose queue writes each job as
# a PDF file of its own, the fake service on loopback and the scripted browser.
#  1. First launch signs in through the browser and takes the printer from --printer.
#  2. A fax that arrives comes out of the queue stamped with its sender and page numbers.
#  3. A fax killed (SIGKILL) between its claim and its print job is not printed after the
#     relaunch; a fax arriving after it prints once, and later polls print nothing again.
#  4. The tokens are in the keyring, and in no file of the profile nor in the program's output.
#  5. A second launch while one runs exits at once with 0, and the first keeps running.
# Polls are asked for the way a desktop does: the screen saver going off (unlock) makes the
# program poll at once instead of after its 30 s interval.
# Needs QUORVEL_CONNECT (the program, quorvel-stamper beside it) and QUORVEL_FAKE_SERVICE.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
scripts="$here/../../scripts"
# shellcheck source=../../scripts/private-services.sh
source "$scripts/private-services.sh"
# shellcheck source=../support/app_process.sh
source "$here/../support/app_process.sh"
_psvc_pids=() # only what this test starts
_psvc_pidfile=""

for program in "${QUORVEL_CONNECT:-}" "${QUORVEL_FAKE_SERVICE:-}"; do
    [[ -x $program ]] || { echo "set QUORVEL_CONNECT and QUORVEL_FAKE_SERVICE" >&2; exit 1; }
done
for tool in Xvfb dbus-daemon gnome-keyring-daemon secret-tool cupsd lpadmin pdftotext pdfinfo \
    gs curl xdg-open; do
    command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] ||
        { echo "$tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/quorvel-e2e.XXXXXX)
# Every process of this test carries it, so that none is left behind unnoticed.
export QUORVEL_E2E_DIR="$work"
failures=0
app_pid=""

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
say() { echo "$(date +%T) $*"; }

leftovers() {
    local p
    for p in /proc/[0-9]*; do
        [[ ${p#/proc/} == "$$" || ${p#/proc/} == "$BASHPID" ]] && continue
        grep -qzxF "QUORVEL_E2E_DIR=$work" "$p/environ" 2>/dev/null && echo "${p#/proc/}"
    done
}

cleanup() {
    local left
    [[ -n $app_pid ]] && kill -KILL "$app_pid" 2>/dev/null
    [[ -n ${cupsd_pid:-} ]] && kill -CONT "$cupsd_pid" 2>/dev/null
    psvc_stop
    left=$(leftovers)
    if [[ -n $left ]]; then
        echo "FAIL: processes left behind: $(ps -o pid=,args= -p "${left//$'\n'/,}")" >&2
        # shellcheck disable=SC2086 # one pid a word
        kill -KILL $left 2>/dev/null
        failures=$((failures + 1))
    fi
    if ((failures > 0)); then
        echo "--- kept for a look: $work" >&2
        for f in "$work"/run*.log "$work"/run*.err "$work/service.log" "$work/cups/log/error_log"; do
            [[ -s $f ]] && { echo "--- $f" >&2; tail -n 60 "$f" >&2; }
        done
        rm -rf "$work/cups" "$work/keyring-home" "$work/keyring-run"
        exit 1
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---------------------------------------------------------------- services
start_display() {
    local i
    Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$work/display" \
        >"$work/xvfb.log" 2>&1 &
    psvc_track "$!"
    for ((i = 0; i < 100; i++)); do
        [[ -s $work/display ]] && break
        sleep 0.1
    done
    [[ -s $work/display ]] || { cat "$work/xvfb.log" >&2; return 1; }
    DISPLAY=":$(head -n 1 "$work/display")"
    export DISPLAY
}

start_cups() {
    local dir="$work/cups"
    mkdir -p "$work/out"
    psvc_make_serverbin "$dir" && psvc_start_cupsd "$dir" "ServerBin $dir/serverbin" || return 1
    cupsd_pid=${_psvc_pids[-1]%%:*}
    /usr/sbin/lpadmin -p Quorvel_E2E -E -v "quorvel-sandbox:$work/out" \
        -P /usr/share/ppd/cupsfilters/Generic-PDF_Printer-PDF.ppd -D "End-to-end test" \
        2>"$dir/log/lpadmin" || { cat "$dir/log/lpadmin" >&2; return 1; }
}

start_services() {
    start_display || { echo "Xvfb did not start" >&2; return 1; }
    psvc_start_bus "$work" session || return 1
    export DBUS_SESSION_BUS_ADDRESS=$psvc_bus_address
    # Nothing answers on it: no logind, so no sleep or lock events but the screen saver's.
    psvc_start_bus "$work" system || return 1
    export DBUS_SYSTEM_BUS_ADDRESS=$psvc_bus_address
    psvc_start_keyring "$work" "e2e-keyring-password" || return 1
    start_cups || { echo "the print queue could not be set up" >&2; return 1; }
    start_service || { echo "the fake service did not start" >&2; return 1; }
}

start_services || exit 1

# A fresh profile; the browser at a path without spaces or colons (xdg-open splits on both).
export HOME="$work/home"
mkdir -p "$HOME"
mkdir -m 0700 "$work/runtime" "$HOME/.config" "$HOME/.local" "$HOME/.cache" \
    "$HOME/.local/share" "$HOME/.local/state"
export XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$HOME/.config"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
export XDG_STATE_HOME="$HOME/.local/state"
install -m 0755 "$scripts/sandbox/browser.sh" "$work/browser"
export BROWSER="$work/browser" QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY XDG_CURRENT_DESKTOP XDG_SESSION_ID XDG_SESSION_TYPE DESKTOP_SESSION
unset QUORVEL_SANDBOX_DIR
# Leak reports from Qt's process-lifetime caches would turn a clean exit into a failure.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}

# ---------------------------------------------------------------- helpers
requests() { curl --silent --noproxy '*' --max-time 10 "$QUORVEL_SERVICE_URL/_control/requests"; }

# How many requests the program made to `path` so far.
request_count() { # path
    requests | /usr/bin/python3 -c '
import json, sys
print(sum(1 for r in json.load(sys.stdin)["requests"] if r["path"] == sys.argv[1]))' "$1"
}

ledger_file() { find "$XDG_DATA_HOME" -name 'print-cache-*.json' 2>/dev/null | head -n 1; }

# The ledger's state of fax `id` ("pending", "claimed", "printed", ...), empty when unknown.
ledger_state() { # id
    local file
    file=$(ledger_file)
    [[ -n $file ]] || return 0
    /usr/bin/python3 -c '
import json, sys
try:
    ledger = json.load(open(sys.argv[1]))
except ValueError:
    sys.exit(0)
for section in ledger.get("owners", {}).values():
    entry = section.get("entries", {}).get(sys.argv[2])
    if entry: print(entry["s"])' "$file" "$1"
}

ledger_has_state() { [[ $(ledger_state "$1") == "$2" ]]; }
ledger_polled() { [[ -n $(ledger_file) ]] && grep -q lastSuccessfulPollAt "$(ledger_file)"; }

# The text of every PDF the queue wrote, one file after another.
output_text() {
    local f
    for f in "$work"/out/*.pdf; do
        [[ -e $f ]] && pdftotext -enc UTF-8 "$f" - 2>/dev/null
    done
}
# How many printed files carry `text`.
files_with() { files_in_with "$work/out" "$1"; }
printed_once() { [[ $(files_with "$1") -ge 1 ]]; }
queue_idle() { [[ -z $(lpstat -o Quorvel_E2E 2>/dev/null) ]]; }

launch() { # log-name
    "$QUORVEL_CONNECT" --log --printer Quorvel_E2E >"$work/$1.log" 2>"$work/$1.err" &
    app_pid=$!
}

# ---------------------------------------------------------------- 1. first launch
started=$SECONDS
# In the inbox before the first listing: never printed.
add_fax e2e-old +16175550100 "$(date -u -d '-1 day' +%Y-%m-%dT%H:%M:%S.000Z)" >/dev/null ||
    { fail "could not add a fax to the fake service"; exit 1; }

launch run1
say "first launch (pid $app_pid) on $DISPLAY"
wait_for 120 log_has "$work/run1.log" "Signed in" ||
    { fail "not signed in through the browser"; exit 1; }
wait_for 60 log_has "$work/run1.log" "Printer: " || fail "no printer chosen from --printer"
wait_for 60 log_has "$work/run1.log" "Ready" || fail "the library never said Ready"
wait_for 60 ledger_polled || { fail "the inbox was never listed"; exit 1; }
wait_for 30 log_has "$work/run1.log" "1 fax already in the inbox will not print" ||
    fail "the fax already in the inbox was not set aside"
say "signed in, printer chosen, inbox listed"

# ---------------------------------------------------------------- 2. a fax, stamped
add_fax e2e-a +16175550101 "$(now_iso)" >/dev/null || fail "adding fax A"
footer_a="From +1 (617) 555-0101"
if wait_polling 120 printed_once "$footer_a"; then
    text=$(output_text)
    for page in 1 2; do
        grep -qF "Page $page of 2" <<<"$text" ||
            fail "no \"Page $page of 2\" in the stamped output: $text"
    done
    grep -qE "From \+1 \(617\) 555-0101 · Received [A-Z][a-z]{2} [0-9]{1,2}, [0-9]{4} [0-9]{1,2}:[0-9]{2} [AP]M · Page 1 of 2" \
        <<<"$text" || fail "the footer is not \"From … · Received … · Page 1 of 2\": $text"
    [[ $(pdfinfo "$(ls "$work"/out/*.pdf | head -n 1)" | sed -n 's/^Pages: *//p') == 2 ]] ||
        fail "the printed file does not have the fax's two pages"
else
    fail "fax A never came out of the queue"
fi
wait_for 30 log_has "$work/run1.log" "Printed 2 pages · From +1 (617) 555-0101" ||
    fail "no \"Printed 2 pages · From +1 (617) 555-0101\" in the log"
say "fax A printed and stamped"

# ---------------------------------------------------------------- 3. killed mid-print
# Fax B's download is slowed down: once it is asked for, the printer check of that poll is
# over, and the scheduler is frozen so that the print job cannot leave before the kill.
path_b=$(add_fax e2e-b +16175550102 "$(now_iso)") && [[ -n $path_b ]] ||
    { fail "adding fax B"; exit 1; }
control script "{\"path\": \"$path_b\", \"delayMs\": 6000}" >/dev/null || fail "slowing B down"
download_asked() { (($(request_count "$path_b") > 0)); }
if ! wait_polling 120 download_asked; then
    fail "fax B was never downloaded"
    exit 1
fi
kill -STOP "$cupsd_pid"
wait_for 60 ledger_has_state e2e-b claimed ||
    fail "fax B was never claimed (state: $(ledger_state e2e-b))"
expect_running
kill -KILL "$app_pid"
wait "$app_pid" 2>/dev/null
app_pid=""
say "killed the program with fax B claimed"
kill -CONT "$cupsd_pid"

launch run2
say "second run (pid $app_pid)"
wait_for 120 log_has "$work/run2.log" "Ready" || { fail "the relaunch never got ready"; exit 1; }
wait_for 60 log_has "$work/run2.log" "A print was interrupted last run; not repeated" ||
    fail "the interrupted print was not reported"
log_has "$work/run2.log" "Sign-in" && fail "the relaunch asked to sign in again"
# The first run's print comes back with the log, marked as from before this start.
grep -F "Printed 2 pages · From +1 (617) 555-0101" "$work/run2.log" | grep -qvF "Earlier: " &&
    fail "the relaunch reports fax A as printed anew"

add_fax e2e-c +16175550103 "$(now_iso)" >/dev/null || fail "adding fax C"
wait_polling 120 printed_once "From +1 (617) 555-0103" || fail "fax C never came out"
# A few more polls, each of which would print again whatever it took for unprinted.
polls=$(request_count /v1/inbox/unread)
more_polls() { (($(request_count /v1/inbox/unread) >= polls + 3)); }
wait_polling 120 more_polls || fail "the program stopped polling"
# One poll starts only once the one before has ended, print jobs included: what those polls
# sent is in the queue or already written out.
wait_for 60 queue_idle || fail "jobs stuck in the queue: $(lpstat -o)"

count_a=$(files_with "From +1 (617) 555-0101")
count_b=$(files_with "From +1 (617) 555-0102")
count_c=$(files_with "From +1 (617) 555-0103")
count_old=$(files_with "From +1 (617) 555-0100")
files=$(find "$work/out" -name '*.pdf' | wc -l)
say "printed: A $count_a, B $count_b, C $count_c, old $count_old, files $files"
[[ $count_a == 1 ]] || fail "fax A printed $count_a times"
((count_b <= 1)) || fail "the interrupted fax B printed $count_b times"
[[ $count_c == 1 ]] || fail "fax C printed $count_c times"
[[ $count_old == 0 ]] || fail "the fax already in the inbox printed"
((files == count_a + count_b + count_c)) || fail "$files files for $((count_a + count_b + count_c)) faxes"
for id in e2e-a e2e-c; do
    [[ $(ledger_state $id) == printed ]] || fail "$id is $(ledger_state $id) in the ledger"
done
[[ $(ledger_state e2e-b) == printedUncertain ]] ||
    fail "e2e-b is $(ledger_state e2e-b) in the ledger, not printedUncertain"

# ---------------------------------------------------------------- 4. tokens in the keyring only
access=$(secret-tool lookup user quorvel_desktop.sandbox.access_token 2>/dev/null)
refresh=$(secret-tool lookup user quorvel_desktop.sandbox.refresh_token 2>/dev/null)
if [[ -z $access || -z $refresh ]]; then
    fail "no tokens in the keyring: $(secret-tool search --all user quorvel_desktop.sandbox.access_token 2>&1 | head -n 5)"
else
    # The one the program works with: the bearer of its latest inbox request.
    bearer=$(requests | /usr/bin/python3 -c '
import json, sys
tokens = [r["headers"].get("Authorization", "") for r in json.load(sys.stdin)["requests"]
          if r["path"].startswith("/v1/inbox")]
print(tokens[-1][len("Bearer "):] if tokens else "")')
    [[ $bearer == "$access" ]] || fail "the keyring's access token is not the one in use"
    for token in "$access" "$refresh"; do
        found=$(grep -rlF -- "$token" "$HOME" "$work"/run*.log "$work"/run*.err 2>/dev/null)
        [[ -z $found ]] || fail "a token is written in: $found"
    done
fi

# ---------------------------------------------------------------- 5. one copy per user
if timeout 60 "$QUORVEL_CONNECT" --log >"$work/second.log" 2>&1; then
    grep -q "already running" "$work/second.log" ||
        fail "the second copy did not say why it left: $(cat "$work/second.log")"
else
    fail "the second copy did not exit at once with 0 ($?): $(cat "$work/second.log")"
fi
polls=$(request_count /v1/inbox/unread)
one_more_poll() { (($(request_count /v1/inbox/unread) > polls)); }
wait_polling 60 one_more_poll || fail "the first copy stopped polling when the second started"
expect_running

# ---------------------------------------------------------------- the end
kill -TERM "$app_pid"
wait "$app_pid"
status=$?
app_pid=""
[[ $status == 0 ]] || fail "the program ended with $status after SIGTERM"
log_has "$work/run2.log" "Stopped" || fail "no \"Stopped\" after SIGTERM"
sanitizer_reports=$(grep -lE "ERROR: (Address|Leak)Sanitizer|runtime error:" "$work"/*.err \
    "$work/second.log" 2>/dev/null)
[[ -z $sanitizer_reports ]] || fail "sanitizer reports in: $sanitizer_reports"
say "done in $((SECONDS - started)) s"

if ((failures > 0)); then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "quorvel-connect end to end: all checks passed"
