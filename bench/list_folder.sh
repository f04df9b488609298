#!/bin/bash
# Times the JSON "list" action on a folder of one-line text files (each its
# own description) through the real service in the test sandbox, beside
# nginx's JSON autoindex of the same folder: the median wall time of 5
# calls of each, taken in turns, their speed ratio, the size of the answers,
# and the service's system calls of one call per listed entry (strace -c,
# when strace is there).
#   bench/list_folder.sh [build-dir] [files]
# Builds the service in build-dir (default build-rel) when needed. Installs
# nginx when it is missing; BENCH_WITHOUT_NGINX=1 leaves nginx out.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(realpath -m "${1:-build-rel}")
files=${2:-10000}
nginx_port=18081

if [ -z "${VANTREL_SANDBOXED:-}" ]; then
    . bench/nginx.sh
    ensure_nginx
    # A build folder made before keeps its own settings.
    [ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVANTREL_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" -j"$(nproc)" --target vantrel >/dev/null
    exec bash tests/sandbox/sandbox.sh --keep "$build" -- bash "$root/bench/list_folder.sh" "$build" "$files"
fi

source "$root/tests/service/servicetest.sh" "$build/vantrel"
# nginx's workers read the folder as another user.
chmod 755 "$work"
mkdir -p "$work/share/big" /etc/vantrel
(cd "$work/share/big" && seq -f 'file-%05g.txt' 0 $((files - 1)) | xargs -n 1000 sh -c 'for f; do echo "$f" > "$f"; done' _)
chmod -R a+rX "$work/share"
write_config "$work/share"
start_service
trap finish EXIT
sign_in
wait_for_share /files/big/file-00000.txt

. "$root/bench/nginx.sh"
start_nginx "$work/nginx" "$work/share" "$nginx_port" "location /big/ { autoindex on; autoindex_format json; }"
if [ -n "$nginx" ]; then
    trap 'kill $nginx_pid 2>/dev/null; finish' EXIT
    wait_for_port "$nginx_port"
fi

list() {
    curl -s -b "$session" -H 'Content-Type: application/json' -w '%{time_total} %{size_download}\n' \
        --data-binary '{"action":"list","path":"/files/big"}' http://127.0.0.1:8080/files/big -o "$work/list.json"
}
nginx_list() { curl -s -w '%{time_total} %{size_download}\n' "http://127.0.0.1:$nginx_port/big/" -o "$work/nginx.json"; }
list > /dev/null
[ -z "$nginx" ] || nginx_list > /dev/null
: > "$work/nginx.times"
for _ in 1 2 3 4 5; do
    list >> "$work/times"
    [ -z "$nginx" ] || nginx_list >> "$work/nginx.times"
done
median_of() { awk '{print $1}' "$1" | sort -g | sed -n 3p; }
median=$(median_of "$work/times")
echo "list of $files entries: median $median s of $(awk '{printf "%s ", $1}' "$work/times")($(awk '{print $2; exit}' "$work/times") bytes)"
if [ -n "$nginx" ]; then
    nginx_median=$(median_of "$work/nginx.times")
    echo "nginx's JSON autoindex: median $nginx_median s of $(awk '{printf "%s ", $1}' "$work/nginx.times")($(awk '{print $2; exit}' "$work/nginx.times") bytes)"
    awk -v a="$nginx_median" -v b="$median" 'BEGIN {printf "speed ratio (nginx time over ours): %.2f\n", a / b}'
fi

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
