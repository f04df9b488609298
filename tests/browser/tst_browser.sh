#!/bin/bash
# The web file manager in headless chromium against the real service in the
# test sandbox: node's test runner runs every *.test.mjs beside this script,
# Playwright drives the browser, each test leaves a screenshot in SHOTS.
#
#   tst_browser.sh path/to/vantrel SHOTS
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../service/servicetest.sh" "$1"
shots=$(realpath -m "$2")
chromium=${VANTREL_CHROMIUM:-/usr/bin/chromium}

# CI must run these tests: what they need missing is a failure, not a skip.
missing() { fail "$1"; finish; exit 1; }
[ -x "$chromium" ] || missing "no chromium at $chromium (apt-get install chromium; scripts/setup.sh test does it)"
command -v node >/dev/null || missing "no node (apt-get install nodejs)"
[ -f "$here/node_modules/playwright-core/package.json" ] ||
    missing "no playwright-core in $here/node_modules (run npm ci there; scripts/setup.sh test does it)"

share="$work/share"
mkdir -p "$share" "$shots" /etc/vantrel
printf 'ready\n' > "$share/ready.txt"
# A console port of its own: the page must take it from the service.
write_config "$share" '[Webchannel]' 'Port=8898'
start_service
sign_in
check "the service takes the device key" [ -n "$session" ]
check "the share is served" wait_for_share /files/ready.txt

# VANTREL_BROWSER_ONLY="console transfers" runs only those files, while one works on them.
tests=("$here"/*.test.mjs)
if [ -n "${VANTREL_BROWSER_ONLY:-}" ]; then
    tests=()
    for name in $VANTREL_BROWSER_ONLY; do tests+=("$here/$name.test.mjs"); done
fi
# The sign-in pages go first and alone, so that no refusal lands in the
# middle of the console's own state changes.
first=() rest=()
for t in "${tests[@]}"; do
    if [ "$(basename "$t")" = accounts.test.mjs ]; then first+=("$t"); else rest+=("$t"); fi
done
export VANTREL_URL=http://127.0.0.1:8080 VANTREL_SHARE=$share VANTREL_KEY_FILE=/etc/vantrel/device.id \
    VANTREL_CHROMIUM=$chromium VANTREL_SHOTS=$shots VANTREL_BIN=$vantrel VANTREL_CONFIG=/etc/vantrel/vantrel.conf
passed=true
[ ${#first[@]} -eq 0 ] || node --test "${first[@]}" || passed=false
[ ${#rest[@]} -eq 0 ] || node --test --test-concurrency=3 "${rest[@]}" || passed=false
check "the browser tests pass" $passed
check "quit stops the service with status 0" stop_service
finish
