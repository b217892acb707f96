#!/usr/bin/env bash
# Starts the real services the tests talk to, each private to this run, and stops them.
#   source tests/env/services.sh; services_start; ...; services_stop
# Exports: DBUS_SESSION_BUS_ADDRESS (private bus with an unlocked gnome-keyring),
#          DBUS_SYSTEM_BUS_ADDRESS (private bus standing in for the system bus; empty of
#          services: tests start the mocks they need, e.g. `/usr/bin/python3 -m dbusmock
#          --system --template logind`, on it or on buses of their own),
#          CUPS_SERVER (socket of a private cupsd), QUORVEL_TEST_CUPS_DIR (its state and output).
# Nothing touches the machine's own buses, keyring or CUPS configuration.

_svc_pids=()
_svc_root=""

_svc_wait_for() { # command... ; retries for up to ~5 s
    local i
    for ((i = 0; i < 100; i++)); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.05
    done
    return 1
}

# Starts a dbus-daemon that allows everything and has no service files (nothing auto-starts);
# sets _svc_bus_address.
_svc_bus_address=""
_svc_start_bus() { # name
    local conf="$_svc_root/$1-bus.conf"
    cat >"$conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=$_svc_root</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    local out
    # It complains on stderr that it cannot raise its file limit here.
    out=$(dbus-daemon --config-file="$conf" --fork --print-address=1 --print-pid=1 2>/dev/null)
    _svc_pids+=("$(sed -n 2p <<<"$out")")
    _svc_bus_address=$(sed -n 1p <<<"$out")
    [[ -n $_svc_bus_address ]] || { echo "the $1 bus did not start" >&2; return 1; }
}

_svc_start_session_bus() {
    _svc_start_bus session || return 1
    export DBUS_SESSION_BUS_ADDRESS=$_svc_bus_address
}

_svc_start_system_bus() {
    _svc_start_bus system || return 1
    export DBUS_SYSTEM_BUS_ADDRESS=$_svc_bus_address
}

_svc_start_keyring() {
    # The daemon keeps its keyring files under its own HOME; unlocked with a throw-away password.
    mkdir -p "$_svc_root/keyring-home"
    (
        export HOME="$_svc_root/keyring-home" XDG_DATA_HOME="$_svc_root/keyring-home/data"
        export XDG_RUNTIME_DIR="$_svc_root/keyring-run"
        mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
        printf '%s' "test-keyring-password" |
            exec gnome-keyring-daemon --foreground --unlock --components=secrets \
                >"$_svc_root/keyring.log" 2>&1
    ) &
    _svc_pids+=("$!")
    _svc_wait_for dbus-send --session --print-reply --dest=org.freedesktop.DBus \
        /org/freedesktop/DBus org.freedesktop.DBus.GetNameOwner string:org.freedesktop.secrets ||
        { echo "gnome-keyring did not start:" >&2; cat "$_svc_root/keyring.log" >&2; return 1; }
    export QUORVEL_TEST_KEYRING=1
}

_svc_cups_running() { lpstat -r 2>/dev/null | grep -q "is running"; }

_svc_start_cupsd() {
    local dir="$_svc_root/cups"
    mkdir -p "$dir"/{spool,cache,state,log,tmp,ppd,out}
    # cupsd runs filters as lp; they must be able to write the file: queues' output.
    chmod 1777 "$dir/out" "$dir/tmp"
    chmod 711 "$_svc_root" "$dir"
    cat >"$dir/cups-files.conf" <<CONF
ServerRoot $dir
RequestRoot $dir/spool
CacheDir $dir/cache
StateDir $dir/state
TempDir $dir/tmp
AccessLog $dir/log/access_log
ErrorLog $dir/log/error_log
PageLog $dir/log/page_log
FileDevice Yes
CONF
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
    _svc_pids+=("$!")
    export CUPS_SERVER="$dir/cups.sock" QUORVEL_TEST_CUPS_DIR="$dir"
    _svc_wait_for _svc_cups_running ||
        { echo "cupsd did not start:" >&2; cat "$dir/log/"* >&2; return 1; }
}

services_start() {
    _svc_root=$(mktemp -d /tmp/quorvel-services.XXXXXX)
    _svc_start_session_bus && _svc_start_system_bus && _svc_start_keyring && _svc_start_cupsd
}

services_stop() {
    local pid
    for pid in "${_svc_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${_svc_pids[@]}"; do
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
        kill -9 "$pid" 2>/dev/null || true
    done
    _svc_pids=()
    [[ -n "$_svc_root" ]] && rm -rf "$_svc_root"
    _svc_root=""
}
