#!/bin/bash
# The real service against Debian's nginx, side by side on 127.0.0.1, inside
# the test sandbox (the service writes /etc/vantrel): one client downloading
# 1 GiB, 32 clients downloading 64 MiB at once (aggregate rate and the
# service's peak memory), a 4 KiB file under wrk on kept-alive connections
# and with "Connection: close", and the JSON listing of a folder of 10,000
# files against nginx's JSON autoindex of it. Prints both figures and their
# ratio for each. nginx runs NGINX_WORKERS workers (default 2).
#   bench/serve.sh [build-dir] [rounds]
# SERVE_SMALL_ONLY=1 leaves the big downloads out. SERVE_CPUS (a taskset
# list, such as 2,3) puts the service and nginx on the same cores, and
# CLIENT_CPUS the clients (wrk, curl) on others.
# Installs nginx and wrk when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(realpath -m "${1:-build-rel}")
rounds=${2:-3}

if [ -z "${VANTREL_SANDBOXED:-}" ]; then
    if ! command -v wrk >/dev/null || ! { command -v nginx >/dev/null || [ -x /usr/sbin/nginx ]; }; then
        apt-get install -y --no-install-recommends nginx wrk >/dev/null \
            || { echo "needs nginx and wrk (apt-get install -y nginx wrk)" >&2; exit 2; }
    fi
    # A build folder made before keeps its own settings.
    [ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVANTREL_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" -j"$(nproc)" --target vantrel >/dev/null
    exec bash tests/sandbox/sandbox.sh --keep "$build" -- bash "$root/bench/serve.sh" "$build" "$rounds"
fi

nginx=$(command -v nginx || echo /usr/sbin/nginx)
ours_port=18080
nginx_port=18081
nginx_alive_port=18082
list_files=10000
export NGINX_WORKERS=${NGINX_WORKERS:-2}
work=$(mktemp -d /tmp/serve-bench.XXXXXX)
chmod 755 "$work"
mkdir -p "$work/www"
big=${SERVE_SMALL_ONLY:+0}
head -c $((${big:-1024} * 1024 * 1024)) /dev/urandom > "$work/www/big.bin"
head -c $((${big:-64} * 1024 * 1024)) /dev/urandom > "$work/www/mid.bin"
head -c 4096 /dev/zero | tr '\0' 'x' > "$work/www/small.txt"
mkdir -p "$work/www/list"
(cd "$work/www/list" && seq -f 'file-%05g.txt' 0 $((list_files - 1)) | xargs touch)
chmod 644 "$work"/www/*.* "$work"/www/list/*

mkdir -p /etc/vantrel
cat > /etc/vantrel/vantrel.conf <<CONF
[Network]
keyLogin=true
connect=false

[FileNode]
Port=$ours_port
Localhost=true

[Webchannel]
Port=18899

[Shares]
bench=$work/www
CONF

. "$root/bench/nginx.sh"
nginx_conf "$work" "$nginx_port" "sendfile on; default_type application/octet-stream;" \
    "location /list/ { autoindex on; autoindex_format json; }" \
    "server { listen 127.0.0.1:$nginx_alive_port; root $work/www; keepalive_timeout 75; keepalive_requests 1000000; }"

on_cpus() { # list command...
    local cpus=$1
    shift
    if [ -n "$cpus" ]; then taskset -c "$cpus" "$@"; else "$@"; fi
}
# In the background the command itself, not a shell around it: its
# process id is the one to measure and to end.
start_on_cpus() { # list command...
    local cpus=$1
    shift
    if [ -n "$cpus" ]; then exec taskset -c "$cpus" "$@"; else exec "$@"; fi
}
start_on_cpus "${SERVE_CPUS:-}" "$build/vantrel" > "$work/vantrel.log" 2>&1 &
service=$!
start_on_cpus "${SERVE_CPUS:-}" "$nginx" -c "$work/nginx.conf" -p "$work" > "$work/nginx.log" 2>&1 &
nginx_pid=$!
trap 'kill $service $nginx_pid 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

for _ in $(seq 100); do
    curl -fs -o /dev/null "http://127.0.0.1:$nginx_port/small.txt" && [ -s /etc/vantrel/device.id ] \
        && curl -s -o /dev/null "http://127.0.0.1:$ours_port/" && break
    sleep 0.1
done
key=$(cat /etc/vantrel/device.id)
cookie=$(curl -s -D - -o /dev/null --data-urlencode "key=$key" "http://127.0.0.1:$ours_port/login" \
    | sed -n 's/^Set-Cookie: \([^;]*\).*/\1/p' | tr -d '\r')
[ -n "$cookie" ] || { echo "cannot sign in" >&2; exit 1; }
ours_url="http://127.0.0.1:$ours_port/bench"
nginx_url="http://127.0.0.1:$nginx_port"
cmp -s <(curl -fs -b "$cookie" "$ours_url/mid.bin") "$work/www/mid.bin" || { echo "wrong body from vantrel" >&2; exit 1; }
cmp -s <(curl -fs "$nginx_url/mid.bin") "$work/www/mid.bin" || { echo "wrong body from nginx" >&2; exit 1; }

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
peak_kib() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }
reset_peak() { echo 5 > "/proc/$1/clear_refs"; }
best() { sort -g | head -1; }
mean() { awk '{s += $1} END {printf "%.1f", s / NR}'; }

