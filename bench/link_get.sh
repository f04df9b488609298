#!/bin/bash
# A visitor's GETs by public link against the owner's GETs with a session,
# the real service inside the test sandbox: a folder of 2,000 small files is
# published, and the same 400 of its files are fetched both ways on one
# kept-alive connection, in alternating rounds. Prints the best time of each
# way and their ratio (link over session).
#   bench/link_get.sh [build-dir] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(realpath -m "${1:-build-rel}")
rounds=${2:-5}

if [ -z "${VANTREL_SANDBOXED:-}" ]; then
    [ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVANTREL_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" -j"$(nproc)" --target vantrel >/dev/null
    exec bash tests/sandbox/sandbox.sh --keep "$build" -- bash "$root/bench/link_get.sh" "$build" "$rounds"
fi

port=18080
files=2000
fetched=400
work=$(mktemp -d /tmp/link-get-bench.XXXXXX)
mkdir -p "$work/share/bulk"
for i in $(seq 0 $((files - 1))); do printf 'file %05d\n' "$i" > "$work/share/bulk/f$i.bin"; done

mkdir -p /etc/vantrel
cat > /etc/vantrel/vantrel.conf <<CONF
[Network]
keyLogin=true
connect=false

[FileNode]
Port=$port
Localhost=true

[Webchannel]
Port=18899

[Shares]
bench=$work/share
CONF

"$build/vantrel" > "$work/vantrel.log" 2>&1 &
service=$!
trap 'kill $service 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

box=http://127.0.0.1:$port
for _ in $(seq 100); do
    [ -s /etc/vantrel/device.id ] && curl -s -o /dev/null "$box/" && break
    sleep 0.1
done
key=$(cat /etc/vantrel/device.id)
cookie=$(curl -s -D - -o /dev/null --data-urlencode "key=$key" "$box/login" \
    | sed -n 's/^Set-Cookie: \([^;]*\).*/\1/p' | tr -d '\r')
[ -n "$cookie" ] || { echo "cannot sign in" >&2; exit 1; }
for _ in $(seq 100); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' -b "$cookie" "$box/bench/bulk/f0.bin")" = 200 ] && break
    sleep 0.1
done
link=$(curl -s -b "$cookie" -H 'Content-Type: application/json' \
    --data-binary '{"action":"shareByLink","item":"/bench/bulk","linkData":{}}' "$box/bench/" \
    | sed -n 's/.*"link":"\([^"]*\)".*/\1/p')
[ -n "$link" ] || { echo "cannot publish the folder" >&2; exit 1; }

# One curl, one connection, the same files each way.
urls() { # base
    for i in $(seq 0 $((files / fetched)) $((files - 1))); do
        printf 'url = "%s/f%d.bin"\noutput = "/dev/null"\n' "$1" "$i"
    done
}
urls "$box/bench/bulk" > "$work/session.urls"
urls "$box$link" > "$work/link.urls"
for way in session link; do
    [ "$(grep -c '^url' "$work/$way.urls")" = "$fetched" ] || { echo "not $fetched URLs" >&2; exit 1; }
done
[ "$(curl -s -b "$cookie" "$box/bench/bulk/f5.bin")" = "file 00005" ] || { echo "wrong body by session" >&2; exit 1; }
[ "$(curl -s "$box$link/f5.bin")" = "file 00005" ] || { echo "wrong body by link" >&2; exit 1; }

fetch() { # way [cookie]
    local start end codes
    start=$(date +%s.%N)
    codes=$(curl -s ${2:+-b "$2"} -w '%{http_code}\n' -K "$work/$1.urls" | sort -u | tr '\n' ' ')
    end=$(date +%s.%N)
    [ "$codes" = "200 " ] || echo "$1: answers $codes" >&2
    awk -v s="$start" -v e="$end" 'BEGIN {printf "%.3f\n", e - s}'
}
fetch session "$cookie" > /dev/null
fetch link > /dev/null
: > "$work/session.times"
: > "$work/link.times"
for _ in $(seq "$rounds"); do
    fetch session "$cookie" >> "$work/session.times"
    fetch link >> "$work/link.times"
done
best() { sort -g | head -1; }
session_best=$(best < "$work/session.times")
link_best=$(best < "$work/link.times")
echo "$fetched GETs of files in a published folder of $files, one connection, best of $rounds, $(nproc) cores"
printf '%-12s %8s s\n' "session" "$session_best" "link" "$link_best"
awk -v l="$link_best" -v s="$session_best" 'BEGIN {printf "link / session: %.2f\n", l / s}'
