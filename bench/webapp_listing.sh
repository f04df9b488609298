#!/bin/bash
# The web file manager in headless chromium against a release build of the
# service inside the test sandbox. A folder of 10,000 files: the time from
# navigating to it until its first rows show, and until a scroll to the end
# shows the last name; the median of the rounds, and how many row elements
# the page holds. A folder of 200 photos (6 megapixel JPEGs) in the grid
# view: the time from navigating to it until every tile in the first screen
# shows its thumbnail, and until every tile in the page does: once cold (the
# first open since the service started), then warm, opened again in the same
# browser and in one with no thumbnail in its cache (medians of the rounds),
# each with what the page fetched and how long the service took.
#   bench/webapp_listing.sh [build-dir] [rounds]
# Needs chromium and tests/browser/node_modules (npm ci there).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(realpath -m "${1:-build-rel}")
rounds=${2:-5}

if [ -z "${VANTREL_SANDBOXED:-}" ]; then
    [ -x /usr/bin/chromium ] || { echo "needs chromium (apt-get install -y chromium)" >&2; exit 2; }
    [ -d tests/browser/node_modules/playwright-core ] || { echo "needs npm ci in tests/browser" >&2; exit 2; }
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVANTREL_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" -j"$(nproc)" --target vantrel bench_makephoto >/dev/null
    exec bash tests/sandbox/sandbox.sh --keep "$build" -- bash "$root/bench/webapp_listing.sh" "$build" "$rounds"
fi

# The sandbox has a network of its own: the tests' port is free in there.
source "$root/tests/service/servicetest.sh" "$build/vantrel"
files=10000
mkdir -p "$work/share/big" /etc/vantrel
for i in $(seq -f '%05g' 0 $((files - 1))); do : > "$work/share/big/file-$i.txt"; done
photos=200
mkdir -p "$work/share/photos"
seq -f "$work/share/photos/photo-%03g.jpg" 0 $((photos - 1)) \
    | xargs -n 20 -P 3 "$build/bench/bench_makephoto" 3000x2000
# Photos on a box are mostly old files. A browser keeps an answer without a
# lifetime for a tenth of its age since Last-Modified: files made a moment
# ago would be asked again in some rounds and not in others.
touch -d '2024-06-01 12:00' "$work/share/photos"/*.jpg
write_config "$work/share"
start_service
trap finish EXIT
for _ in $(seq 100); do [ -s /etc/vantrel/device.id ] && break; sleep 0.1; done

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
VANTREL_URL=http://127.0.0.1:8080 VANTREL_KEY_FILE=/etc/vantrel/device.id \
    node "$root/bench/webapp_listing.mjs" "files/big" "file-$(printf '%05d' $((files - 1))).txt" "$rounds" "files/photos"
stop_service
