#!/bin/bash
# Times the JSON "list" action on a folder of 10,000 small files through the
# real service in the test sandbox: the median wall time of 5 calls, and the
# system calls of one call per listed entry (strace -c).
#   bench/list_folder.sh [vantrel binary] [files]
# Builds build-rel/vantrel when no binary is given.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${VANTREL_SANDBOXED:-}" ]; then
    bin=${1:-}
    files=${2:-10000}
    if [ -z "$bin" ]; then
        cmake -S "$here" -B "$here/build-rel" -DCMAKE_BUILD_TYPE=Release >/dev/null
        cmake --build "$here/build-rel" -j8 --target vantrel >/dev/null
        bin=$here/build-rel/vantrel
    fi
    share=$(mktemp -d)
    trap 'rm -rf "$share"' EXIT
    mkdir "$share/big"
    (cd "$share/big" && for i in $(seq 1 "$files"); do printf '%d\n' "$i" > "file-$i.txt"; done)
    export LIST_FILES=$files
    exec bash /work/briefs/devrun.sh "$here" "$bin" "$share" -- bash "$here/bench/list_folder.sh"
fi

list() {
    curl -s -b /tmp/bench-cj -H 'Content-Type: application/json' \
        --data-binary '{"action":"list","path":"/files/big"}' "$BASE/files/big" -o /tmp/bench-list.json
}
curl -s -c /tmp/bench-cj --data-urlencode "key=$KEY" "$BASE/login" -o /dev/null
list
times=()
for _ in 1 2 3 4 5; do
    start=$(date +%s.%N)
    list
    end=$(date +%s.%N)
    times+=("$(echo "$end - $start" | bc)")
done
median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p)
echo "list of $LIST_FILES entries: median $median s of ${times[*]}"
pid=$(ss -ltnpH "sport = :8080" | grep -o "pid=[0-9]*" | head -1 | cut -d= -f2)
trace=$(mktemp)
strace -f -c -p "$pid" -o "$trace" &
tracer=$!
sleep 0.5
list
sleep 0.3
kill -INT $tracer
wait $tracer || true
awk -v n="$LIST_FILES" '
    $1 ~ /^[0-9.]+$/ && NF >= 5 { name = $NF; calls = $4; if (name != "total") { total += calls; rows[name] = calls } }
    END {
        printf "system calls per entry: %.1f\n", total / n
        for (name in rows) if (rows[name] / n >= 0.05) printf "  %-14s %.2f\n", name, rows[name] / n
    }' "$trace" | sort -k2 -rn
rm -f "$trace"
