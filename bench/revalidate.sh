#!/bin/bash
# Times the revalidation of pictures derived from a 3000x2000 JPEG
# ("?getIcon=64", "?preview") through the real service in the test sandbox:
# the median wall time of the full answer and of a 304 for its ETag, and
# their ratio; beside them nginx's 200 and 304 of the JPEG itself.
#   bench/revalidate.sh [build-dir] [rounds]
# Builds the service in build-dir (default build-rel) when needed. Installs
# nginx when it is missing; BENCH_WITHOUT_NGINX=1 leaves nginx out.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(realpath -m "${1:-build-rel}")
rounds=${2:-21}
nginx_port=18081

if [ -z "${VANTREL_SANDBOXED:-}" ]; then
    . bench/nginx.sh
    ensure_nginx
    # A build folder made before keeps its own settings.
    [ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVANTREL_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" -j"$(nproc)" --target vantrel bench_makephoto >/dev/null
    exec bash tests/sandbox/sandbox.sh --keep "$build" -- bash "$root/bench/revalidate.sh" "$build" "$rounds"
fi

source "$root/tests/service/servicetest.sh" "$build/vantrel"
# nginx's workers read the share as another user.
chmod 755 "$work"
mkdir -p "$work/share/www" /etc/vantrel
"$build/bench/bench_makephoto" 3000x2000 "$work/share/www/photo.jpg"
chmod 644 "$work/share/www/photo.jpg"
write_config "$work/share"
start_service
trap finish EXIT
sign_in
wait_for_share /files/www/photo.jpg

. "$root/bench/nginx.sh"
start_nginx "$work/nginx" "$work/share/www" "$nginx_port" ""
if [ -n "$nginx" ]; then
    trap 'kill $nginx_pid 2>/dev/null; finish' EXIT
    wait_for_port "$nginx_port"
fi

median() { sort -g | awk '{v[NR] = $1} END {printf "%.2f", v[int((NR + 1) / 2)] * 1000}'; }
# timed URL [header]: the median of the rounds in ms; every answer must have the status.
timed() { # status url [header] [cookie]
    local status=$1 url=$2 header=${3:-} cookie=${4:-}
    for _ in $(seq "$rounds"); do
        curl -s -o /dev/null ${cookie:+-b "$cookie"} ${header:+-H "$header"} -w '%{http_code} %{time_total}\n' "$url"
    done > "$work/times"
    awk -v s="$status" '$1 != s {bad = 1} END {exit bad}' "$work/times" \
        || { echo "$url answered $(awk '{print $1}' "$work/times" | sort -u | tr '\n' ' ')instead of $status" >&2; exit 1; }
    awk '{print $2}' "$work/times" | median
}
etag_of() { # url [cookie]
    curl -s -o /dev/null -D - ${2:+-b "$2"} "$1" | sed -n 's/^ETag: //Ip' | tr -d '\r'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

echo "3000x2000 JPEG, $(stat -c %s "$work/share/www/photo.jpg") bytes; medians of $rounds on $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-22s %10s %10s %7s\n' "" "200 (ms)" "304 (ms)" ratio
for query in getIcon=64 preview; do
    url="http://127.0.0.1:8080/files/www/photo.jpg?$query"
    tag=$(etag_of "$url" "$session")
    full=$(timed 200 "$url" "" "$session")
    again=$(timed 304 "$url" "If-None-Match: $tag" "$session")
    printf '%-22s %10s %10s %7s\n' "vantrel ?$query" "$full" "$again" "$(ratio "$again" "$full")"
done
if [ -n "$nginx" ]; then
    url="http://127.0.0.1:$nginx_port/www/photo.jpg"
    tag=$(etag_of "$url")
    full=$(timed 200 "$url")
    again=$(timed 304 "$url" "If-None-Match: $tag")
    printf '%-22s %10s %10s %7s\n' "nginx, the JPEG" "$full" "$again" "$(ratio "$again" "$full")"
fi
stop_service || true
