#!/bin/bash
# The real service against Debian's nginx, side by side on 127.0.0.1, inside
# the test sandbox (the service writes /etc/vantrel): one client downloading
# 1 GiB, 32 clients downloading 64 MiB at once (aggregate rate and the
# service's peak memory), and a 4 KiB file under wrk. Prints both figures
# and their ratio for each.
#   bench/serve.sh [build-dir] [rounds]
# Needs nginx and wrk (apt-get install -y nginx wrk).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(realpath -m "${1:-build-rel}")
rounds=${2:-3}

if [ -z "${VANTREL_SANDBOXED:-}" ]; then
    command -v wrk >/dev/null || { echo "needs wrk (apt-get install -y wrk)" >&2; exit 2; }
    command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { echo "needs nginx (apt-get install -y nginx)" >&2; exit 2; }
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVANTREL_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" -j"$(nproc)" --target vantrel >/dev/null
    exec bash tests/sandbox/sandbox.sh --keep "$build" -- bash "$root/bench/serve.sh" "$build" "$rounds"
fi

nginx=$(command -v nginx || echo /usr/sbin/nginx)
ours_port=18080
nginx_port=18081
work=$(mktemp -d /tmp/serve-bench.XXXXXX)
chmod 755 "$work"
mkdir -p "$work/www"
head -c $((1024 * 1024 * 1024)) /dev/urandom > "$work/www/big.bin"
head -c $((64 * 1024 * 1024)) /dev/urandom > "$work/www/mid.bin"
head -c 4096 /dev/zero | tr '\0' 'x' > "$work/www/small.txt"
chmod 644 "$work"/www/*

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
nginx_conf "$work" "$nginx_port" "sendfile on; default_type application/octet-stream;" ""

"$build/vantrel" > "$work/vantrel.log" 2>&1 &
service=$!
"$nginx" -c "$work/nginx.conf" -p "$work" > "$work/nginx.log" 2>&1 &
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
ours_single=$(single "$ours_url" "$cookie")
nginx_single=$(single "$nginx_url")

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
ours_parallel=$(parallel "$ours_url" "$cookie")
ours_peak=$(peak_kib "$service")
nginx_parallel=$(parallel "$nginx_url")

# 4 KiB under wrk; both close the connection after each response.
small() { # url [cookie]
    wrk -t2 -c32 -d10s -H "Connection: close" ${2:+-H "Cookie: $2"} "$1/small.txt" > "$work/wrk.out"
    grep -q "Non-2xx\|Socket errors" "$work/wrk.out" && grep "Non-2xx\|Socket errors" "$work/wrk.out" >&2
    awk '/Requests\/sec:/ {printf "%.0f", $2}' "$work/wrk.out"
}
ours_small=$(small "$ours_url" "$cookie")
nginx_small=$(small "$nginx_url")

per_download=$(awk -v p="$ours_peak" -v b="$baseline" 'BEGIN {printf "%.1f", (p - b) / 1024 / 32}')
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
echo "vantrel against nginx on 127.0.0.1, $(nproc) cores, best of $rounds for the single download"
printf '%-34s %10s %10s %7s\n' "" vantrel nginx ratio
printf '%-34s %10s %10s %7s\n' "1 GiB, one client (MiB/s)" "$ours_single" "$nginx_single" "$(ratio "$ours_single" "$nginx_single")"
printf '%-34s %10s %10s %7s\n' "64 MiB, 32 clients (MiB/s total)" "$ours_parallel" "$nginx_parallel" "$(ratio "$ours_parallel" "$nginx_parallel")"
printf '%-34s %10s %10s %7s\n' "4 KiB, wrk -t2 -c32 (req/s)" "$ours_small" "$nginx_small" "$(ratio "$ours_small" "$nginx_small")"
echo "vantrel memory: $((baseline / 1024)) MiB before the 32 downloads, peak $((ours_peak / 1024)) MiB:" \
     "$per_download MiB per download (aim: at most 1 MiB)"
