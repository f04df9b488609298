#!/bin/bash
# The cloud's big writes against the real service in the test sandbox, with
# the simulated cloud (tests/link/cloudrelay.py --cloud) asking: 32 FileWrite
# requests of 16 MiB, one on each data connection, all at once. The
# service's resident set (its own /proc status, VmHWM and VmRSS) peaks at
# most 128 MiB above where it stood before, and once every connection has
# answered a request after its write, it keeps at most 32 MiB of it. The
# figures mean something only without a sanitizer, whose allocator stands
# in for glibc's (CTest label "memory"); with one (SANITIZER not empty)
# only the writes themselves are checked.
#
#   tst_cloudwrites.sh path/to/vantrel [SANITIZER]
set -uo pipefail

source "$(dirname "$0")/servicetest.sh" "$1"
source "$(dirname "$0")/cloudtest.sh"
sanitizer=${2:-}

connections=32
mib=$((1024 * 1024))
payload=$((16 * mib))
peak_bound=$((128 * mib))
held_bound=$((32 * mib))
H=$(python3 -c 'import socket; print(socket.gethostname())')
F="$H/files"
share="$work/share"
mkdir -p "$share"
head -c "$payload" /dev/urandom > "$work/big.bin"
head -c 1000 /dev/urandom > "$work/small.bin"
big_sha=$(sha256sum < "$work/big.bin" | cut -d' ' -f1)

cleanup() { stop_watch; show_cloud_reports; stop_relay; }
# status_bytes KEY: the service's figure of /proc/PID/status, in bytes.
status_bytes() { awk -v key="$1:" '$1 == key { print $2 * 1024 }' "/proc/$service_pid/status"; }
# each_connection COMMAND REPORT: COMMAND (with @ for the connection's
# number) sent on every data connection at once, then each REPORT (with @)
# waited for since the line $from; prints the reports.
each_connection() {
    local i
    for i in $(seq "$connections"); do relay "${1//@/$i}"; done
    for i in $(seq "$connections"); do wait_line "$from" "${2//@/$i}" 600 || echo "missing $i"; done
}

start_relay || { fail "the simulated cloud starts"; cleanup; finish; exit 1; }
cloud_config true "files=$share"
relay "datasockets $connections"
# One frame for each whole write.
relay "storechunk $payload"
start_cloud_service
check "the command connection comes up" wait_line 0 '^connected command ' 60
grep -q '^connected command ' "$work/relay.out" || no_link=1
check "all $connections data connections come up" wait_line 0 "^connected data$connections " 300

# A first small write on each pays for what every later one shares.
from=$(mark)
warm=$(each_connection "store data@ warm@ $work/small.bin $F/warm@.bin" "^stored data@ warm@ ")
check "a small write on each connection" all [ "$(grep -c ' bytes=1000 ' <<< "$warm")" = "$connections" ]

before=$(status_bytes VmRSS)
echo 5 > "/proc/$service_pid/clear_refs"
from=$(mark)
stored=$(each_connection "store data@ big@ $work/big.bin $F/big@.bin" "^stored data@ big@ ")
peak=$(status_bytes VmHWM)
check "$connections writes of 16 MiB at once: each whole, in one request" \
    [ "$(grep -c " bytes=$payload sha256=$big_sha writes=1\$" <<< "$stored")" = "$connections" ]
# Each worker serves its connection's frames in order: the answer to a
# ping after the write comes once that write's buffers are gone.
from=$(mark)
pinged=$(each_connection "request data@ ping@ Ping" "^reply data@ ping@ ")
check "each connection answers after its write" [ "$(grep -cE ' PingReply OK( |$)' <<< "$pinged")" = "$connections" ]
held=$(status_bytes VmRSS)
echo "resident before $((before / mib)) MiB, peak $(( (peak - before) / mib )) MiB above it," \
    "$(( (held - before) / mib )) MiB kept"
if [ -z "$sanitizer" ]; then
    check "the writes peak at most 128 MiB above the service's size before" [ $((peak - before)) -le "$peak_bound" ]
    check "at most 32 MiB is kept once they are answered" [ $((held - before)) -le "$held_bound" ]
fi
same=0
for i in $(seq "$connections"); do cmp -s "$share/big$i.bin" "$work/big.bin" && same=$((same + 1)); done
check "every file byte for byte on disk" [ "$same" = "$connections" ]

check "the service stops" stop_cloud_service
cleanup
finish
