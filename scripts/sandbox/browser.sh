#!/usr/bin/env bash
# The sandbox's web browser for machines without a display (BROWSER=<this script>, which
# xdg-open runs with the URL). Visits the sign-in page of the sandbox's fake service, which
# approves at once, and follows its redirect to the application's loopback callback, as a
# person's browser would. Visits nothing but loopback addresses. Exits 0 when the last page
# answered without an error.
set -uo pipefail

say() {
    printf 'sandbox browser: %s\n' "$*" >&2
    if [[ -n ${QUORVEL_SANDBOX_DIR:-} && -d $QUORVEL_SANDBOX_DIR ]]; then
        printf '%s %s\n' "$(date +%T)" "$*" >>"$QUORVEL_SANDBOX_DIR/browser.log"
    fi
}

on_loopback() { # url
    [[ $1 =~ ^[Hh][Tt][Tt][Pp][Ss]?://([^/?#]*) ]] || return 1
    local authority=${BASH_REMATCH[1]} host
    [[ $authority == *@* ]] && return 1
    if [[ $authority == \[* ]]; then
        host=${authority%%]*}]
    else
        host=${authority%%:*}
    fi
    [[ $host =~ ^127\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}$ || ${host,,} == localhost ||
        $host == '[::1]' ]]
}

url=${1:-}
if [[ -z $url ]]; then
    say "no URL given"
    exit 1
fi
for ((hop = 0; hop < 5; hop++)); do
    if ! on_loopback "$url"; then
        say "not opening $url: only the sandbox's own pages on this machine are visited"
        exit 1
    fi
    say "visiting $url"
    if ! answer=$(curl --silent --show-error --noproxy '*' --max-time 15 --output /dev/null \
        --write-out '%{http_code} %{redirect_url}' "$url"); then
        say "could not load $url"
        exit 1
    fi
    status=${answer%% *}
    next=${answer#* }
    if [[ $status == 3* && -n $next ]]; then
        url=$next
        continue
    fi
    if [[ $status -ge 400 || $status == 000 ]]; then
        say "the page answered $status"
        exit 1
    fi
    say "done ($status)"
    exit 0
done
say "too many redirects"
exit 1
