#!/usr/bin/env bash
# The print station: quorvel-connect as a service (--headless) and the admin's commands, on
# the private services of tests/env/services.sh (session bus with an unlocked gnome-keyring,
# system bus, cupsd), with no display at all, and the fake service on loopback.
#  1. With no copy running, status, printers, set-printer, pause, resume and route work on the
#     stored settings and CUPS, with their exit codes; sign-in and options need the running copy.
#  2. The service signs in (the scripted browser, as $BROWSER names it), prints a fax, answers
#     status, and pause, resume, set-printer and a routing rule change it; options lists a
#     queue's choices; a desktop copy and a second service started meanwhile do not run; sign-out deletes the tokens and sign-in signs in again by
#     the pasted address (one of another sign-in refused first); SIGTERM stops it with 0.
#  3. sign-out with no copy running deletes the tokens from the keyring; without $BROWSER the
#     service then writes the sign-in link instead of opening anything, and sign-in by the
#     pasted address signs it in.
# Needs QUORVEL_CONNECT and QUORVEL_FAKE_SERVICE, and services.sh's CUPS_SERVER and
# DBUS_SESSION_BUS_ADDRESS.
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
[[ -n ${CUPS_SERVER:-} && -n ${DBUS_SESSION_BUS_ADDRESS:-} ]] ||
    { echo "run under tests/env/services.sh (services_start)" >&2; exit 1; }

work=$(mktemp -d /tmp/quorvel-station.XXXXXX)
export QUORVEL_STATION_DIR="$work"
failures=0
app_pid=""
queue_a="Station_A_$$"
queue_b="Station_B_$$"

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
say() { echo "$(date +%T) $*"; }

cleanup() {
    [[ -n $app_pid ]] && kill -KILL "$app_pid" 2>/dev/null
    /usr/sbin/lpadmin -x "$queue_a" 2>/dev/null
    /usr/sbin/lpadmin -x "$queue_b" 2>/dev/null
    psvc_stop
    if ((failures > 0)); then
        echo "--- kept for a look: $work" >&2
        for f in "$work"/*.log "$work"/*.err; do
            [[ -s $f ]] && { echo "--- $f" >&2; tail -n 40 "$f" >&2; }
        done
        exit 1
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# `sign-in` as an admin at a terminal: reads the link it prints, "opens" it in a browser
# elsewhere (curl, the fake service approves at once; its redirect to the loopback is not
# followed), pastes an address of another sign-in, then the right one.
paste_sign_in() {
    local answers="$work/answers" link back wrong signin_pid signin_code
    rm -f "$answers"
    mkfifo "$answers"
    "$QUORVEL_CONNECT" sign-in <"$answers" >"$work/signin.out" 2>"$work/signin.err" &
    signin_pid=$!
    exec 7>"$answers"
    wait_for 60 log_has "$work/signin.out" "http://127.0.0.1:" ||
        fail "sign-in printed no link: $(cat "$work/signin.out" "$work/signin.err")"
    link=$(grep -m1 '^http' "$work/signin.out")
    grep -qE "ssh -L [0-9]+:127\.0\.0\.1:[0-9]+" "$work/signin.out" ||
        fail "sign-in did not name the port to forward"
    back=$(curl --silent --noproxy '*' --max-time 15 --output /dev/null \
        --write-out '%{redirect_url}' "$link")
    [[ $back == http://127.0.0.1:*/callback\?* ]] || fail "the sign-in page sent back to: $back"
    wrong=$(sed -E 's/([?&]state=)[^&]*/\1not-this-sign-in/' <<<"$back")
    echo "$wrong" >&7
    wait_for 30 log_has "$work/signin.err" "state mismatch" ||
        fail "an address of another sign-in was not refused: $(cat "$work/signin.err")"
    echo "$back" >&7
    exec 7>&-
    wait "$signin_pid"
    signin_code=$?
    cat "$work/signin.out" "$work/signin.err" >>"$work/commands.log"
    [[ $signin_code == 0 ]] || fail "sign-in exited with $signin_code: $(cat "$work/signin.err")"
    grep -q "^Signed in" "$work/signin.out" || fail "sign-in did not say it signed in"
}

# Runs a command of the program: its output in $work/cmd.out, its exit code in $code.
run() { # arguments...
    "$QUORVEL_CONNECT" "$@" >"$work/cmd.out" 2>"$work/cmd.err" </dev/null
    code=$?
    cat "$work/cmd.out" "$work/cmd.err" >>"$work/commands.log"
}

