#!/bin/bash
# The real service in the test sandbox with a published folder of 20,000
# files: one visitor's listing and sixteen at once, without a session. Each
# answer holds every entry and is byte for byte the single listing; the
# service's resident memory stays within its budget while they are answered
# (VmHWM) and goes back once they are (VmRSS).
#
#   tst_listmemory.sh path/to/vantrel
set -uo pipefail

source "$(dirname "$0")/servicetest.sh" "$1"
# Freed blocks go back at once, so the figures are the program's own.
export ASAN_OPTIONS="quarantine_size_mb=0:malloc_context_size=0:${ASAN_OPTIONS}"
files=20000
visitors=16
# Added to the resident memory before the listings, in KiB.
single_budget=$((8 * 1024))
parallel_budget=$((128 * 1024))
settled_budget=$((16 * 1024))
# An AddressSanitizer build pads every block and keeps shadow memory, and
# its allocator gives freed memory back on a clock of its own.
sanitized=
if grep -q __asan_init "$vantrel"; then
    sanitized=1
    single_budget=$((single_budget * 2)) parallel_budget=$((parallel_budget * 2))
fi

share="$work/share"
mkdir -p "$share/big" /etc/vantrel
(cd "$share/big" && seq -f 'file-%05g.txt' 0 $((files - 1)) | xargs touch)
write_config "$share"
start_service
sign_in
check "signed in with the device key" [ -n "$session" ]
wait_for_share /files/big/file-00000.txt

publish_folder /files/big

# list OUT: the visitor's listing of the published folder.
list() { curl -s -o "$1" -H 'Content-Type: application/json' -H 'Accept: application/json' \
    --data-binary "{\"action\":\"list\",\"path\":\"$link\"}" "http://127.0.0.1:8080$link"; }
entries() { python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))["list"]))' "$1"; }

# A first listing warms what every later one shares (the link, the folder).
list "$work/warm.json"
check "a listing holds every entry" [ "$(entries "$work/warm.json")" = "$files" ]
baseline=$(rss_kib)
reset_peak
list "$work/single.json"
single_added=$(($(peak_kib) - baseline))
echo "one listing: $((single_added / 1024)) MiB added at its peak"
check "one listing adds at most $((single_budget / 1024)) MiB ($single_added KiB)" [ "$single_added" -le "$single_budget" ]
check "the same listing twice is the same text" cmp -s "$work/warm.json" "$work/single.json"

reset_peak
pids=()
for i in $(seq "$visitors"); do
    list "$work/visitor-$i.json" &
    pids+=($!)
done
wait "${pids[@]}"
parallel_added=$(($(peak_kib) - baseline))
echo "$visitors listings at once: $((parallel_added / 1024)) MiB added at the peak"
check "$visitors listings at once add at most $((parallel_budget / 1024)) MiB ($parallel_added KiB)" \
    [ "$parallel_added" -le "$parallel_budget" ]
same=0
for i in $(seq "$visitors"); do
    cmp -s "$work/single.json" "$work/visitor-$i.json" && [ "$(entries "$work/visitor-$i.json")" = "$files" ] \
        && same=$((same + 1))
done
check "each of the $visitors answers is the single listing with $files entries" [ "$same" = "$visitors" ]

check_settled /files/big/file-00000.txt "$baseline" "$settled_budget"

stop_service || fail "service stops"
finish
