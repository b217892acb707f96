#!/usr/bin/env bash
# The sandbox: everything the application needs to do its whole job on one machine without
# a Quorvel account, a printer or a display.
#  - The fake cloud service in demo mode on a free loopback port: sign-in is approved at
#    once, and a sample fax arrives soon after the application's first listing of the inbox,
#    then every QUORVEL_SANDBOX_FAX_EVERY seconds (90).
#  - When no CUPS scheduler is running: a private cupsd with the queue Quorvel_Sandbox_PDF,
#    which writes each job as a PDF file of its own into QUORVEL_SANDBOX_OUTPUT
#    (build/sandbox-faxes in the source tree unless set); the files are kept after stopping.
#  - When no Secret Service is reachable: a private session bus with an unlocked
#    gnome-keyring, for the application's tokens.
#  - Without a display: a scripted browser (BROWSER) that completes the sign-in, and
#    QT_QPA_PLATFORM=offscreen.
#  - The application's settings and data in the sandbox folder, so that trying it changes
#    nothing of a real installation (chosen printer, start at login, print ledger).
#
#   scripts/sandbox.sh run [--] COMMAND...  starts it, runs COMMAND inside, stops on exit/Ctrl-C
#   scripts/sandbox.sh start                starts it and prints its environment as export lines:
#                                           eval "$(scripts/sandbox.sh start)"
#   scripts/sandbox.sh env [DIR]            prints that environment again
#   scripts/sandbox.sh stop [DIR]           stops what start started (DIR: $QUORVEL_SANDBOX_DIR)
# or sourced: source scripts/sandbox.sh; sandbox_start; ...; sandbox_stop
#
# Knobs: QUORVEL_FAKE_SERVICE (the fake-quorvel-service program; default: the release
# build's, else the newest one under build/), QUORVEL_SANDBOX_FAX_EVERY,
# QUORVEL_SANDBOX_OUTPUT, QUORVEL_SANDBOX_CUPS and QUORVEL_SANDBOX_KEYRING (auto|private|system)
# and QUORVEL_SANDBOX_BROWSER (auto|script|system); auto: private or scripted only when needed.

_sbx_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=private-services.sh
source "$_sbx_here/private-services.sh"

_sbx_root=""
_sbx_exports=()    # names exported by sandbox_start
_sbx_restore=()    # what each of them was before: "export NAME=value" or "unset NAME"
sandbox_printer=Quorvel_Sandbox_PDF

_sbx_say() { printf 'sandbox: %s\n' "$*" >&2; }

_sbx_export() { # NAME value ; exported here and recorded for `env`
    if [[ -n ${!1+set} ]]; then
        _sbx_restore+=("$(printf 'export %s=%q' "$1" "${!1}")")
    else
        _sbx_restore+=("unset $1")
    fi
    _sbx_exports+=("$1")
    export "$1=$2"
    printf 'export %s=%q\n' "$1" "$2" >>"$_sbx_root/env"
}

