#!/bin/bash
# The web console of the real service in the test sandbox, linked to the
# simulated cloud (tests/link/cloudrelay.py --cloud): who gets in, one
# notice each for a share added through the control socket (to the cloud
# and to every console), and HTTP served as usual while request threads log
# heavily to a console that stops reading. Then the same service over TLS:
# its console speaks wss://.
#
#   tst_console.sh path/to/vantrel path/to/consoleclient
set -uo pipefail

source "$(dirname "$0")/servicetest.sh" "$1"
source "$(dirname "$0")/cloudtest.sh"
consoleclient=$2

origin=http://127.0.0.1:8080
console_url=ws://127.0.0.1:8899/
client_pids=()

cleanup() {
    for pid in "${client_pids[@]}"; do kill "$pid" 2>/dev/null; done
    stop_watch
    stop_relay
    show_cloud_reports
}
# console NAME ARGS...: a console client in the background, its lines in $work/NAME.out.
console() {
    local name=$1; shift
    "$consoleclient" --url "$console_url" "$@" >"$work/$name.out" 2>"$work/$name.err" &
    client_pids+=($!)
}
# wait_open NAME: the client has read the properties (or was refused).
wait_open() { wait_line 0 '^(property backend.statusMessage|refused|closed)' 60 "$work/$1.out" >/dev/null; }
not() { ! "$@"; }
lines_of() { grep -c -- "$2" "$work/$1.out"; }

share=$work/share
mkdir -p "$share" "$work/extra"
printf 'hello\n' > "$share/hello.txt"

start_relay || { fail "the simulated cloud starts"; cleanup; finish; exit 1; }
cloud_config true "files=$share"
relay "datasockets 1"
start_cloud_service
check "the service links to the cloud" wait_line 0 '^state 5 ' 60 "$work/states.out"
wait_for_port 8899 || fail "the console listens on 8899"
sign_in
check "signed in" [ -n "$session" ]
first_session=$session

# --- Who gets in ---------------------------------------------------------------
"$consoleclient" --url "$console_url" --origin "$origin" --seconds 1 >"$work/nocookie.out" 2>&1
check "no cookie: refused before any channel message" \
    all grep -q '^refused .*403' "$work/nocookie.out" -- grep -qx 'messages 0' "$work/nocookie.out"
"$consoleclient" --url "$console_url" --cookie "$session" --origin http://evil.example --seconds 1 \
    >"$work/foreign.out" 2>&1
check "another site's page: refused" grep -q '^refused .*403' "$work/foreign.out"
"$consoleclient" --url "$console_url" --cookie "VTR_CLIENT_ID={00000000-0000-4000-8000-000000000000}" \
    --origin "$origin" --seconds 1 >"$work/unknown.out" 2>&1
check "an unknown session: refused" grep -q '^refused .*403' "$work/unknown.out"

# --- The owner's console while 250 addresses hold unfinished handshakes --------
# Each address holds 8 where the door gives it 4, so what it is refused it
# asks again at once: the 128 places turn over all the time.
python3 - "$work" <<'EOF2' &
import os, select, socket, sys, threading
work = sys.argv[1]
stop = work + "/door.stop"
lock = threading.Lock()
dropped = [0]
def hold(number):
    held = []
    while not os.path.exists(stop):
        while len(held) < 8:
            try:
                s = socket.socket()
                s.bind(("127.3.0.%d" % number, 0))
                s.connect(("127.0.0.1", 8899))
                s.sendall(b"GET / HTTP/1.1\r\nHost: 127")
                held.append(s)
            except OSError:
                break
        # Until the service lets one go: a place taken from us or refused.
        ready, _, _ = select.select(held, [], [], 1)
        for s in ready:
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:
                held.remove(s)
                s.close()
                with lock:
                    dropped[0] += 1
                    if dropped[0] == 256:
                        open(work + "/door.full", "w").close()
    for s in held:
        s.close()
threads = [threading.Thread(target=hold, args=(n,)) for n in range(1, 251)]
for t in threads: t.start()
for t in threads: t.join()
EOF2
flood_pid=$!
check "the console's door is crowded" wait_until "connections dropped by the door" test -e "$work/door.full"
admitted=0
for i in $(seq 1 13); do
    "$consoleclient" --url "$console_url" --cookie "$session" --origin "$origin" --seconds 0 \
        >"$work/door$i.out" 2>&1 && grep -qx open "$work/door$i.out" && admitted=$((admitted + 1))
