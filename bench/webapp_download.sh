#!/bin/bash
# A folder of 2,000 small files downloaded as one ZIP by the web file manager,
# made in memory and streamed into a file of the browser, against the same
# files fetched bare five at a time, in headless chromium, against a release
# build of the service inside the test sandbox: the time from pressing
# Download until the browser has the whole archive, the median of the rounds,
# and each way's share of the bare fetches' time. VANTREL_DOC_ROOT names a staged
# web folder (filemanager/dev.sh) to time instead of the compiled-in page.
#   bench/webapp_download.sh [build-dir] [rounds]
# Needs chromium and tests/browser/node_modules (npm ci there).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(realpath -m "${1:-build-rel}")
rounds=${2:-5}

if [ -z "${VANTREL_SANDBOXED:-}" ]; then
    [ -x /usr/bin/chromium ] || { echo "needs chromium (apt-get install -y chromium)" >&2; exit 2; }
    [ -d tests/browser/node_modules/playwright-core ] || { echo "needs npm ci in tests/browser" >&2; exit 2; }
    if [ ! -x "$build/vantrel" ]; then
        cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVANTREL_BUILD_TESTS=OFF >/dev/null
        cmake --build "$build" -j4 --target vantrel >/dev/null
    fi
    exec bash tests/sandbox/sandbox.sh --keep "$build" -- bash "$root/bench/webapp_download.sh" "$build" "$rounds"
fi

source "$root/tests/service/servicetest.sh" "$build/vantrel"
files=2000
mkdir -p "$work/share/small" /etc/vantrel
for i in $(seq -f '%04g' 0 $((files - 1))); do printf 'file %s\n%.0s' "$i" $(seq 40) > "$work/share/small/file-$i.txt"; done
# The staged page, when one is named, is served from disk.
page=()
[ -n "${VANTREL_DOC_ROOT:-}" ] && page=('[FileNode]' "docRoot=$VANTREL_DOC_ROOT")
write_config "$work/share" "${page[@]}"
start_service
trap finish EXIT
wait_until "the device key" test -s /etc/vantrel/device.id

printf 'load average %s on %s cores\n' "$(cut -d' ' -f1-3 /proc/loadavg)" "$(nproc)"
export VANTREL_URL=http://127.0.0.1:8080 VANTREL_KEY_FILE=/etc/vantrel/device.id
node "$root/bench/webapp_download.mjs" files small "$files" "$rounds"
stop_service