_sbx_fake_service() {
    if [[ -n ${QUORVEL_FAKE_SERVICE:-} ]]; then
        echo "$QUORVEL_FAKE_SERVICE"
        return
    fi
    local found=$_sbx_here/../build/release/tests/fake_service/fake-quorvel-service
    # The release build's, which the run command makes; else the newest of the others.
    [[ -x $found ]] ||
        found=$(ls -t "$_sbx_here"/../build/*/tests/fake_service/fake-quorvel-service 2>/dev/null |
            head -n 1)
    [[ -n $found ]] || return 1
    echo "$found"
}

_sbx_start_service() {
    local program every=${QUORVEL_SANDBOX_FAX_EVERY:-90} url="" pid i
    program=$(_sbx_fake_service) || {
        _sbx_say "no fake-quorvel-service built; build it with" \
            "'cmake --build --preset release --target fake-quorvel-service' or set QUORVEL_FAKE_SERVICE"
        return 1
    }
    "$program" --demo --fax-every "$every" --port 0 \
        >"$_sbx_root/service.url" 2>"$_sbx_root/service.log" &
    pid=$!
    psvc_track "$pid"
    for ((i = 0; i < 200; i++)); do
        url=$(head -n 1 "$_sbx_root/service.url" 2>/dev/null)
        [[ -n $url ]] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    [[ $url == http://127.0.0.1:* ]] ||
        { _sbx_say "the fake service did not start:"; cat "$_sbx_root/service.log" >&2; return 1; }
    _sbx_export QUORVEL_SERVICE_URL "$url"
}

_sbx_uri_path() { # path -> percent-encoded for a device URI
    local LC_ALL=C path=$1 out="" c i
    for ((i = 0; i < ${#path}; i++)); do
        c=${path:i:1}
        case $c in
        [A-Za-z0-9/._~-]) out+=$c ;;
        *) out+=$(printf '%%%02X' "'$c") ;;
        esac
    done
    echo "$out"
}

_sbx_start_cups() {
    local mode=${QUORVEL_SANDBOX_CUPS:-auto} dir="$_sbx_root/cups" output
    if [[ $mode == system ]] || { [[ $mode == auto ]] && psvc_cups_running; }; then
        _sbx_say "printing on this machine's CUPS scheduler; choose one of its printers"
        return 0
    fi
    output=${QUORVEL_SANDBOX_OUTPUT:-$_sbx_here/../build/sandbox-faxes}
    mkdir -p "$output" && output=$(cd "$output" && pwd) || return 1
    psvc_make_serverbin "$dir" || return 1
    _sbx_export CUPS_SERVER "$dir/cups.sock"
    psvc_start_cupsd "$dir" "ServerBin $dir/serverbin" || return 1
    # A backend without world access runs as the user who started cupsd (root included), so it
    # can write wherever that user can.
    if ! /usr/sbin/lpadmin -p "$sandbox_printer" -E -v "quorvel-sandbox:$(_sbx_uri_path "$output")" \
        -P /usr/share/ppd/cupsfilters/Generic-PDF_Printer-PDF.ppd \
        -D "Quorvel sandbox (PDF files)" -L "$output" 2>"$dir/log/lpadmin" ||
        ! /usr/sbin/lpadmin -d "$sandbox_printer" 2>>"$dir/log/lpadmin"; then
        _sbx_say "could not add the sandbox queue:"
        cat "$dir/log/lpadmin" >&2
        return 1
    fi
    _sbx_export QUORVEL_SANDBOX_PRINTER "$sandbox_printer"
    _sbx_export QUORVEL_SANDBOX_OUTPUT "$output"
}

_sbx_start_keyring() {
    local mode=${QUORVEL_SANDBOX_KEYRING:-auto}
    if [[ $mode == system ]] || { [[ $mode == auto ]] && psvc_secret_service_ready &>/dev/null; }; then
        return 0
    fi
    psvc_start_bus "$_sbx_root" session || return 1
    _sbx_export DBUS_SESSION_BUS_ADDRESS "$psvc_bus_address"
    # The keyring lives and dies with the sandbox; its password protects nothing lasting.
    psvc_start_keyring "$_sbx_root" "quorvel-sandbox"
}

_sbx_start_browser() {
    local mode=${QUORVEL_SANDBOX_BROWSER:-auto} name value
    if [[ $mode == auto ]]; then
        if [[ -n ${DISPLAY:-}${WAYLAND_DISPLAY:-} ]]; then mode=system; else mode=script; fi
    fi
    if [[ $mode == script ]]; then
        # A path without spaces or colons: xdg-open splits BROWSER on both.
        install -m 0755 "$_sbx_here/sandbox/browser.sh" "$_sbx_root/browser"
        _sbx_export BROWSER "$_sbx_root/browser"
    else
        # The person's own browser, opened with their own settings rather than the sandbox's.
        {
            echo '#!/bin/sh'
            for name in XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME \
                XDG_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS; do
                value=${!name-}
                if [[ -n ${!name+set} ]]; then
                    printf 'export %s=%q\n' "$name" "$value"
                else
                    printf 'unset %s\n' "$name"
                fi
            done
            echo 'unset BROWSER'
            echo 'exec xdg-open "$1"'
        } >"$_sbx_root/browser"
        chmod 0755 "$_sbx_root/browser"
        _sbx_export BROWSER "$_sbx_root/browser"
    fi
    if [[ -z ${DISPLAY:-}${WAYLAND_DISPLAY:-} ]]; then
        _sbx_export QT_QPA_PLATFORM "${QT_QPA_PLATFORM:-offscreen}"
    fi
}

_sbx_isolate_profile() {
    local name
    if [[ -z ${XDG_RUNTIME_DIR:-} || ! -d ${XDG_RUNTIME_DIR:-} ]]; then
        mkdir -m 0700 "$_sbx_root/runtime"
        _sbx_export XDG_RUNTIME_DIR "$_sbx_root/runtime"
    fi
    for name in config data cache state; do
        mkdir -m 0700 "$_sbx_root/$name"
    done
    _sbx_export XDG_CONFIG_HOME "$_sbx_root/config"
    _sbx_export XDG_DATA_HOME "$_sbx_root/data"
    _sbx_export XDG_CACHE_HOME "$_sbx_root/cache"
    _sbx_export XDG_STATE_HOME "$_sbx_root/state"
}

# Starts the sandbox and exports its environment into this shell. On failure it stops what it
# had started and returns 1.
sandbox_start() {
    if [[ -n $_sbx_root ]]; then
        _sbx_say "already started in $_sbx_root"
        return 1
    fi
    _sbx_root=$(mktemp -d /tmp/quorvel-sandbox.XXXXXX) || return 1
    _sbx_exports=()
    _sbx_restore=()
    : >"$_sbx_root/env"
    # The sandbox's processes are recorded in its own file only, so that a shell which also
    # runs the tests' services (tests/env/services.sh) keeps the two apart.
    local caller_pids=("${_psvc_pids[@]}") caller_pidfile=$_psvc_pidfile ok=0
    _psvc_pids=()
    _psvc_pidfile="$_sbx_root/pids"
    # Every process of the sandbox carries it, so none can go unnoticed.
    _sbx_export QUORVEL_SANDBOX_DIR "$_sbx_root"
    # The browser first: a person's own browser keeps their own profile folders.
    _sbx_check_tools && _sbx_start_browser && _sbx_isolate_profile && _sbx_start_service &&
        _sbx_start_keyring && _sbx_start_cups && ok=1
    _psvc_pids=("${caller_pids[@]}")
    _psvc_pidfile=$caller_pidfile
    if ((!ok)); then
        sandbox_stop
        return 1
    fi
    _sbx_say "ready in $_sbx_root"
    _sbx_say "service: $QUORVEL_SERVICE_URL (sign-in is approved at once;" \
        "a sample fax arrives soon after the first listing)"
    if [[ -n ${QUORVEL_SANDBOX_OUTPUT:-} && -n ${CUPS_SERVER:-} ]]; then
        _sbx_say "printer: $sandbox_printer writes each print job into $QUORVEL_SANDBOX_OUTPUT"
    fi
}

_sbx_check_tools() {
    # curl is what the scripted browser fetches pages with.
    if [[ ${QUORVEL_SANDBOX_BROWSER:-auto} != system ]] && ! command -v curl >/dev/null; then
        _sbx_say "curl is missing (scripts/install-deps.sh installs it)"
        return 1
    fi
}

# Stops every process the sandbox started and removes its folder; the output folder stays.
# Without an argument it stops the one this shell started.
sandbox_stop() { # [dir]
    local root=${1:-$_sbx_root} i
    [[ -n $root ]] || return 0
    if [[ $root == "$_sbx_root" ]]; then
        for ((i = ${#_sbx_restore[@]} - 1; i >= 0; i--)); do eval "${_sbx_restore[i]}"; done
        _sbx_exports=()
        _sbx_restore=()
        _sbx_root=""
    fi
    if [[ $root == /tmp/quorvel-sandbox.* && -f $root/env ]]; then
        psvc_stop_pidfile "$root/pids"
        rm -rf "$root"
    else
        _sbx_say "$root is not a sandbox folder"
        return 1
    fi
}

# Starts the sandbox, runs `command` in it and stops everything when the command ends or on
# Ctrl-C (SIGINT) or SIGTERM. Returns the command's status (130/143 when interrupted).
sandbox_run() { # command...
    local pid status
    trap 'sandbox_stop' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    sandbox_start || return 1
    trap '_sbx_interrupt "$pid" 130' INT
    trap '_sbx_interrupt "$pid" 143' TERM
    "$@" &
    pid=$!
    wait "$pid"
    status=$?
    while kill -0 "$pid" 2>/dev/null; do
        wait "$pid"
        status=$?
    done
    return "$status"
}

_sbx_interrupt() { # pid status ; asks the command to end, then stops the sandbox
    local i
    trap - INT TERM
    kill -TERM "$1" 2>/dev/null
    for ((i = 0; i < 100; i++)); do
        kill -0 "$1" 2>/dev/null || break
        sleep 0.05
    done
    kill -KILL "$1" 2>/dev/null
    wait "$1" 2>/dev/null
    exit "$2"
}

_sbx_main() {
    local command=${1:-}
    shift || true
    case $command in
    start)
        trap 'sandbox_stop' EXIT
        trap 'exit 130' INT
        trap 'exit 143' TERM
        sandbox_start || exit 1
        trap - EXIT INT TERM
        cat "$QUORVEL_SANDBOX_DIR/env"
        _sbx_say "stop it with: $0 stop $QUORVEL_SANDBOX_DIR"
        ;;
    env)
        local root=${1:-${QUORVEL_SANDBOX_DIR:-}}
        [[ -n $root && -f $root/env ]] || { _sbx_say "no sandbox at '$root'"; exit 1; }
        cat "$root/env"
        ;;
    stop)
        local root=${1:-${QUORVEL_SANDBOX_DIR:-}}
        [[ -n $root ]] || { _sbx_say "which sandbox? give its folder or set QUORVEL_SANDBOX_DIR"; exit 1; }
        sandbox_stop "$root"
        ;;
    run)
        [[ ${1:-} == -- ]] && shift
        (($# > 0)) || { _sbx_say "run wants a command"; exit 2; }
        sandbox_run "$@"
        exit $?
        ;;
    *)
        sed -n '2,/^$/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}" >&2
        exit 2
        ;;
    esac
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
    set -uo pipefail
    _sbx_main "$@"
fi
