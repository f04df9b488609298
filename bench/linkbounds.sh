#!/bin/bash
# The link under a hostile cloud, with the real service and the simulated
# cloud (tests/link/cloudrelay.py --cloud) in the test sandbox:
#  - the service's resident memory before, at its peak (VmHWM) and settled
#    while 32 data connections each get a 16 MiB FileWrite at once;
#  - how long GET / takes while the cloud floods the command connection
#    with Pings, first reading what the device answers, then not reading
#    the connection at all.
#   bench/linkbounds.sh [build-dir | vantrel-program] [pings]    (as root)
# BUILD_TYPE (default Release) is the build type the build folder gets; a
# program given is used as it is.
set -euo pipefail
if [ -z "${VANTREL_SANDBOXED:-}" ]; then
    cd "$(dirname "$0")/.."
    program=$(realpath -m "${1:-build-rel}")
    if [ ! -f "$program" ]; then
        cmake -S . -B "$program" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" -DVANTREL_BUILD_TESTS=OFF >/dev/null
        cmake --build "$program" -j3 --target vantrel >/dev/null
        program=$program/vantrel
    fi
    exec bash tests/sandbox/sandbox.sh --keep "$(dirname "$program")" -- bash "$0" "$program" "${2:-100000}"
fi
set +e
source tests/service/servicetest.sh "$1"
source tests/service/cloudtest.sh
pings=$2
connections=32
mib=$((1024 * 1024))
size=$((16 * mib))
H=$(python3 -c 'import socket; print(socket.gethostname())')
trap 'stop_watch; stop_relay; finish >/dev/null' EXIT

status_kib() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$service_pid/status"; }
mib_of() { echo "$(( $1 / 1024 )) MiB"; }
# get_times N: N GETs of / one after another; prints the longest and the median, in ms.
get_times() {
    for _ in $(seq 1 "$1"); do
        curl -s -o /dev/null --max-time 300 -w '%{time_total}\n' http://127.0.0.1:8080/
    done | sort -n | awk '{ t[NR] = $1 * 1000 } END { printf "longest %.0f ms, median %.0f ms\n", t[NR], t[int((NR + 1) / 2)] }'
}

mkdir -p "$work/share"
start_relay || { echo "the simulated cloud does not start" >&2; exit 1; }
relay "datasockets $connections"
relay "storechunk $size"
cloud_config true
start_cloud_service
wait_line 0 "^connected data$connections " 120 >/dev/null || { echo "not all data connections came up" >&2; exit 1; }
# The first notices and requests are by.
sleep 2

head -c "$size" /dev/urandom > "$work/write.bin"
before=$(status_kib VmRSS)
from=$(mark)
for n in $(seq 1 "$connections"); do
    relay "store data$n w$n $work/write.bin $H/files/w$n.bin"
done
for _ in $(seq 1 3000); do
    [ "$(count_since "$from" '^stored ')" -ge "$connections" ] && break
    sleep 0.1
done
peak=$(status_kib VmHWM)
sleep 5
settled=$(status_kib VmRSS)
stored=$(count_since "$from" "^stored .* bytes=$size ")
echo "$connections x 16 MiB FileWrite: $stored stored; resident before $(mib_of "$before"), peak $(mib_of "$peak"), settled $(mib_of "$settled")"
since "$from" | grep '^stored .* failed' | cut -d' ' -f1-6 | sort | uniq -c | head -3

ping_hex=$(python3 -c 'import sys; sys.path.insert(0, "tests/link"); import linkwire
print(linkwire.encode(linkwire.Message("Ping", "NotYethandled")).hex())')
echo "GET / at rest: $(get_times 10)"
relay "burst command $pings $ping_hex"
echo "GET / while $pings Pings come in, the cloud reading: $(get_times 20)"
relay "stall command"
relay "burst command $pings $ping_hex"
echo "GET / while $pings Pings come in, the cloud not reading: $(get_times 20)"
grep -h "Pings dropped\|Link peer does not read\|Link write timed out" "$work/service.err" | sed 's/^[0-9: -]*//' | sort | uniq -c | head -5
