#!/usr/bin/env bash
# Starts the real services the tests talk to, each private to this run, and stops them.
#   source tests/env/services.sh; services_start; ...; services_stop
# Exports: DBUS_SESSION_BUS_ADDRESS (private bus with an unlocked gnome-keyring),
#          DBUS_SYSTEM_BUS_ADDRESS (private bus standing in for the system bus; empty of
#          services: tests start the mocks they need, e.g. `/usr/bin/python3 -m dbusmock
#          --system --template logind`, on it or on buses of their own),
#          CUPS_SERVER (socket of a private cupsd), QUORVEL_TEST_CUPS_DIR (its state and output).
# Nothing touches the machine's own buses, keyring or CUPS configuration.

# shellcheck source=../../scripts/private-services.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/private-services.sh"

_svc_root=""

_svc_start_cupsd() {
    local dir="$_svc_root/cups"
    # Tests' queues write with file:// devices into out/; cupsd runs filters as lp. Queues
    # that need a backend (one file per job, or a failing one) use the sandbox's.
    mkdir -p "$dir/out"
    chmod 1777 "$dir/out"
    psvc_make_serverbin "$dir" || return 1
    psvc_start_cupsd "$dir" "FileDevice Yes" "ServerBin $dir/serverbin" || return 1
    export QUORVEL_TEST_CUPS_DIR="$dir"
}

services_start() {
    _svc_root=$(mktemp -d /tmp/quorvel-services.XXXXXX)
    psvc_start_bus "$_svc_root" session || return 1
    export DBUS_SESSION_BUS_ADDRESS=$psvc_bus_address
    psvc_start_bus "$_svc_root" system || return 1
    export DBUS_SYSTEM_BUS_ADDRESS=$psvc_bus_address
    psvc_start_keyring "$_svc_root" "test-keyring-password" || return 1
    export QUORVEL_TEST_KEYRING=1
    _svc_start_cupsd
}

services_stop() {
    psvc_stop
    [[ -n "$_svc_root" ]] && rm -rf "$_svc_root"
    _svc_root=""
}
