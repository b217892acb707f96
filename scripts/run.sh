#!/usr/bin/env bash
# Installs what is missing, builds the optimised program and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target quorvel-connect
exec build/release/linux/runner/quorvel-connect "$@"
