#!/usr/bin/env bash
# What the tests that run the real quorvel-connect share: waiting on it, asking it to poll,
# the fake service as a process, and faxes added to it and found in a queue's output.
#   source tests/support/app_process.sh
# The test defines fail (records a failure), work (its folder) and app_pid (the program
# while it runs, else empty), and tracks processes with scripts/private-services.sh.

# Ends the test when the program that should be running has ended by itself.
expect_running() {
    [[ -z ${app_pid:-} ]] && return 0
    local state
    state=$(awk '{ print $3 }' "/proc/$app_pid/stat" 2>/dev/null)
    [[ -n $state && $state != Z ]] && return 0
    wait "$app_pid" 2>/dev/null
    fail "the program (pid $app_pid) ended by itself with status $?"
    exit 1
}

# Polls `command` every 0.2 s for up to `seconds`; true as soon as it succeeds.
wait_for() { # seconds command...
    local until=$((SECONDS + $1))
    shift
    while ((SECONDS < until)); do
        "$@" && return 0
        expect_running
        sleep 0.2
    done
    "$@"
}

# The same, asking the program for a poll every few seconds while it waits.
wait_polling() { # seconds command...
    local until=$((SECONDS + $1)) next=0
    shift
    while ((SECONDS < until)); do
        "$@" && return 0
        expect_running
        if ((SECONDS >= next)); then
            ask_for_poll
            next=$((SECONDS + 4))
        fi
        sleep 0.2
    done
    "$@"
}

# The screen saver comes on and goes off again: the program takes that as the user back at
# the machine and polls at once.
ask_for_poll() {
    local active
    for active in true false; do
        dbus-send --session --type=signal /org/freedesktop/ScreenSaver \
            org.freedesktop.ScreenSaver.ActiveChanged "boolean:$active" || return 1
    done
}

# Starts QUORVEL_FAKE_SERVICE on a free loopback port; exports QUORVEL_SERVICE_URL.
start_service() {
    local url="" i
    "$QUORVEL_FAKE_SERVICE" --port 0 >"$work/service.url" 2>"$work/service.log" &
    psvc_track "$!"
    for ((i = 0; i < 200; i++)); do
        url=$(head -n 1 "$work/service.url" 2>/dev/null)
        [[ -n $url ]] && break
        sleep 0.05
    done
    [[ $url == http://127.0.0.1:* ]] || { cat "$work/service.log" >&2; return 1; }
    export QUORVEL_SERVICE_URL="$url"
}

control() { # route json
    curl --silent --show-error --fail --noproxy '*' --max-time 10 -X POST \
        -H 'Content-Type: application/json' -d "$2" "$QUORVEL_SERVICE_URL/_control/$1"
}

# Adds a fax of two pages from `number`, received `at` (ISO time); prints its download path.
add_fax() { # id number at
    local pdf="$work/$1.pdf"
    gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -o "$pdf" -c \
        "/Helvetica findfont 30 scalefont setfont 72 600 moveto (Fax $1 page one) show showpage
         72 600 moveto (Fax $1 page two) show showpage" || return 1
    control fax "{\"record\": {\"id\": \"$1\", \"status\": \"received\", \"receivedAt\": \"$3\",
        \"pageCount\": 2, \"s3Key\": \"faxes/$1.pdf\", \"userId\": \"user-1\",
        \"fromNumber\": \"$2\"}, \"pdfBase64\": \"$(base64 -w 0 "$pdf")\"}" |
        sed -n 's/.*"downloadPath":"\([^"]*\)".*/\1/p'
}

now_iso() { date -u +%Y-%m-%dT%H:%M:%S.000Z; }

# How many PDF files in `folder` (one a job) carry `text`.
files_in_with() { # folder text
    local f n=0
    for f in "$1"/*.pdf; do
        [[ -e $f ]] && pdftotext -enc UTF-8 "$f" - 2>/dev/null | grep -qF -- "$2" && n=$((n + 1))
    done
    echo "$n"
}

log_has() { grep -qF -- "$2" "$1"; }
