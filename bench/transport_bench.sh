#!/bin/sh
# The HTTP transport's memory for a 64 MiB download and processor time for a small request,
# over plain HTTP and over TLS (as the service is reached), each round in fresh processes; over
# TLS also with the system's authorities alone, as on a user's machine (the handshake fails
# there, after reading the authorities as it would for a trusted server).
# usage: bench/transport_bench.sh [build/release] [rounds]
set -eu
build=${1:-build/release}
rounds=${2:-5}
bench=$build/bench/transport_bench
work=$(mktemp -d)
server=
trap '[ -z "$server" ] || kill "$server" 2>/dev/null; rm -rf "$work"' EXIT

# A TLS server on loopback with an authority of its own; it answers /unread from a file.
(
    cd "$work"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
        -subj /CN=bench-authority -addext basicConstraints=critical,CA:TRUE 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr \
        -subj /CN=localhost 2>/dev/null
    printf 'subjectAltName=DNS:localhost\n' >san
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
        -out server.pem -extfile san 2>/dev/null
    printf '{"unread":0}' >unread
)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(cd "$work" && exec openssl s_server -accept "127.0.0.1:$port" -cert server.pem \
    -key server.key -WWW -quiet >/dev/null 2>&1) &
server=$!
sleep 1

i=0
while [ "$i" -lt "$rounds" ]; do
    i=$((i + 1))
    echo "round $i:"
    "$bench" download | sed 's/^/  /'
    "$bench" poll 2000 | sed 's/^/  http /'
    QUORVEL_BENCH_TLS_PORT=$port SSL_CERT_FILE=$work/ca.pem "$bench" poll 300 | sed 's/^/  https /'
    env -u SSL_CERT_FILE -u SSL_CERT_DIR QUORVEL_BENCH_TLS_PORT=$port "$bench" untrusted 300 |
        sed 's/^/  https, system authorities: /'
done