# One client, 1 GiB: the best of the rounds, in MiB/s.
single() { # url [cookie]
    for _ in $(seq "$rounds"); do
        curl -s -o /dev/null ${2:+-b "$2"} -w '%{time_total}\n' "$1/big.bin"
    done | best | awk '{printf "%.0f", 1024 / $1}'
}
ours_single=0 nginx_single=1 ours_parallel=0 nginx_parallel=1
[ -n "${SERVE_SMALL_ONLY:-}" ] || ours_single=$(single "$ours_url" "$cookie")
[ -n "${SERVE_SMALL_ONLY:-}" ] || nginx_single=$(single "$nginx_url")

# 32 clients, 64 MiB each: aggregate MiB/s over the wall time.
parallel() { # url [cookie]
    local start end
    start=$(date +%s.%N)
    for _ in $(seq 32); do
        curl -s -o /dev/null ${2:+-b "$2"} "$1/mid.bin" &
    done
    wait $(jobs -p | grep -v -e "^$service\$" -e "^$nginx_pid\$") 2>/dev/null || true
    end=$(date +%s.%N)
    awk -v s="$start" -v e="$end" 'BEGIN {printf "%.0f", 32 * 64 / (e - s)}'
}
baseline=$(rss_kib "$service")
reset_peak "$service"
[ -n "${SERVE_SMALL_ONLY:-}" ] || ours_parallel=$(parallel "$ours_url" "$cookie")
ours_peak=$(peak_kib "$service")
[ -n "${SERVE_SMALL_ONLY:-}" ] || nginx_parallel=$(parallel "$nginx_url")

# 4 KiB under wrk, kept alive and with "Connection: close".
small() { # url [extra header] [cookie]
    on_cpus "${CLIENT_CPUS:-}" wrk -t2 -c32 -d10s ${2:+-H "$2"} ${3:+-H "Cookie: $3"} "$1/small.txt" > "$work/wrk.out"
    grep -q "Non-2xx\|Socket errors" "$work/wrk.out" && grep "Non-2xx\|Socket errors" "$work/wrk.out" >&2
    awk '/Requests\/sec:/ {printf "%.0f", $2}' "$work/wrk.out"
}
ours_alive=$(small "$ours_url" "" "$cookie")
nginx_alive=$(small "http://127.0.0.1:$nginx_alive_port")
ours_small=$(small "$ours_url" "Connection: close" "$cookie")
nginx_small=$(small "$nginx_url" "Connection: close")

# The listing of 10,000 files: the median of the rounds, in seconds.
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
ours_list() {
    on_cpus "${CLIENT_CPUS:-}" curl -s -o "$work/list.json" -w '%{time_total} %{size_download}\n' -b "$cookie" \
        -H 'Content-Type: application/json' --data-binary '{"action":"list","path":"/bench/list"}' "$ours_url/list"
}
nginx_list() { on_cpus "${CLIENT_CPUS:-}" curl -s -o "$work/list.json" -w '%{time_total} %{size_download}\n' "$nginx_url/list/"; }
listing() { # command
    "$1" > /dev/null
    for _ in $(seq 5); do "$1"; done > "$work/list.times"
    awk '{print $1}' "$work/list.times" | median
}
listed_bytes() { awk '{print $2; exit}' "$work/list.times"; }
ours_listing=$(listing ours_list)
ours_list_bytes=$(listed_bytes)
nginx_listing=$(listing nginx_list)
nginx_list_bytes=$(listed_bytes)

per_download=$(awk -v p="$ours_peak" -v b="$baseline" 'BEGIN {printf "%.1f", (p - b) / 1024 / 32}')
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
echo "vantrel against nginx ($NGINX_WORKERS workers) on 127.0.0.1, $(nproc) cores, best of $rounds for the single download"
printf '%-34s %10s %10s %7s\n' "" vantrel nginx ratio
printf '%-34s %10s %10s %7s\n' "1 GiB, one client (MiB/s)" "$ours_single" "$nginx_single" "$(ratio "$ours_single" "$nginx_single")"
printf '%-34s %10s %10s %7s\n' "64 MiB, 32 clients (MiB/s total)" "$ours_parallel" "$nginx_parallel" "$(ratio "$ours_parallel" "$nginx_parallel")"
printf '%-34s %10s %10s %7s\n' "4 KiB, wrk -t2 -c32, kept (req/s)" "$ours_alive" "$nginx_alive" "$(ratio "$ours_alive" "$nginx_alive")"
printf '%-34s %10s %10s %7s\n' "4 KiB, wrk -t2 -c32, close (req/s)" "$ours_small" "$nginx_small" "$(ratio "$ours_small" "$nginx_small")"
printf '%-34s %10s %10s %7s\n' "list of $list_files files (s, median)" "$ours_listing" "$nginx_listing" \
    "$(ratio "$nginx_listing" "$ours_listing")"
echo "listing sizes: vantrel $ours_list_bytes bytes, nginx $nginx_list_bytes bytes; its ratio is speed, nginx's time over ours"
echo "vantrel memory: $((baseline / 1024)) MiB before the 32 downloads, peak $((ours_peak / 1024)) MiB:" \
     "$per_download MiB per download (aim: at most 1 MiB)"
