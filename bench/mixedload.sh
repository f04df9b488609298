#!/bin/bash
# The mixed load against the real service, inside the test sandbox (the
# service writes /etc/vantrel): listings of a folder of 2,000 files, GETs of
# a 1 MiB file, thumbnails and previews of twelve pictures (PNGs of 800 x
# 600, JPEGs of 3000 x 2000), PUT uploads of 256 KiB, from CONNECTIONS
# clients (bench/mixedload.py). Each kind alone for KIND_SECONDS, then IDLE
# seconds without a request and the service's resident set against its
# start; then all kinds in turn for SOAK_SECONDS and SOAK_IDLE seconds
# idle. Prints the operations a second and the MiB kept after each.
# With a second binary (another build, say before a change) every phase
# runs on both, one after the other, and the ratios are printed.
#   bench/mixedload.sh VANTREL [OTHER_VANTREL]
# KIND_SECONDS (20), IDLE (10), SOAK_SECONDS (600), SOAK_IDLE (30),
# CONNECTIONS (16) in the environment.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 1 ] || { echo "usage: $0 VANTREL [OTHER_VANTREL]" >&2; exit 2; }
binaries=()
for binary in "$@"; do binaries+=("$(realpath "$binary")"); done
if [ -z "${VANTREL_SANDBOXED:-}" ]; then
    keep=()
    for binary in "${binaries[@]}"; do keep+=(--keep "$(dirname "$binary")"); done
    exec bash "$here/../tests/sandbox/sandbox.sh" "${keep[@]}" -- bash "$here/mixedload.sh" "${binaries[@]}"
fi
command -v vips >/dev/null || { echo "needs vips (apt-get install libvips-tools)" >&2; exit 2; }
kind_seconds=${KIND_SECONDS:-20}
idle=${IDLE:-10}
soak_seconds=${SOAK_SECONDS:-600}
soak_idle=${SOAK_IDLE:-30}
connections=${CONNECTIONS:-16}
port=18080
work=$(mktemp -d /tmp/mixedload.XXXXXX)
service=
cleanup() { [ -n "$service" ] && kill "$service" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

share="$work/share"
mkdir -p "$share/list" "$share/pictures" "$share/uploads"
(cd "$share/list" && seq -f 'file-%05g.txt' 0 1999 | xargs touch)
head -c $((1024 * 1024)) /dev/urandom > "$share/mid.bin"
# noise_picture FILE WIDTH HEIGHT: a picture that does not compress away.
noise_picture() {
    vips gaussnoise "$work/noise.v" "$2" "$3" --mean 128 --sigma 50
    vips cast "$work/noise.v" "$work/noise8.v" uchar
    vips bandjoin "$work/noise8.v $work/noise8.v $work/noise8.v" "$1"
}
for i in 0 1 2 3 4 5; do
    noise_picture "$share/pictures/p$i.png" 800 600
    noise_picture "$work/j.v" 3000 2000
    vips copy "$work/j.v" "$share/pictures/j$i.jpg[Q=90]"
done
rm -f "$work"/*.v

mkdir -p /etc/vantrel
printf '[Network]\nkeyLogin=true\nconnect=false\n\n[FileNode]\nPort=%s\nLocalhost=true\n\n[Webchannel]\nPort=18899\n\n[Shares]\nfiles=%s\n' \
    "$port" "$share" > /etc/vantrel/vantrel.conf

resident_mib() { awk '$1 == "VmRSS:" { printf "%.1f", $2 / 1024 }' "/proc/$service/status"; }
# run_on BINARY: every phase against a service of that binary; figures to $work/figures.BINARY-INDEX
run_on() {
    local binary=$1 out=$2
    rm -f /etc/vantrel/device.id
    "$binary" >"$work/service.log" 2>&1 &
    service=$!
    until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do sleep 0.1; done
    until [ -s /etc/vantrel/device.id ]; do sleep 0.1; done
    local cookie
    cookie=$(curl -s -D - -o /dev/null --data-urlencode "key=$(tr -d '\n' < /etc/vantrel/device.id)" \
        "http://127.0.0.1:$port/login" | sed -n 's/^[Ss]et-[Cc]ookie: \([^;]*\).*/\1/p' | tr -d '\r' | paste -sd';' \
        | sed 's/;/; /g')
    sleep "$idle"
    local start; start=$(resident_mib)
    echo "start $start" > "$out"
    for kind in list get thumb upload; do
        local rate; rate=$(python3 "$here/mixedload.py" "$port" "$cookie" "$kind_seconds" "$connections" "$kind" \
            | tee "$work/$kind.out" | awk '$1 == "all" { print $3 }')
        sleep "$idle"
        echo "$kind $rate $(awk -v a="$(resident_mib)" -v b="$start" 'BEGIN { printf "%.1f", a - b }') $(awk '$1 != "all" { e += $3 } END { print e + 0 }' "$work/$kind.out")" >> "$out"
    done
    local rate; rate=$(python3 "$here/mixedload.py" "$port" "$cookie" "$soak_seconds" "$connections" mixed \
        | tee "$work/mixed.out" | awk '$1 == "all" { print $3 }')
    sleep "$soak_idle"
    echo "soak $rate $(awk -v a="$(resident_mib)" -v b="$start" 'BEGIN { printf "%.1f", a - b }') $(awk '$1 != "all" { e += $3 } END { print e + 0 }' "$work/mixed.out")" >> "$out"
    "$binary" -q >/dev/null 2>&1 || true
    wait "$service" 2>/dev/null || true
    service=
    rm -rf "$share/uploads"/*
}

index=0
for binary in "${binaries[@]}"; do
    run_on "$binary" "$work/figures.$index"
    echo "== $binary: start $(awk '$1 == "start" { print $2 }' "$work/figures.$index") MiB resident;" \
        "ops/s, MiB kept after ${idle} s idle (soak: ${soak_seconds} s, ${soak_idle} s idle), errors"
    awk '$1 != "start" { printf "%-7s %8s ops/s  %6s MiB kept  %s errors\n", $1, $2, $3, $4 }' "$work/figures.$index"
    index=$((index + 1))
done
if [ "$index" = 2 ]; then
    echo "== ratios, first / second: ops/s"
    join <(grep -v '^start' "$work/figures.0" | sort) <(grep -v '^start' "$work/figures.1" | sort) \
        | awk '{ printf "%-7s %.2f\n", $1, ($5 > 0 ? $2 / $5 : 0) }'
fi
