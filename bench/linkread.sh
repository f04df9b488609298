#!/bin/bash
# Reads one 1 GiB file over one cloud data connection of the device's file
# worker (bench/linkread.cpp plays the relay) and moves the same file from
# openssl s_client to openssl s_server over TLS on 127.0.0.1, with the
# version and cipher the link negotiated and the client sending, as the
# device does; alternating rounds, then the median throughput of both and
# their ratio. The link's time runs from FileOpen to the last byte,
# openssl's from the client's start to the server's end.
#   bench/linkread.sh [build-dir] [rounds] [requests in flight]
# BUILD_TYPE (default Release) is the build type the build folder gets.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m "${1:-build-rel}")
rounds=${2:-5}
in_flight=${3:-4}
port=${OPENSSL_PORT:-18443}
command -v openssl >/dev/null || { echo "needs openssl (apt-get install -y openssl)" >&2; exit 2; }
command -v ss >/dev/null || { echo "needs ss (apt-get install -y iproute2)" >&2; exit 2; }

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" -DVANTREL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target bench_linkread >/dev/null

# On the build's disk, not a memory file system: the file is read from the
# page cache, warmed once, as a file on the device's disk would be.
work=$(mktemp -d "$build/linkread.XXXXXX")
# The one s_server of a round, if the script ends during it.
server=
trap '[ -z "$server" ] || kill "$server" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/share"
file=$work/share/big.bin
head -c $((1024 * 1024 * 1024)) /dev/urandom > "$file"
cat "$file" > /dev/null

# The test authority and the relay's certificate for 127.0.0.1, as the
# link tests make them (tests/link/cloudrelay.h).
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${ec[@]}" -keyout "$work/ca.key" -out "$work/ca.crt" -days 2 -subj "/CN=Bench Cloud CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req "${ec[@]}" -keyout "$work/relay.key" -out "$work/relay.csr" -subj "/CN=127.0.0.1" 2>/dev/null
echo "subjectAltName=IP:127.0.0.1" > "$work/relay.ext"
openssl x509 -req -in "$work/relay.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" -CAcreateserial \
    -out "$work/relay.crt" -days 2 -extfile "$work/relay.ext" 2>/dev/null

link() { # -> MiB/s; the program's report goes to $work/link.out
    "$build/bench/bench_linkread" "$file" "$work/ca.crt" "$work/relay.crt" "$work/relay.key" "$in_flight" \
        > "$work/link.out" || return 1
    sed -n 's/.*: \([0-9.]*\) MiB\/s$/\1/p' "$work/link.out"
}
# The first run warms up and tells which version and cipher to give openssl.
link > /dev/null
read -r _ version cipher < <(grep '^tls ' "$work/link.out")
case $version in
TLSv1.3) tls=(-tls1_3 -ciphersuites "$cipher") ;;
TLSv1.2) tls=(-tls1_2 -cipher "$cipher") ;;
*) echo "the link negotiated $version, which this script does not force on openssl" >&2; exit 1 ;;
esac

# s_server ends when its standard input does: it reads a pipe this shell
# holds open.
mkfifo "$work/hold"
exec {hold}<> "$work/hold"
openssl_once() { # s_server's output; sets seconds, from the client's start to the server's end
    openssl s_server -accept "127.0.0.1:$port" -cert "$work/relay.crt" -key "$work/relay.key" -naccept 1 -quiet \
        "${tls[@]}" <&"$hold" > "$1" 2> "$work/s_server.err" &
    server=$!
    local start end
    for _ in $(seq 100); do
        ss -Hltn "sport = :$port" | grep -q . && break
        sleep 0.05
    done
    start=$(date +%s.%N)
    # -nocommands: the file's bytes are data, not s_client's key letters.
    openssl s_client -connect "127.0.0.1:$port" -CAfile "$work/ca.crt" -verify_return_error -quiet -no_ign_eof \
        -nocommands "${tls[@]}" < "$file" > /dev/null 2> "$work/s_client.err"
    wait "$server"
    end=$(date +%s.%N)
    server=
    seconds=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }')
}
openssl_once "$work/received"
cmp -s "$work/received" "$file" || { echo "openssl moved other bytes" >&2; cat "$work"/s_*.err >&2; exit 1; }
rm -f "$work/received"

: > "$work/link.rates"
: > "$work/openssl.rates"
for round in $(seq "$rounds"); do
    openssl_once /dev/null
    theirs=$(awk -v s="$seconds" 'BEGIN { printf "%.1f", 1024 / s }')
    ours=$(link)
    echo "round $round: link $ours MiB/s, openssl $theirs MiB/s"
    echo "$ours" >> "$work/link.rates"
    echo "$theirs" >> "$work/openssl.rates"
done
median() { sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
ours=$(median < "$work/link.rates")
theirs=$(median < "$work/openssl.rates")
chunk=$(sed -n 's/.*requests of \([0-9]*\) bytes.*/\1/p' "$work/link.out")
echo "1 GiB from the page cache, $version $cipher, one connection, $in_flight reads of $chunk bytes in flight;" \
     "$rounds rounds, medians; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "link:    $ours MiB/s"
echo "openssl: $theirs MiB/s (s_client to s_server)"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio link/openssl: %.2f\n", a / b }'