done
touch "$work/door.stop"
wait "$flood_pid"
check "from 250 addresses with unfinished handshakes the owner's console gets in ($admitted of 13)" [ "$admitted" = 13 ]
[ "$admitted" = 13 ] || grep -hv '^open' "$work"/door*.out | sort | uniq -c >&2

# --- One notice each for a share added -------------------------------------------
console first --cookie "$session" --origin "$origin" --seconds 120
console second --cookie "$session" --origin "$origin" --seconds 120
wait_open first; wait_open second
check "a console reads the state" grep -qx 'property backend.state 5' "$work/first.out"
check "a console reads the type" grep -qx 'property backend.backendType "router"' "$work/first.out"
check "settings come without passwords" \
    all grep -q '^property backend.settings .*"password":""' "$work/first.out" -- \
        grep -q '^property backend.settings .*"proxyPassword":""' "$work/first.out"

from=$(mark)
"$vantrel" -a "extra:$work/extra" >/dev/null 2>&1
wait_line 0 '^signal backend.shareAdded \["extra"\]' 60 "$work/first.out" >/dev/null
wait_line 0 '^signal backend.shareAdded \["extra"\]' 60 "$work/second.out" >/dev/null
# Notices come in order on the command connection: after the ping's answer
# no earlier one is still on its way.
wait_line "$from" '^notice command UpdateShare ' 60 >/dev/null
relay "send command Ping"
relay "expect command PingReply 60"
wait_line "$from" '^(expected|missed) command PingReply' 90 >/dev/null
check "the share added: one UpdateShare to the cloud" [ "$(count_since "$from" '^notice command UpdateShare ')" = 1 ]
check "the share added: one shareAdded to each console" \
    all [ "$(lines_of first '^signal backend.shareAdded')" = 1 ] -- [ "$(lines_of second '^signal backend.shareAdded')" = 1 ]
check "the share added: the log says so, in each console" \
    all grep -q '^signal backend.log .*extra' "$work/first.out" -- grep -q '^signal backend.log .*extra' "$work/second.out"

