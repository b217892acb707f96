#!/usr/bin/env bash
# Installs what is missing, builds the tests and fuzzers under ASan/UBSan, starts the private
# services they use (D-Bus session bus, gnome-keyring, cupsd), runs everything with ctest and
# stops the services again.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset asan >/dev/null
cmake --build --preset asan

# shellcheck source=../tests/env/services.sh
source tests/env/services.sh
trap services_stop EXIT
services_start

# Leak reports from Qt's and fontconfig's process-lifetime caches are noise here.
export ASAN_OPTIONS=detect_leaks=0:strict_string_checks=1:detect_stack_use_after_return=1:suppressions=$PWD/tests/env/asan.supp
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --preset asan --parallel 2 "$@"
