#!/bin/bash
# Serves the same 4 KiB body from the HTTP engine (bench/httpserver.cpp) and
# from Debian's nginx side by side, keep-alive off on both, loads each with
# wrk in alternating rounds, and prints the requests per second of both and
# their ratio.
#   bench/http.sh [build-dir] [rounds] [duration]
# Needs nginx and wrk (apt-get install -y nginx wrk).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-rel}
rounds=${2:-2}
duration=${3:-10s}
threads=${WRK_THREADS:-2}
connections=${WRK_CONNECTIONS:-32}
ours_port=${OURS_PORT:-18080}
nginx_port=${NGINX_PORT:-18081}
command -v wrk >/dev/null || { echo "needs wrk (apt-get install -y wrk)" >&2; exit 2; }
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || { echo "needs nginx (apt-get install -y nginx)" >&2; exit 2; }

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVANTREL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target bench_httpserver >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
# nginx's workers drop root, so what they serve must be readable by all.
chmod 755 "$work"
mkdir -p "$work/www"
head -c 4096 /dev/zero | tr '\0' 'x' > "$work/www/body"
chmod 644 "$work/www/body"
. bench/nginx.sh
nginx_conf "$work" "$nginx_port" "default_type text/plain;" "location / { try_files /body =404; }"

"$build/bench/bench_httpserver" "$ours_port" > "$work/ours.log" 2>&1 &
pids+=($!)
"$nginx" -c "$work/nginx.conf" -p "$work" > "$work/nginx.log" 2>&1 &
pids+=($!)

ready() { # port
    for _ in $(seq 100); do
        if curl -fs -o /dev/null "http://127.0.0.1:$1/"; then return 0; fi
        sleep 0.1
    done
    echo "nothing answers on port $1" >&2
    cat "$work"/*.log >&2 || true
    exit 1
}
ready "$ours_port"
ready "$nginx_port"
[ "$(curl -fs "http://127.0.0.1:$ours_port/" | wc -c)" = 4096 ] || { echo "wrong body from the engine" >&2; exit 1; }
[ "$(curl -fs "http://127.0.0.1:$nginx_port/" | wc -c)" = 4096 ] || { echo "wrong body from nginx" >&2; exit 1; }

load() { # port -> requests per second
    wrk -t"$threads" -c"$connections" -d"$duration" "http://127.0.0.1:$1/" > "$work/wrk.out"
    if grep -q "Non-2xx\|Socket errors" "$work/wrk.out"; then
        grep "Non-2xx\|Socket errors" "$work/wrk.out" >&2
    fi
    awk '/Requests\/sec:/ {print $2}' "$work/wrk.out"
}
: > "$work/ours.rates"
: > "$work/nginx.rates"
for round in $(seq "$rounds"); do
    ours=$(load "$ours_port")
    theirs=$(load "$nginx_port")
    echo "round $round: vantrel $ours req/s, nginx $theirs req/s"
    echo "$ours" >> "$work/ours.rates"
    echo "$theirs" >> "$work/nginx.rates"
done
mean() { awk '{s += $1} END {printf "%.0f", s / NR}'; }
ours=$(mean < "$work/ours.rates")
theirs=$(mean < "$work/nginx.rates")
echo "4 KiB body, keep-alive off, wrk -t$threads -c$connections -d$duration, $rounds rounds each, $(nproc) cores"
echo "vantrel: $ours req/s"
echo "nginx:   $theirs req/s ($(nproc) workers)"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio vantrel/nginx: %.2f\n", a / b }'
