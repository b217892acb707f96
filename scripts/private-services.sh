#!/usr/bin/env bash
# Private copies of the services the application talks to: a D-Bus bus, an unlocked
# gnome-keyring, a CUPS scheduler. Sourced by tests/env/services.sh (the tests' services) and
# scripts/sandbox.sh (the sandbox). Nothing touches the machine's own buses, keyring or CUPS
# configuration.
#
# Every process started is recorded as "pid:start-time" in _psvc_pids and, when _psvc_pidfile
# names a file, in that file too, so that another shell can stop them (psvc_stop_pidfile).
# The start time makes sure a recycled pid is never taken for one of ours.

# Sourcing this file again (both scripts in one shell) keeps what was recorded.
declare -p _psvc_pids &>/dev/null || _psvc_pids=()
_psvc_pidfile=${_psvc_pidfile:-}
psvc_bus_address=${psvc_bus_address:-}

psvc_wait_for() { # command... ; retries for up to ~5 s
    local i
    for ((i = 0; i < 100; i++)); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.05
    done
    return 1
}

_psvc_start_time() { # pid -> the process's start time in clock ticks, empty when it is gone
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    # The command name in parentheses may hold spaces; the fields after it are plain.
    stat=${stat##*) }
    awk '{ print $20 }' <<<"$stat"
}

psvc_track() { # pid
    local entry
    entry="$1:$(_psvc_start_time "$1")"
    _psvc_pids+=("$entry")
    if [[ -n $_psvc_pidfile ]]; then echo "$entry" >>"$_psvc_pidfile"; fi
}

_psvc_alive() { # pid:start-time
    local pid=${1%%:*} started=${1#*:}
    [[ -n $pid && "$(_psvc_start_time "$pid")" == "$started" && -n $started ]]
}

psvc_stop_entries() { # pid:start-time... ; TERM, then KILL whatever is left after ~2.5 s
    local entry i
    for entry in "$@"; do
        _psvc_alive "$entry" && kill "${entry%%:*}" 2>/dev/null
    done
    for entry in "$@"; do
        for ((i = 0; i < 50; i++)); do
            _psvc_alive "$entry" || break
            sleep 0.05
        done
        _psvc_alive "$entry" && kill -9 "${entry%%:*}" 2>/dev/null
    done
    return 0
}

psvc_stop() { # stops what this shell started
    psvc_stop_entries "${_psvc_pids[@]}"
    _psvc_pids=()
}

psvc_stop_pidfile() { # file ; stops what another shell recorded there
    local entries=()
    [[ -f $1 ]] && mapfile -t entries <"$1"
    psvc_stop_entries "${entries[@]}"
}

# A dbus-daemon that allows everything and has no service files (nothing auto-starts); its
# socket and config live in `dir`. Sets psvc_bus_address.
psvc_start_bus() { # dir name
    local dir=$1 name=$2 conf="$1/$2-bus.conf" out
    cat >"$conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=$dir</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    # It complains on stderr that it cannot raise its file limit here.
    out=$(dbus-daemon --config-file="$conf" --fork --print-address=1 --print-pid=1 2>/dev/null)
    psvc_bus_address=$(sed -n 1p <<<"$out")
    [[ -n $psvc_bus_address ]] || { echo "the $name bus did not start" >&2; return 1; }
    psvc_track "$(sed -n 2p <<<"$out")"
}

psvc_secret_service_ready() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.GetNameOwner string:org.freedesktop.secrets
}

# gnome-keyring's Secret Service on the session bus of DBUS_SESSION_BUS_ADDRESS, unlocked
# with `password`; it keeps its files under `dir`/keyring-home.
psvc_start_keyring() { # dir password
    local dir=$1 password=$2
    mkdir -p "$dir/keyring-home"
    (
        export HOME="$dir/keyring-home" XDG_DATA_HOME="$dir/keyring-home/data"
        export XDG_RUNTIME_DIR="$dir/keyring-run"
        mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
        exec gnome-keyring-daemon --foreground --unlock --components=secrets \
            < <(printf '%s' "$password") >"$dir/keyring.log" 2>&1
    ) &
    psvc_track "$!"
    psvc_wait_for psvc_secret_service_ready ||
        { echo "gnome-keyring did not start:" >&2; cat "$dir/keyring.log" >&2; return 1; }
}

psvc_cups_running() { lpstat -r 2>/dev/null | grep -q "is running"; }

_psvc_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# A ServerBin folder `dir`/serverbin for psvc_start_cupsd ("ServerBin `dir`/serverbin"): the
# system's filters, and as its only backend "quorvel-sandbox" (sandbox/cups-backend.sh),
# which writes each job as a PDF file of its own into the folder its device URI names.
psvc_make_serverbin() { # dir
    local dir=$1 entry
    # cupsd looks for backends in ServerBin/backend, the rest in ServerBin. Run as
    # root, it checks that a backend and its folder belong to root and only root may write.
    mkdir -p "$dir/serverbin/backend" || return 1
    for entry in /usr/lib/cups/*; do
        [[ $(basename "$entry") == backend ]] || ln -s "$entry" "$dir/serverbin/"
    done
    install -m 0700 "$_psvc_here/sandbox/cups-backend.sh" "$dir/serverbin/backend/quorvel-sandbox"
    chmod 755 "$dir/serverbin" "$dir/serverbin/backend"
}

# A cupsd whose configuration, spool and logs are all under `dir`, listening on a socket
# there; `conf_line`s are added to its cups-files.conf (e.g. "FileDevice Yes").
# Exports CUPS_SERVER.
psvc_start_cupsd() { # dir [conf_line...]
    local dir=$1 line
    shift
    mkdir -p "$dir"/{spool,cache,state,log,tmp,ppd}
    # cupsd runs filters as lp; they must be able to reach their files.
    chmod 1777 "$dir/tmp"
    chmod 711 "$(dirname "$dir")" "$dir"
    {
        cat <<CONF
ServerRoot $dir
RequestRoot $dir/spool
CacheDir $dir/cache
StateDir $dir/state
TempDir $dir/tmp
AccessLog $dir/log/access_log
ErrorLog $dir/log/error_log
PageLog $dir/log/page_log
CONF
        for line in "$@"; do echo "$line"; done
    } >"$dir/cups-files.conf"
    cat >"$dir/cupsd.conf" <<CONF
LogLevel warn
Listen $dir/cups.sock
Browsing No
WebInterface No
DefaultAuthType None
<Location />
  Order allow,deny
  Allow all
</Location>
<Location /admin>
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF
    touch "$dir/printers.conf" "$dir/classes.conf"
    cp "$dir/cupsd.conf" "$dir/cupsd.conf.default"
    /usr/sbin/cupsd -f -c "$dir/cupsd.conf" -s "$dir/cups-files.conf" >"$dir/log/stdout" 2>&1 &
    psvc_track "$!"
    export CUPS_SERVER="$dir/cups.sock"
    psvc_wait_for psvc_cups_running ||
        { echo "cupsd did not start:" >&2; cat "$dir/log/"* >&2; return 1; }
}