# Runs `arguments` and checks the exit code and that every `line` is in what it printed.
expect() { # expected-code arguments... -- line...
    local want=$1 args=() line
    shift
    while (($# > 0)) && [[ $1 != -- ]]; do
        args+=("$1")
        shift
    done
    shift
    run "${args[@]}"
    [[ $code == "$want" ]] ||
        fail "quorvel-connect ${args[*]} exited with $code, not $want: $(cat "$work/cmd.out" "$work/cmd.err")"
    for line in "$@"; do
        grep -qxF -- "$line" "$work/cmd.out" "$work/cmd.err" ||
            grep -qF -- "$line" "$work/cmd.out" "$work/cmd.err" ||
            fail "quorvel-connect ${args[*]} did not say \"$line\": $(cat "$work/cmd.out" "$work/cmd.err")"
    done
}

settings_value() { # key
    /usr/bin/python3 -c '
import json, sys
try:
    print(json.dumps(json.load(open(sys.argv[1])).get(sys.argv[2])))
except (OSError, ValueError):
    print("none")' "$XDG_DATA_HOME/quorvel-connect/settings.json" "$1"
}

# ---------------------------------------------------------------- services
add_queue() { # name folder
    mkdir -p "$2"
    /usr/sbin/lpadmin -p "$1" -E -v "quorvel-sandbox:$2" \
        -P /usr/share/ppd/cupsfilters/Generic-PDF_Printer-PDF.ppd -D "Station $1" \
        2>"$work/lpadmin.err" || { cat "$work/lpadmin.err" >&2; return 1; }
}

add_queue "$queue_a" "$work/out-a" && add_queue "$queue_b" "$work/out-b" ||
    { fail "the print queues could not be set up"; exit 1; }
start_service || { fail "the fake service did not start"; exit 1; }

# A profile of its own, and nothing to display on.
profile() { # dir
    export HOME="$1"
    mkdir -p "$HOME"
    mkdir -m 0700 -p "$1/runtime" "$HOME/.config" "$HOME/.local/share" "$HOME/.cache" \
        "$HOME/.local/state"
    export XDG_RUNTIME_DIR="$1/runtime" XDG_CONFIG_HOME="$HOME/.config"
    export XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
    export XDG_STATE_HOME="$HOME/.local/state"
}
profile "$work/home"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM XDG_CURRENT_DESKTOP XDG_SESSION_ID XDG_SESSION_TYPE
unset DESKTOP_SESSION QUORVEL_SANDBOX_DIR BROWSER
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
install -m 0755 "$scripts/sandbox/browser.sh" "$work/browser"

printed_in() { (($(files_in_with "$1" "$2") >= 1)); }

# ---------------------------------------------------------------- 1. no copy running
say "commands with no copy running"
expect 3 status -- "Quorvel Connect is not running" "Printer: none chosen" "Paused: no"
expect 0 printers -- "$queue_a"$'\t'"Station $queue_a" "$queue_b"$'\t'"Station $queue_b"
expect 4 set-printer No_Such_Queue -- 'No printer "No_Such_Queue" is installed'
[[ $(settings_value printerId) == none || $(settings_value printerId) == null ]] ||
    fail "a refused set-printer wrote the settings: $(settings_value printerId)"
expect 0 set-printer "$queue_a" -- "Printer: Station $queue_a ($queue_a)"
[[ $(settings_value printerId) == "\"$queue_a\"" ]] ||
    fail "set-printer did not store the queue: $(settings_value printerId)"
expect 0 printers -- "$queue_a"$'\t'"Station $queue_a"$'\t'"chosen"
expect 0 pause -- "Printing is paused"
[[ $(settings_value paused) == true ]] || fail "pause did not store it: $(settings_value paused)"
expect 3 status -- "Printer: Station $queue_a ($queue_a)" "Paused: yes"
expect 0 resume -- "Printing goes on"
[[ $(settings_value paused) == false ]] || fail "resume did not store it"
expect 3 sign-in -- "Quorvel Connect is not running. Start it with: systemctl --user start quorvel-connect"
expect 2 set-printer -- "Usage: quorvel-connect set-printer QUEUE"
expect 2 print-everything -- 'Unknown command "print-everything"'
expect 2 status extra -- "Usage: quorvel-connect status"
# Routing rules on the stored settings.
expect 0 route add sender +1617 "$queue_b" -- "1. sender +1617 $queue_b" "Default: $queue_a"
expect 4 route add inbox user-9 No_Such_Queue -- 'No printer "No_Such_Queue" is installed'
expect 2 route add fax-number +1617 "$queue_b" -- "Usage"
expect 1 route remove 2 -- "There is no rule 2: the rules are 1 to 1"
expect 0 route list -- "1. sender +1617 $queue_b"
expect 0 route remove 1 -- "Default: $queue_a"
[[ $(settings_value routes) == none || $(settings_value routes) == null ]] ||
    fail "the last rule removed left routes in the settings: $(settings_value routes)"
expect 3 options "$queue_a" -- "Quorvel Connect is not running"
expect 2 options "$queue_a" copies=many -- "copies takes a number from 1"
run --help
[[ $code == 0 ]] && grep -q "Exit codes" "$work/cmd.out" && grep -q "set-printer QUEUE" "$work/cmd.out" ||
    fail "--help does not list the commands and exit codes: $(cat "$work/cmd.out")"

# ---------------------------------------------------------------- 2. the service
say "starting the service"
: >"$work/service-run.log"
BROWSER="$work/browser" "$QUORVEL_CONNECT" --headless >"$work/service-run.log" \
    2>"$work/service-run.err" &
app_pid=$!
grep -qz '^DISPLAY=' "/proc/$app_pid/environ" 2>/dev/null && fail "the service has a DISPLAY"
wait_for 120 log_has "$work/service-run.log" "Signed in" || { fail "the service did not sign in"; exit 1; }
wait_for 60 log_has "$work/service-run.log" "Ready" || { fail "the service never said Ready"; exit 1; }
log_has "$work/service-run.log" "Printer: Station $queue_a" ||
    fail "the service did not take the stored printer"

add_fax station-1 +16175550111 "$(now_iso)" >/dev/null || fail "adding fax 1"
wait_polling 120 printed_in "$work/out-a" "From +1 (617) 555-0111" ||
    fail "fax 1 never came out of $queue_a"
wait_for 30 log_has "$work/service-run.log" "Printed 2 pages · From +1 (617) 555-0111" ||
    fail "the service did not log fax 1 as printed"
say "fax 1 printed"

expect 0 status -- "Quorvel Connect is running as a service" "Signed in as: " \
    "Printer: Station $queue_a ($queue_a)" "State: printing" "Paused: no" "Waiting faxes: 0" \
    "Last events:" "Printed 2 pages · From +1 (617) 555-0111"
grep -qE '^Last poll: [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}$' "$work/cmd.out" ||
    fail "status gives no time of the last poll: $(cat "$work/cmd.out")"

expect 0 pause -- "Printing is paused"
expect 0 status -- "State: paused" "Paused: yes"
[[ $(settings_value paused) == true ]] || fail "pause on the service did not store it"
add_fax station-2 +16175550112 "$(now_iso)" >/dev/null || fail "adding fax 2"
# Asked to poll while paused: nothing prints.
for _ in 1 2 3; do
    ask_for_poll
    sleep 1
done
[[ $(files_in_with "$work/out-a" "From +1 (617) 555-0112") == 0 ]] || fail "fax 2 printed while paused"
expect 0 resume -- "Printing goes on"
expect 0 status -- "State: printing" "Paused: no"
wait_polling 120 printed_in "$work/out-a" "From +1 (617) 555-0112" ||
    fail "fax 2 did not print after resume"

expect 4 set-printer No_Such_Queue -- 'No printer "No_Such_Queue" is installed'
expect 0 printers -- "$queue_a"$'\t'"Station $queue_a"$'\t'"chosen" "$queue_b"$'\t'"Station $queue_b"
expect 0 set-printer "$queue_b" -- "Printer: Station $queue_b ($queue_b)"
expect 0 status -- "Printer: Station $queue_b ($queue_b)"
add_fax station-3 +16175550113 "$(now_iso)" >/dev/null || fail "adding fax 3"
wait_polling 120 printed_in "$work/out-b" "From +1 (617) 555-0113" ||
    fail "fax 3 never came out of $queue_b"
[[ $(files_in_with "$work/out-a" "From +1 (617) 555-0113") == 0 ]] || fail "fax 3 printed on $queue_a"
say "pause, resume and set-printer work on the service"

# A rule on the running service: faxes from one number go to the first queue, the rest stay on
# the default.
expect 0 route add sender-exact "+1 (617) 555-0119" "$queue_a" -- "1. sender-exact" "Default: $queue_b"
add_fax station-9 +16175550119 "$(now_iso)" >/dev/null || fail "adding fax 9"
wait_polling 120 printed_in "$work/out-a" "From +1 (617) 555-0119" ||
    fail "fax 9 never came out of its route's queue $queue_a"
expect 0 options "$queue_a" -- "Copies: 1 to" "Chosen for $queue_a: none"
expect 4 options No_Such_Queue -- 'No printer "No_Such_Queue" is installed'
expect 0 route remove 1 -- "Default: $queue_b"
say "routing and options work on the service"

# A desktop copy (here on the offscreen platform) and a second service: neither runs.
if QT_QPA_PLATFORM=offscreen timeout 60 "$QUORVEL_CONNECT" >"$work/desktop.log" 2>&1; then
    grep -q "as a service" "$work/desktop.log" ||
        fail "the desktop copy did not say a service runs: $(cat "$work/desktop.log")"
else
    fail "the desktop copy did not exit at once with 0: $(cat "$work/desktop.log")"
fi
timeout 60 "$QUORVEL_CONNECT" --headless >"$work/second.log" 2>&1
second=$?
[[ $second == 1 ]] || fail "a second service exited with $second, not 1: $(cat "$work/second.log")"
grep -q "already runs" "$work/second.log" || fail "the second service did not say why it left"
expect_running

expect 0 sign-out -- "Signed out"
expect 0 status -- "Signed in: no"
token=$(secret-tool lookup user quorvel_desktop.sandbox.access_token 2>/dev/null)
[[ -z $token ]] || fail "the tokens are still in the keyring after sign-out"
# Signing in again from the command line, with the browser on "another machine": the link is
# visited there (curl, the redirect not followed) and the address it was sent back to pasted.
# An address of another sign-in first: refused, and the sign-in goes on waiting.
paste_sign_in
signed_in_again() { run status && grep -q "^Signed in as: " "$work/cmd.out"; }
wait_for 60 signed_in_again || fail "sign-in did not sign the service in again"

kill -TERM "$app_pid"
wait "$app_pid"
status=$?
app_pid=""
[[ $status == 0 ]] || fail "the service ended with $status after SIGTERM"
tail -n 1 "$work/service-run.log" | grep -q "Stopped" || fail "no \"Stopped\" after SIGTERM"
expect 3 status -- "Quorvel Connect is not running" "Printer: Station $queue_b ($queue_b)"
for n in 1 2 3 9; do
    count=$(($(files_in_with "$work/out-a" "555-011$n") + $(files_in_with "$work/out-b" "555-011$n")))
    [[ $count == 1 ]] || fail "fax $n printed $count times"
done

# ---------------------------------------------------------------- 3. no browser
say "the service without a browser"
profile "$work/home-2"
# The keyring is shared with part 2: signing out with no copy running deletes its tokens.
expect 0 sign-out -- "Signed out"
token=$(secret-tool lookup user quorvel_desktop.sandbox.access_token 2>/dev/null)
[[ -z $token ]] || fail "sign-out with no copy running left the tokens in the keyring"
: >"$work/nobrowser.log"
"$QUORVEL_CONNECT" --headless >"$work/nobrowser.log" 2>"$work/nobrowser.err" &
app_pid=$!
wait_for 60 log_has "$work/nobrowser.log" "To sign in, open this link" ||
    fail "the service without a browser did not write the sign-in link"
grep -qE "open this link .*: http://127\.0\.0\.1:[0-9]+/" "$work/nobrowser.log" ||
    fail "the link is not the fake service's: $(grep -F link "$work/nobrowser.log")"
expect 0 status -- "Signed in: no" "Sign-in link: http://127.0.0.1:"
paste_sign_in
expect 0 status -- "Signed in as: "
kill -TERM "$app_pid"
wait "$app_pid"
status=$?
app_pid=""
[[ $status == 0 ]] || fail "the service without a browser ended with $status after SIGTERM"

reports=$(grep -lE "ERROR: (Address|Leak)Sanitizer|runtime error:" "$work"/*.err "$work"/*.log \
    2>/dev/null)
[[ -z $reports ]] || fail "sanitizer reports in: $reports"

if ((failures > 0)); then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "print station: all checks passed"
