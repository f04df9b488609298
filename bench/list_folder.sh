#!/bin/bash
# Times the JSON "list" action on a folder of small files through the real
# service in the test sandbox: the median wall time of 5 calls, the size of
# the answer, and the system calls of one call per listed entry (strace -c,
# when strace is there).
#   bench/list_folder.sh [build-dir] [files]
# Builds the service in build-dir (default build-rel) when needed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(realpath -m "${1:-build-rel}")
files=${2:-10000}

if [ -z "${VANTREL_SANDBOXED:-}" ]; then
    # A build folder made before keeps its own settings.
    [ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVANTREL_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" -j"$(nproc)" --target vantrel >/dev/null
    exec bash tests/sandbox/sandbox.sh --keep "$build" -- bash "$root/bench/list_folder.sh" "$build" "$files"
fi

source "$root/tests/service/servicetest.sh" "$build/vantrel"
mkdir -p "$work/share/big" /etc/vantrel
(cd "$work/share/big" && seq -f 'file-%05g.txt' 0 $((files - 1)) | xargs -n 1000 sh -c 'for f; do echo "$f" > "$f"; done' _)
write_config "$work/share"
start_service
trap finish EXIT
sign_in
wait_for_share /files/big/file-00000.txt

list() {
    curl -s -b "$session" -H 'Content-Type: application/json' -w '%{time_total} %{size_download}\n' \
        --data-binary '{"action":"list","path":"/files/big"}' http://127.0.0.1:8080/files/big -o "$work/list.json"
}
list > /dev/null
for _ in 1 2 3 4 5; do list; done > "$work/times"
median=$(awk '{print $1}' "$work/times" | sort -g | sed -n 3p)
echo "list of $files entries: median $median s of $(awk '{printf "%s ", $1}' "$work/times")($(awk '{print $2; exit}' "$work/times") bytes)"

if command -v strace >/dev/null; then
    trace=$work/strace.out
    strace -f -c -p "$service_pid" -o "$trace" &
    tracer=$!
    # A moment for strace to attach (a benchmark, not a test).
    sleep 0.5
    list > /dev/null
    kill -INT $tracer
    wait $tracer || true
    awk -v n="$files" '
        $1 ~ /^[0-9.]+$/ && NF >= 5 { name = $NF; calls = $4; if (name != "total") { total += calls; rows[name] = calls } }
        END {
            printf "system calls per entry: %.1f\n", total / n
            for (name in rows) if (rows[name] / n >= 0.05) printf "  %-14s %.2f\n", name, rows[name] / n
        }' "$trace" | sort -k2 -rn
fi
stop_service || true
