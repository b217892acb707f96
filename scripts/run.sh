#!/usr/bin/env bash
# Installs what is missing, builds the optimised program and runs it.
#   scripts/run.sh [APP OPTIONS]         in the sandbox: a local stand-in for the cloud service,
#                                        and a private printer and keyring where the machine has
#                                        none (see README.md); Ctrl-C stops all of it
#   scripts/run.sh --real [APP OPTIONS]  against the service the build names, on this machine's
#                                        own printers, keyring and browser
set -euo pipefail
cd "$(dirname "$0")/.."

real=false
if [[ ${1:-} == --real ]]; then
    real=true
    shift
fi

scripts/install-deps.sh
cmake --preset release >/dev/null
if $real; then
    cmake --build --preset release --target quorvel-connect quorvel-stamper
    exec build/release/linux/runner/quorvel-connect "$@"
fi

cmake --build --preset release --target quorvel-connect quorvel-stamper fake-quorvel-service
# With the sandbox's own printer there is nobody to choose it: the program is told to.
exec scripts/sandbox.sh run -- sh -c \
    'exec build/release/linux/runner/quorvel-connect ${QUORVEL_SANDBOX_PRINTER:+--printer "$QUORVEL_SANDBOX_PRINTER"} "$@"' \
    quorvel-connect "$@"
