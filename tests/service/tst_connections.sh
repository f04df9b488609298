#!/bin/bash
# The real service in the test sandbox against the clients people use and
# the ones an attacker would: every response ends and its connection with
# it, downloads are byte-exact with their size known in advance, idle and
# slow-loris crowds do not keep a signed-in client out, and a low
# descriptor limit does not bring the service down.
#
#   tst_connections.sh path/to/vantrel
set -uo pipefail

source "$(dirname "$0")/servicetest.sh" "$1"
clients="$(dirname "$0")/connections.py"

share="$work/share"
mkdir -p "$share" /etc/vantrel
head -c $((20 * 1024 * 1024 + 17)) /dev/urandom > "$share/big.bin"
write_config "$share"
start_service
sign_in
check "signed in" [ -n "$session" ]
url=http://127.0.0.1:8080/files/big.bin

# Started first: it takes the head time-out to see the end.
python3 "$clients" idle 8080 90 > "$work/idle.out" 2>&1 &
idle_pid=$!

code=$(http -H "Cookie: $session" "$url")
check "curl downloads byte-exact" [ "$code" = 200 ] && cmp -s "$work/body" "$share/big.bin"
check "the size is known in advance" [ "$(header Content-Length)" = "$(stat -c %s "$share/big.bin")" ]
check "no chunked body" [ -z "$(header Transfer-Encoding)" ]
code=$(http -I -H "Cookie: $session" "$url")
check "HEAD gives the same length" [ "$(header Content-Length)" = "$(stat -c %s "$share/big.bin")" ]
code=$(curl -s -o "$work/http10" -w '%{http_code}' --http1.0 -H "Cookie: $session" "$url")
check "HTTP/1.0 downloads byte-exact" [ "$code" = 200 ] && cmp -s "$work/http10" "$share/big.bin"
code=$(http -H "Cookie: $session" -r 1000-1999 "$url")
check "a range is byte-exact" [ "$code" = 206 ] && cmp -s "$work/body" <(tail -c +1001 "$share/big.bin" | head -c 1000)

check "wget downloads byte-exact" bash -c 'wget -q -O "$1/wget" --header "Cookie: $2" "$3" && cmp -s "$1/wget" "$4"' \
    _ "$work" "$session" "$url" "$share/big.bin"
check "aria2c with several connections downloads byte-exact" \
    bash -c 'aria2c -q -x 4 -s 4 -k 1M -d "$1" -o aria --header "Cookie: $2" "$3" && cmp -s "$1/aria" "$4"' \
    _ "$work" "$session" "$url" "$share/big.bin"
check "urllib downloads byte-exact, size known" python3 "$clients" urllib "$url" "$session" "$share/big.bin"
check "the server closes after a response to Connection: close" python3 "$clients" closes 8080 /files/big.bin "$session"
check "a page reply ends and closes too" python3 "$clients" closes 8080 "/login" "$session"

check "1,000 idle and 300 slow-loris clients leave a signed-in client served" \
    python3 "$clients" crowd 8080 1000 300 "$url" "$session"

wait "$idle_pid"
idle_status=$?
cat "$work/idle.out"
check "an idle connection is closed within the head time-out" [ "$idle_status" = 0 ]
check "quit stops the service" stop_service

# --- A descriptor limit of 1,024 ----------------------------------------------
(ulimit -n 1024; exec "$vantrel" >"$work/service.out" 2>"$work/service.err") &
service_pid=$!
wait_for_port 8080 || fail "service listens on 8080 under a limit of 1,024 descriptors"
check "2,000 connection attempts under a limit of 1,024 leave the service serving" \
    python3 "$clients" storm 8080 2000
check "the service still runs" kill -0 "$service_pid"
check "quit stops the service" stop_service
finish
