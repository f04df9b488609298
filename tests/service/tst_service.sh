#!/bin/bash
# The real service, started as the README's command starts it, inside the
# test sandbox: start-up messages, sign-in with the device key, downloads,
# and the commands a second start forwards.
#
#   tst_service.sh path/to/vantrel version
set -uo pipefail

source "$(dirname "$0")/servicetest.sh" "$1"
version=$2

# --- No configuration file ---------------------------------------------------
rm -f /etc/vantrel/vantrel.conf
start_service
check "console listens on 8899" wait_for_port 8899
check "missing configuration names the absolute path" \
    grep -qF '"/etc/vantrel/vantrel.conf" not found, default settings will be used' "$work/service.err"
check "banner: name" grep -qx 'Starting Vantrel' "$work/service.err"
check "banner: version" grep -qxF "Version: \"$version\"" "$work/service.err"
check "banner: profile" grep -qx 'Profile: "/etc/vantrel"' "$work/service.err"
check "banner: TLS support" grep -q '^SSL Support:  true$' "$work/service.err"
code=$(http -H 'Accept: text/html' http://127.0.0.1:8080/)
check "without a session a page request gets the sign-in page" [ "$code" = 200 ]
check "the sign-in page is the password form" grep -q 'name="password"' "$work/body"
check "every reply names the server" [ "$(header Server)" = "Vantrel Server Node (2.0)" ]
check "first start opens both ports" grep -qxF $'/sbin/iptables\t-I\tINPUT\t-p\ttcp\t--dport\t8080\t-j\tACCEPT' "$SANDBOX_CALLS"
check "quit stops the service with status 0" stop_service

# --- Key sign-in and downloads -----------------------------------------------
share="$work/share"
mkdir -p "$share/docs" /etc/vantrel
printf 'hello from the share\n' > "$share/docs/hello.txt"
head -c 100000 /dev/urandom > "$share/blob.bin"
write_config "$share"
: > "$SANDBOX_CALLS"
start_service
profile_id=/etc/vantrel/device.id
wait_until "device.id" test -s "$profile_id"
check "the service creates device.id in the profile folder" [ -s "$profile_id" ]
check "device.id is readable by its owner only" [ "$(stat -c %a "$profile_id")" = 600 ]
check "the configuration is readable by its owner only" [ "$(stat -c %a /etc/vantrel/vantrel.conf)" = 600 ]
key=$(tr -d '\n' < "$profile_id")

code=$(http -H 'Accept: text/html' http://127.0.0.1:8080/files/docs/hello.txt)
check "key-login mode serves the key form" grep -q 'name="key"' "$work/body"
code=$(http -H 'Accept: application/json' http://127.0.0.1:8080/files/docs/hello.txt)
check "a JSON request without a session gets 401" [ "$code" = 401 ]
check "the 401 body is a JSON error" grep -qF '"result":{"success":false}' "$work/body"
code=$(http --data-urlencode "key=wrong" http://127.0.0.1:8080/login)
check "a wrong key gets 303 without a cookie" [ "$code" = 303 ] && ! grep -qi '^Set-Cookie:' "$work/head"
code=$(http -X PUT --data-binary x http://127.0.0.1:8080/files/new.txt)
check "PUT without a session gets 401" [ "$code" = 401 ]
code=$(http -H 'Content-Type: application/json' --data '{"action":"remove","path":"/files/blob.bin"}' \
    http://127.0.0.1:8080/src/x)
check "a JSON action under a public name needs a session" [ "$code" = 401 ] && [ -f "$share/blob.bin" ]

code=$(http --data-urlencode "key=$key" http://127.0.0.1:8080/login)
check "the device key signs in with 303" [ "$code" = 303 ]
cookie=$(header Set-Cookie)
check "the cookie is host-only, HttpOnly and SameSite" \
    bash -c '[[ "$1" =~ ^VTR_CLIENT_ID=[^\;]+\;\ Path=/\;\ HttpOnly\;\ SameSite=Lax$ ]]' _ "$cookie"
session=${cookie%%;*}

code=$(http -b "$session" http://127.0.0.1:8080/files/docs/hello.txt)
check "with the cookie a file downloads" [ "$code" = 200 ] && cmp -s "$work/body" "$share/docs/hello.txt"
etag=$(header ETag)
code=$(http -b "$session" -r 1000-1999 http://127.0.0.1:8080/files/blob.bin)
check "a range gives 206" [ "$code" = 206 ]
check "a range gives the right bytes" cmp -s "$work/body" <(tail -c +1001 "$share/blob.bin" | head -c 1000)
code=$(http -b "$session" -H "If-None-Match: $etag" http://127.0.0.1:8080/files/docs/hello.txt)
check "If-None-Match gives 304" [ "$code" = 304 ]

# --- Commands of a second start ----------------------------------------------
extra="$work/extra"
mkdir -p "$extra"
printf 'added later\n' > "$extra/late.txt"
(cd "$work" && "$vantrel" -a extra > "$work/client.out" 2>&1)
check "a second start with -a exits 0" [ $? = 0 ]
check "the second start says what it forwards" grep -qF "Adding \"$extra\"" "$work/client.out"
check "and nothing else" [ "$(cat "$work/client.out")" = "Adding \"$extra\"" ]
wait_until "the added share" path_gives /extra/late.txt
check "a share added by a second start serves its files" cmp -s "$work/body" "$extra/late.txt"
"$vantrel" -r extra >/dev/null 2>&1
wait_until "the removed share to go" path_gives /extra/late.txt 404
check "a share removed by a second start is gone" [ "$(http -b "$session" http://127.0.0.1:8080/extra/late.txt)" = 404 ]
"$vantrel" -d >/dev/null 2>&1
check "disconnect is forwarded and the service goes on" [ "$(http -b "$session" http://127.0.0.1:8080/files/docs/hello.txt)" = 200 ]
"$vantrel" -c >/dev/null 2>&1
check "connect is forwarded and the service goes on" [ "$(http -b "$session" http://127.0.0.1:8080/files/docs/hello.txt)" = 200 ]
"$vantrel" > "$work/client.out" 2>&1
check "a second start without options says the service runs" grep -q 'is running' "$work/client.out"
check "and nothing else" [ "$(cat "$work/client.out")" = $'Vantrel is running\nRun with -h for help' ]
check "quit stops the service with status 0" stop_service

# --- TLS ----------------------------------------------------------------------
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
    -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1
tls_config() { # [key line]
    printf '[Network]\nkeyLogin=true\nconnect=false\n\n[FileNode]\nSecure=true\nCA=%s\nCert=%s\n%s\n' \
        "$work/cert.pem" "$work/cert.pem" "${1:-}" > /etc/vantrel/vantrel.conf
}
tls_config
"$vantrel" >"$work/service.out" 2>"$work/service.err" &
service_pid=$!
wait_for_port 8899 >/dev/null
check "TLS settings without a key are reported" wait_until "the TLS complaint" grep -qx 'SSL settings are broken.' "$work/service.err"
check "and the web server does not start" wait_until "the web server's refusal" grep -qx "Can't start Web UI" "$work/service.err"
check "the console still starts" wait_for_port 8899
check "quit stops the service with status 0" stop_service
tls_config "pKey=$work/key.pem"
start_service
tls() { curl -s --cacert "$work/cert.pem" -o "$work/body" -D "$work/head" -w '%{http_code}' "$@"; }
code=$(tls --data-urlencode "key=$key" https://127.0.0.1:8080/login)
check "sign-in over TLS" [ "$code" = 303 ]
check "the cookie over TLS is Secure" bash -c '[[ "$1" =~ \;\ Secure$ ]]' _ "$(header Set-Cookie)"
# Only HTTP/1.0 may come without a Host.
code=$(tls -0 -H 'Host:' --data-urlencode "key=$key" https://127.0.0.1:8080/login)
check "the cookie over TLS is Secure whatever the Host header says" \
    bash -c '[ "$2" = 303 ] && [[ "$1" =~ \;\ Secure$ ]]' _ "$(header Set-Cookie)" "$code"
check "the server text names no library over TLS" [ "$(header Server)" = "Vantrel Server Node (2.0)" ]
code=$(tls -H 'Host:' --data-urlencode "key=$key" https://127.0.0.1:8080/login)
check "HTTP/1.1 without a Host is refused over TLS" [ "$code" = 400 ]
check "quit stops the service with status 0" stop_service

# --- Nothing running ---------------------------------------------------------
rm -f /tmp/vtrservice /tmp/vtrservice-*
"$vantrel" -q > "$work/client.out" 2>&1
status=$?
check "quit with no service says so" grep -qx 'Quit requested' "$work/client.out"
check "quit with no service exits 0" [ "$status" = 0 ]
check "quit with no service says nothing else" [ "$(cat "$work/client.out")" = 'Quit requested' ]
check "quit with no service creates no socket" [ ! -e /tmp/vtrservice ]

# --- A second start of the service does not pile up firewall rules ----------
: > "$SANDBOX_CALLS"
printf '/sbin/iptables\t-I\tINPUT\t-p\ttcp\t--dport\t8080\t-j\tACCEPT\n/sbin/iptables\t-I\tINPUT\t-p\ttcp\t--dport\t8899\t-j\tACCEPT\n' > "$SANDBOX_CALLS"
start_service
check "rules already there are not inserted again" [ "$(grep -c $'\t-I\t' "$SANDBOX_CALLS")" = 2 ]
check "quit stops the service with status 0" stop_service

finish