# --- Heavy logging from request threads --------------------------------------------
# Every refused request logs its long path; the slow console stops reading.
# Small socket buffers (this network namespace's own), so that what the
# console does not read backs up into the service and not into the kernel.
sysctl -qw net.ipv4.tcp_rmem='4096 16384 65536' net.ipv4.tcp_wmem='4096 16384 65536'
console slow --cookie "$session" --origin "$origin" --stall 20 --seconds 120 --until 'lines dropped'
wait_open slow
python3 - "$work" <<'EOF' &
import socket, sys, threading
path = "/nowhere/" + "x" * 6000
def refused(count):
    for i in range(count):
        s = socket.create_connection(("127.0.0.1", 8080))
        s.sendall(("GET %s%d?token=console-secret HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % (path, i)).encode())
        while s.recv(65536):
            pass
        s.close()
threads = [threading.Thread(target=refused, args=(250,)) for _ in range(4)]
for t in threads: t.start()
for t in threads: t.join()
open(sys.argv[1] + "/burst.done", "w").close()
EOF
burst_pid=$!
served=0
tries=0
while [ ! -e "$work/burst.done" ] && [ "$tries" -lt 400 ]; do
    tries=$((tries + 1))
    [ "$(http -b "$session" http://127.0.0.1:8080/files/hello.txt)" = 200 ] && served=$((served + 1))
done
wait "$burst_pid"
check "files are served all through the burst ($served of $tries)" all [ "$tries" -gt 0 ] -- [ "$served" = "$tries" ]
check "the slow console is told of the lines it lost" wait_line 0 '^signal backend.log \[".*lines dropped' 60 "$work/slow.out"
check "a console that reads gets the refusals" grep -q '^signal backend.log .*Auth failed' "$work/first.out"
check "no query string reaches a console" not grep -q 'console-secret' "$work/first.out" "$work/slow.out"
check "the service still answers" [ "$(http -b "$session" http://127.0.0.1:8080/files/hello.txt)" = 200 ]

# --- No device key in the log ------------------------------------------------------
sign_in
other=$session
session=$first_session
http -b "$other" -H 'Content-Type: application/json' --data-binary '{"action":"signout"}' \
    http://127.0.0.1:8080/files/ >/dev/null
check "another session's sign-out reaches the console" wait_line 0 '^signal backend.log .*End session' 60 "$work/first.out"
key=$(tr -d '\n' < /etc/vantrel/device.id)
check "no device key in the log lines a console receives" \
    not bash -c 'grep "^signal backend.log " "$1" | grep -qF -- "$2"' _ "$work/first.out" "$key"

# --- Sign-out closes that session's consoles ---------------------------------------
http -b "$session" -H 'Content-Type: application/json' --data-binary '{"action":"signout"}' \
    http://127.0.0.1:8080/files/ >/dev/null
check "signing out closes its consoles" wait_line 0 '^closed ' 60 "$work/first.out"

stop_cloud_service || fail "the service stops"
for pid in "${client_pids[@]}"; do kill "$pid" 2>/dev/null; done
client_pids=()

# --- With the link off, a saved preference leaves it off ---------------------------
connect_at_start=false cloud_config true "files=$share"
start_cloud_service
wait_line 0 '^state 0 ' 60 "$work/states.out" >/dev/null
wait_for_port 8899 || fail "the console listens on 8899"
sign_in
"$consoleclient" --url "$console_url" --cookie "$session" --origin "$origin" --seconds 0 >"$work/linkoff.out" 2>&1
# The settings as the console has them, with only the downscale size changed.
changed=$(sed -n 's/^property backend.settings //p' "$work/linkoff.out" |
    python3 -c 'import json, sys; s = json.load(sys.stdin); s["scaleTo"] = s["scaleTo"] + 1; print(json.dumps(s))')
states_from=$(mark "$work/states.out")
relay_from=$(mark)
scale_to=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["scaleTo"])' "$changed")
"$consoleclient" --url "$console_url" --cookie "$session" --origin "$origin" --set-settings "$changed" --seconds 60 \
    --until "^property backend.settings .*\"scaleTo\":$scale_to" >"$work/linkoff-save.out" 2>&1
check "link off: the size is saved" wait_until "the saved size" grep -qx "scaleTo=$scale_to" "$profile/vantrel.conf"
# The state frames come in order: once the one "disconnect" makes is here, a
# sign-in the save started would have shown before it.
"$vantrel" -d >/dev/null 2>&1
wait_line "$states_from" '^state 0 ' 60 "$work/states.out" >/dev/null
check "link off: saving a preference starts no sign-in" \
    [ "$(since "$states_from" "$work/states.out" | sed '/^state 0 /q' | grep -c '^state [1-5] ')" = 0 ]
check "link off: the cloud sees no connection" [ "$(count_since "$relay_from" '^connected ')" = 0 ]
stop_cloud_service || fail "the service with the link off stops"

# --- Over TLS the console speaks wss:// --------------------------------------------
tls=$work/tls
mkdir -p "$tls"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$tls/key.pem" \
    -out "$tls/cert.pem" -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null
printf '[Network]\nkeyLogin=true\nconnect=false\n\n[FileNode]\nSecure=true\nCA=%s\nCert=%s\npKey=%s\n\n[Shares]\nfiles=%s\n' \
    "$tls/cert.pem" "$tls/cert.pem" "$tls/key.pem" "$share" > "$profile/vantrel.conf"
start_service
wait_until "the device key" test -s /etc/vantrel/device.id
key=$(tr -d '\n' < /etc/vantrel/device.id)
session=$(curl -sk -D - -o /dev/null --data-urlencode "key=$key" https://127.0.0.1:8080/login \
    | sed -n 's/^Set-Cookie: \(VTR_CLIENT_ID=[^;]*\).*/\1/Ip' | tr -d '\r')
"$consoleclient" --url wss://127.0.0.1:8899/ --insecure --cookie "$session" --origin https://127.0.0.1:8080 \
    --seconds 1 >"$work/secure.out" 2>&1
check "TLS: the console opens over wss://" \
    all [ -n "$session" ] -- grep -qx 'open' "$work/secure.out" -- grep -qx 'property backend.backendType "router"' "$work/secure.out"
"$consoleclient" --url ws://127.0.0.1:8899/ --cookie "$session" --origin https://127.0.0.1:8080 --seconds 1 \
    >"$work/plain.out" 2>&1
check "TLS: no plain console" not grep -qx 'open' "$work/plain.out"
server_header=$(curl -sk -D - -o /dev/null https://127.0.0.1:8080/login | sed -n 's/^Server: //Ip' | tr -d '\r')
check "TLS: the Server header names no library ($server_header)" \
    all [ -n "$server_header" ] -- not grep -qi 'ssl\|tls\|[0-9]\.[0-9]\.[0-9]' <<<"$server_header"
stop_service || fail "the TLS service stops"

cleanup
finish
