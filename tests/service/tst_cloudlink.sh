#!/bin/bash
# The real service linked to a simulated cloud (tests/link/cloudrelay.py
# --cloud) in the test sandbox: enrolment by itself in key-login mode and
# after a password sign-in, the command connection with the enrolled
# certificate, pings both ways, a silent peer, SwitchPort, BadCertificate,
# a relay that is down, a held data handshake, refused handshakes, a relay
# that closes before the handshake, an older
# device's DES-CBC key, and the states seen on the control socket.
#
#   tst_cloudlink.sh path/to/vantrel
set -uo pipefail

source "$(dirname "$0")/servicetest.sh" "$1"
source "$(dirname "$0")/cloudtest.sh"
# Shortened for the test; the device's production period is 10 s. Each
# ping's reply must be back within one: one a busy box surely allows.
ping_ms=3000
retry_ms=3000
# Ends what the test started; on failure shows what the cloud, the service
# and the control socket said.
cleanup() {
    stop_watch
    show_cloud_reports
    stop_relay
}
# --- The simulated cloud ------------------------------------------------------
mkdir -p "$work/share"
start_relay || { fail "the simulated cloud starts"; cleanup; finish; exit 1; }
grep -q '^attempts watched' "$work/relay.out" || wait_line 0 '^attempts' >/dev/null
attempts_watched=$(grep -c '^attempts watched' "$work/relay.out")
# seen_reports REGEX N: when the test saw each of the first N reports since
# $from that match, a minute at most for each; the times (ms) in $seen.
seen_reports() {
    local n end
    seen=()
    for n in $(seq "$2"); do
        end=$(( $(now_ms) + 60000 ))
        until [ "$(count_since "$from" "$1")" -ge "$n" ] || [ "$(now_ms)" -ge "$end" ]; do
            sleep 0.05
        done
        [ "$(count_since "$from" "$1")" -ge "$n" ] || return 0
        seen+=("$(now_ms)")
    done
}
# spaced_by MS...: the connection attempts since $from came at least these
# far apart, one after another. Timed by the attempts' own packets where the
# relay sees them, else by $seen: the test may see two reports at once when
# the box is busy.
spaced_by() {
    local times i=0 gap
    if [ "$attempts_watched" = 1 ]; then
        read -r -a times < <(since "$from" | awk '$1 == "attempt" { printf "%.0f ", $3 * 1000 }')
    else
        times=("${seen[@]}")
    fi
    [ "${#times[@]}" -gt $# ] || return 1
    for gap in "$@"; do
        [ $(( times[i + 1] - times[i] )) -ge "$gap" ] || return 1
        i=$((i + 1))
    done
}

identity_files=("$profile/device.id" "$profile/device.key" "$profile/ssl/rootCA.crt" "$profile/ssl/user.crt"
                "$profile/ssl/user.key")
clear_identity() { rm -f "${identity_files[@]}"; }
device_id() { tr -d '\n' < "$profile/device.id" 2>/dev/null; }
cert_cn() { openssl x509 -in "$profile/ssl/user.crt" -noout -subject -nameopt sep_multiline,utf8 2>/dev/null \
    | sed -n 's/^ *CN=//p'; }
mode_600() { [ "$(stat -c %a "$1" 2>/dev/null)" = 600 ]; }
# A text as a pattern that matches it: ids may hold "$" or ".".
as_rx() { printf '%s' "$1" | sed 's/[][\\.*^$+?(){}|]/\\&/g'; }
identity_sum() { cat "${identity_files[@]}" 2>/dev/null | sha256sum; }
# login USER PASSWORD: the session cookie into $session, empty when refused.
login() {
    http --data-urlencode "login=$1" --data-urlencode "password=$2" http://127.0.0.1:8080/login >/dev/null
    session=$(header Set-Cookie)
    session=${session%%;*}
}
key_login() {
    http --data-urlencode "key=$1" http://127.0.0.1:8080/login >/dev/null
    session=$(header Set-Cookie)
    session=${session%%;*}
}
# signup USER: the device's sign-up form for an account of the device's
# cloud; the JSON answer in $work/body.
signup() {
    http --data-urlencode server=127.0.0.1 --data-urlencode "login=$1" --data-urlencode "email=$1@example.org" \
        --data-urlencode password=n3w --data-urlencode confirm_password=n3w --data-urlencode tos=on \
        http://127.0.0.1:8080/rest/createaccount >/dev/null
}
# cloud_user NAME PASSWORD: an account the cloud accepts, there once this returns.
cloud_user() { local at; at=$(mark); relay "user $1 $2"; wait_line "$at" "^done user" >/dev/null; }
# A part of a page that the page hides, and one it shows; the service
# filled in which.
page_filled() { ! grep -qF '{IF' "$work/body"; }
page_hides() { page_filled && grep -qF -- "hidden>$1" "$work/body"; }
page_shows() { page_filled && grep -qF -- ">$1" "$work/body" && ! grep -qF -- "hidden>$1" "$work/body"; }
# ownership_holds WHAT: nothing of the device's identity changed since
# $owned_id and $owned_sum were taken; its certificate names $owned_cn.
ownership_holds() {
    check "$1: the device id stays" [ "$(device_id)" = "$owned_id" ]
    check "$1: the certificate still names its owner" [ "$(cert_cn)" = "$owned_cn" ]
    check "$1: the identity files stay" [ "$(identity_sum)" = "$owned_sum" ]
}
# another_account MODE: a stranger with an account of the same cloud, and
# one made through the device's sign-up form, sign in on an owned device.
another_account() {
    local from
    owned_id=$(device_id) owned_cn=$(cert_cn) owned_sum=$(identity_sum)
    cloud_user mallory m4llory
    from=$(mark)
    login mallory m4llory
    check "$1, another account: refused" [ -z "$session" ]
    check "$1, another account: the cloud is not asked" [ "$(count_since "$from" '^rest ')" = 0 ]
    ownership_holds "$1, another account"
    from=$(mark)
    signup eve
    check "$1, sign-up through the device: refused" grep -q '"success":false' "$work/body"
    check "$1, sign-up through the device: the cloud is not asked" [ "$(count_since "$from" '^rest ')" = 0 ]
    cloud_user eve n3w
    login eve n3w
    check "$1, the account made elsewhere: refused" [ -z "$session" ]
    check "$1, the account made elsewhere: the cloud is not asked" [ "$(count_since "$from" '^rest ')" = 0 ]
    ownership_holds "$1, another account made"
    http http://127.0.0.1:8080/login >/dev/null
    check "$1: the sign-in page offers no sign-up" page_hides "Create an account"
    http http://127.0.0.1:8080/register >/dev/null
    check "$1: the sign-up page says the box has its account" page_shows "This box already has its account"
}
# The state the service reports now, and whether it is Connected.
state_now() { awk '$1 == "state" { s = $2 } END { print s }' "$work/states.out"; }
link_up() { [ "$(state_now)" = 5 ]; }
# drop_after_refusal MODE USER: a wrong password for USER, then the link
# drops: it comes back by itself, with the same identity.
drop_after_refusal() {
    local from states_from
    owned_id=$(device_id) owned_cn=$(cert_cn) owned_sum=$(identity_sum)
    check "$1: the service reports Connected before" wait_until "the link up" link_up
    states_from=$(mark "$work/states.out")
    login "$2" wrong
    check "$1, wrong password: refused" [ -z "$session" ]
    from=$(mark)
    relay "close command"
    check "$1, wrong password, then a drop: the link comes back by itself" \
        all wait_line "$from" '^closed command' -- wait_line "$from" "^connected command $(as_rx "$owned_cn") "
    check "$1, wrong password, then a drop: Connected again" wait_line "$states_from" '^state 5 ' 60 "$work/states.out"
    check "$1, wrong password: no authorization error shown" \
        all [ "$(count_since "$states_from" '^state 4 ' "$work/states.out")" = 0 ] -- link_up
    ownership_holds "$1, wrong password"
}
# owner_after_stranger MODE SIGNIN...: with the link taken down, a
# stranger's user-name sign-in, then the owner's (SIGNIN, a command setting
# $session): accepted, and the link comes back.
owner_after_stranger() {
    local mode=$1 from states_from; shift
    owned_id=$(device_id) owned_cn=$(cert_cn) owned_sum=$(identity_sum)
    from=$(mark)
    states_from=$(mark "$work/states.out")
    "$vantrel" -d >/dev/null 2>&1
    check "$mode, link taken down: the device disconnects" wait_line "$from" '^closed command'
    wait_line "$states_from" '^state 0 ' 60 "$work/states.out" >/dev/null
    login "$owned_cn" not-the-password
    check "$mode, a stranger's sign-in: refused" [ -z "$session" ]
    from=$(mark)
    "$@"
    check "$mode, the owner's sign-in after a stranger's: accepted" [ -n "$session" ]
    check "$mode, the owner's sign-in: the link comes back" wait_line "$from" "^connected command $(as_rx "$owned_cn") "
    check "$mode, the owner's sign-in: no new enrolment" [ "$(count_since "$from" '^rest (getca|signcsr) ')" = 0 ]
    ownership_holds "$mode, the owner's sign-in"
}

# --- Key login: enrolment by itself -------------------------------------------
relay "datasockets 1"
cloud_config true
clear_identity
from=$(mark)
start_cloud_service
getca=$(wait_line "$from" '^rest getca ')
check "key login: the device fetches the CA by itself" [ -n "$getca" ]
[ -n "$getca" ] || no_link=1
signcsr=$(wait_line "$from" '^rest signcsr ')
check "key login: then has its request signed" holds "$signcsr" " csr=ok "
id=$(device_id)
# Ids are random text: as part of a pattern, "$" or "." in one must match itself.
id_rx=$(as_rx "$id")
check "key login: the request is the device's, for its id" all [ -n "$id" ] -- holds "$signcsr" " cn=$id "
check "key login: signcsr names the device" all holds "$getca" "auth=device:$id " -- holds "$signcsr" "auth=device:$id "
check "key login: getca comes before signcsr" \
    [ "$(since "$from" | grep -nE '^rest (getca|signcsr) ' | head -1 | cut -d' ' -f2)" = getca ]
connected=$(wait_line "$from" '^connected command ')
check "key login: the command connection shows the enrolled certificate" \
    [ "$connected" = "connected command $id $relay_port" ]
check "key login: the CA file is the cloud's" cmp -s "$profile/ssl/rootCA.crt" "$cloud_ca"
check "key login: the certificate is stored, issued to the id" [ "$(cert_cn)" = "$id" ]
check "key login: the private key is stored" grep -q 'PRIVATE KEY' "$profile/ssl/user.key"
for file in "$profile/device.id" "$profile/ssl/rootCA.crt" "$profile/ssl/user.crt" "$profile/ssl/user.key"; do
    check "key login: $(basename "$file") is readable by its owner only" mode_600 "$file"
done
check "key login: no device.key without a user" [ ! -e "$profile/device.key" ]
check "key login: the device pings the cloud" wait_line "$from" '^message command Ping NotYethandled$'
relay "send command Ping"
relay "expect command PingReply 60"
check "key login: the device answers the cloud's ping" \
    [ "$(wait_line "$from" '^(expected|missed) command PingReply' 70)" = "expected command PingReply" ]
check "key login: PingReply is OK and carries no data" grep -qx 'message command PingReply OK' "$work/relay.out"
check "key login: the service reports Connected" wait_line 0 '^state 5 ' 60 "$work/states.out"
# Connecting, enrolling is Authorization; the next attempt is Connecting,
# loading the new identity Authorization again ("Connecting..."), then
# Connected. The watcher may come in late and miss the first of them, so
# what it saw must be that order with a head left out, ending Connected.
# A slow enrolment (a loaded box) may see the retry timer's Connecting come
# between, so rounds of Connecting and Authorization may repeat; the watcher
# may miss the first of them. A slow handshake after the last Authorization
# may see it once more before Connected.
check "key login: states Connecting, Authorization, Connecting, Authorization, Connected in order" \
    bash -c '[[ "$1" =~ ^(0\ )?(2\ )?(1\ 2\ )*1\ (2\ )?5\ $ ]] || { echo "    states seen: $1" >&2; false; }' _ "$(states)"
check "key login: no error state on the way" bash -c '! [[ "$1" =~ (3|4).*5 ]]' _ "$(states)"

# --- Key login: the box is its key's ----------------------------------------------
another_account "key login"
http http://127.0.0.1:8080/login >/dev/null
check "key login: the user-name page says the box signs in with its key" \
    page_shows "This box signs in with its device key"
http http://127.0.0.1:8080/key >/dev/null
check "key login: the key page offers no user-name sign-in" page_hides "Sign in with a user name"
drop_after_refusal "key login" mallory
owner_after_stranger "key login" key_login "$id"
check "quit stops the service with status 0" stop_cloud_service

# --- A second start reuses the identity ----------------------------------------
from=$(mark)
start_cloud_service
check "second start: connects with the same identity" \
    bash -c '[ "$(cat)" = "$1" ]' _ "connected command $id $relay_port" < <(wait_line "$from" '^connected command ')
check "second start: no new enrolment" [ "$(count_since "$from" '^rest (getca|signcsr) ')" = 0 ]
check "second start: the device id stays" [ "$(device_id)" = "$id" ]
wait_line 0 '^state 5 ' 60 "$work/states.out" >/dev/null

# --- A peer that stops answering pings -----------------------------------------
relay "pings off"
wait_line "$from" '^done pings off' >/dev/null
from=$(mark)
check "silent peer: the device drops the link once its ping goes unanswered" \
    all wait_line "$from" '^message command Ping ' -- wait_line "$from" '^closed command'
relay "pings on"
check "silent peer: the link is made anew" wait_line "$from" "^connected command $id_rx "

# --- SwitchPort ----------------------------------------------------------------
from=$(mark)
relay "listen"
second_port=$(wait_line "$from" '^port ' | cut -d' ' -f2)
relay "send command SwitchPort fuseport=str:not-a-number"
# Answered in order: a switch would have closed the connection first.
relay "send command Ping"
relay "expect command PingReply 60"
check "SwitchPort without a number changes nothing" \
    all [ "$(wait_line "$from" '^(expected|missed) command PingReply' 70)" = "expected command PingReply" ] -- \
        [ "$(count_since "$from" '^closed command')" = 0 ]
relay "send command SwitchPort fuseport=int:$second_port"
check "SwitchPort: the device reconnects on the new port" wait_line "$from" "^connected command $id_rx $second_port\$"

# --- A relay that is down -------------------------------------------------------
from=$(mark)
relay "down"
relay "close command"
wait_line "$from" '^closed command' >/dev/null
down_from=$(mark)
# A refused connect is tried once more by the socket itself as soon as its
# thread sees the refusal, which a busy box may take a while to do: requests
# closer than a third of the retry period are one attempt.
attempts() {
    since "$down_from" | awk '$1 == "attempt" { print $3 }' \
        | awk -v merged="$(( retry_ms / 3 ))" 'NR == 1 || ($1 - last) * 1000 >= merged { print } { last = $1 }'
}
retried() { [ "$(attempts | grep -c .)" -ge 3 ]; }
if [ "$attempts_watched" = 1 ]; then
    check "relay down: the device retries (three attempts)" wait_until "three attempts" retried
    # On failure the connection attempts are shown with what came between.
    spaced() {
        awk -v least="$(( retry_ms * 8 / 10 ))" 'NR > 1 && ($1 - last) * 1000 < least { bad = 1 } { last = $1 } END { exit bad }' \
            <<< "$(attempts)" && return 0
        echo "--- since the relay went down" >&2
        since "$down_from" | grep -v '^frame ' >&2
        return 1
    }
    check "relay down: one attempt per retry period, no pile-up" spaced
else
    fail "relay down: attempts can be counted (the relay needs CAP_NET_RAW)"
fi
from=$(mark)
relay "up"
check "relay back: the device connects again" wait_line "$from" "^connected command $id_rx "
# A retry armed before the link was up is due before the device's pings
# that outlast its period.
outlasted() { [ "$(count_since "$from" '^message command Ping ')" -ge $(( retry_ms / ping_ms + 1 )) ]; }
check "relay back: one command connection, not a pile" \
    all wait_until "pings that outlast a retry period" outlasted -- [ "$(count_since "$from" '^connected command ')" = 1 ]

# --- BadCertificate --------------------------------------------------------------
from=$(mark)
states_from=$(mark "$work/states.out")
relay "send command BadCertificate"
check "BadCertificate: the service reports an authorization error" wait_line "$states_from" '^state 4 ' 60 "$work/states.out"
check "BadCertificate: the identity files are gone" \
    bash -c 'for f in "$@"; do [ ! -e "$f" ] || exit 1; done' _ "$profile/device.id" "$profile/ssl/user.crt" "$profile/ssl/user.key"
relay "close command"
wait_line "$from" '^closed command' >/dev/null
quiet_from=$(mark)
sleep $(( 2 * retry_ms / 1000 + 1 ))
check "BadCertificate: no more connection attempts" \
    [ "$(count_since "$quiet_from" '^(attempt|connected|rest) ')" = 0 ]
check "quit stops the service with status 0" stop_cloud_service

# --- Password sign-in ----------------------------------------------------------
# A connection not up in this long is given up (30 s on a device).
connect_ms=5000
cloud_config false
clear_identity
relay "user alice s3cret"
start_cloud_service
http http://127.0.0.1:8080/login >/dev/null
check "no identity: the sign-in page offers a sign-up" page_shows "Create an account"
http http://127.0.0.1:8080/register >/dev/null
check "no identity: the sign-up page has no notice" page_hides "This box already has its account"
from=$(mark)
login alice wrong
check "wrong password: refused" [ -z "$session" ]
check "wrong password: the cloud was asked" wait_line "$from" '^rest checkauth user=alice refused'
check "wrong password: no identity made" \
    all [ ! -e "$profile/device.id" ] -- [ "$(count_since "$from" '^rest (getca|signcsr) ')" = 0 ]
from=$(mark)
login alice s3cret
check "password sign-in: accepted" [ -n "$session" ]
check "password sign-in: checked with the cloud" wait_line "$from" '^rest checkauth user=alice accepted'
signcsr=$(wait_line "$from" '^rest signcsr ')
check "password sign-in: a new identity is enrolled for the user" holds "$signcsr" " user=alice cn=alice csr=ok "
check "password sign-in: checkauth, getca, signcsr in order" \
    [ "$(since "$from" | awk '$1 == "rest" { printf "%s ", $2 }')" = "checkauth getca signcsr " ]
id=$(device_id)
check "password sign-in: device.id and device.key are written" all [ -n "$id" ] -- [ -s "$profile/device.key" ]
check "password sign-in: device.key is readable by its owner only" mode_600 "$profile/device.key"
check "password sign-in: the command connection shows alice's certificate" \
    wait_line "$from" '^connected command alice '
# rest_before MARK REGEX: the cloud's report of REGEX since MARK, waited for;
# prints the cloud's requests before it, one a line.
rest_before() {
    wait_line "$1" "$2" >/dev/null || { echo "no report $2"; return; }
    since "$1" | sed -E "/$2/q" | sed '$d' | awk '$1 == "rest" { print $2 }'
}
from=$(mark)
login alice s3cret
check "second sign-in: accepted" [ -n "$session" ]
# A refused sign-in is asked of the cloud: its request comes after any other.
login alice other
check "later wrong password: refused" [ -z "$session" ]
check "second sign-in: accepted locally, the cloud not asked" \
    [ -z "$(rest_before "$from" '^rest checkauth user=alice refused')" ]
# The cloud hears of three refused passwords a minute: this is the fourth of
# the minute, answered without asking, or the first of the next, which the
# cloud reported refused before it answered.
from=$(mark)
code=$(http --data-urlencode "login=alice" --data-urlencode "password=other2" http://127.0.0.1:8080/login)
if [ "$code" = 429 ]; then
    check "later wrong password, beyond the cloud's allowance: told to wait a minute, the cloud not asked" \
        all grep -q "wait a minute" "$work/body" -- [ "$(count_since "$from" '^rest checkauth ')" = 0 ]
else
    check "later wrong password: refused by the cloud" \
        [ -z "$(rest_before "$from" '^rest checkauth user=alice refused')" ]
fi
check "later wrong password: no new identity" [ "$(device_id)" = "$id" ]

# --- Password sign-in: the box is its owner's ----------------------------------------
another_account "password"
drop_after_refusal "password" alice
owner_after_stranger "password" login alice s3cret
check "quit stops the service with status 0" stop_cloud_service
from=$(mark)
start_cloud_service
check "password identity: a new start connects" wait_line "$from" '^connected command alice '
wait_line 0 '^state 5 ' 60 "$work/states.out" >/dev/null

# --- A data connection whose handshake is held ------------------------------------
# Data connections are numbered one after another for the relay's life.
held=$(( $(grep -c '^accepted data' "$work/relay.out") + 2 ))
relay "datasockets 2"
relay "hold data$held"
from=$(mark)
states_from=$(mark "$work/states.out")
relay "close command"
check "held handshake: the first data connection comes up" wait_line "$from" "^connected data$(( held - 1 )) alice "
check "held handshake: the second one is held" wait_line "$from" "^accepted data$held\$"
check "held handshake: the link comes up" wait_line "$states_from" '^state 5 ' 60 "$work/states.out"
check "held handshake: a later data connection took its place" \
    awk -v held="$held" '$1 == "connected" && $2 ~ /^data/ && substr($2, 5) + 0 > held { up = 1 } END { exit !up }' \
    < <(since "$from")
relay "release data$held"
relay "datasockets 1"

# --- Refused handshakes ---------------------------------------------------------
identity_before=$(cat "${identity_files[@]}" | sha256sum)
relay "refuse on"
from=$(mark)
states_from=$(mark "$work/states.out")
relay "close command"
seen_reports '^handshakefailed command ' 3
check "refused: three failed handshakes" [ "${#seen[@]}" = 3 ]
# The device's wait doubles from 3 s: lower bounds only, a busy box adds to them.
check "refused: the retries back off (3 s, then 6 s)" all [ "${#seen[@]}" = 3 ] -- spaced_by 2400 4800
refused_state=$(wait_line "$states_from" '^state 3 ' 60 "$work/states.out")
check "refused: the state is ConnectionError with the reason" holds "$refused_state" "state 3 Connection error: "
check "refused: no authorization error" [ "$(count_since "$states_from" '^state 4 ' "$work/states.out")" = 0 ]
check "refused: the identity files stay" [ "$(cat "${identity_files[@]}" | sha256sum)" = "$identity_before" ]
from=$(mark)
relay "refuse off"
check "refused no more: the link comes up with the same identity" wait_line "$from" '^connected command alice ' 60
check "refused no more: Connected" wait_line "$states_from" '^state 5 ' 60 "$work/states.out"
check "refused no more: the device id stays" [ "$(device_id)" = "$id" ]

# --- A relay that closes before the handshake -----------------------------------
# Asked as seldom as one that refuses it: after the link's end the device
# waits 3 s, then 3 s, 6 s and 12 s as each attempt is closed.
relay "refuse close"
from=$(mark)
relay "close command"
seen_reports '^closedbefore command' 4
check "closed before the handshake: four attempts closed" [ "${#seen[@]}" = 4 ]
check "closed before the handshake: the retries back off (3 s, 6 s, 12 s)" \
    all [ "${#seen[@]}" = 4 ] -- spaced_by 2400 4800 9600
from=$(mark)
relay "refuse off"
check "closed no more: the link comes up again" wait_line "$from" '^connected command alice ' 60
check "quit stops the service with status 0" stop_cloud_service

# --- An older device's key, sealed with DES-CBC ------------------------------------
key_file=$profile/ssl/user.key
DEVICE_KEY=$(tr -d '\n' < "$profile/device.key") openssl rsa -in "$key_file" -passin env:DEVICE_KEY -des -traditional \
    -passout env:DEVICE_KEY -provider legacy -provider default -out "$key_file.des" 2>/dev/null \
    && mv "$key_file.des" "$key_file"
check "older key: the key file is sealed with DES-CBC" grep -q '^DEK-Info: DES-CBC,' "$key_file"
from=$(mark)
start_cloud_service
check "older key: the device connects with its identity" wait_line "$from" '^connected command alice '
check "older key: no new enrolment" [ "$(count_since "$from" '^rest (getca|signcsr) ')" = 0 ]
check "older key: the device id stays" [ "$(device_id)" = "$id" ]
check "older key: stored again under AES-256-CBC" grep -q '^DEK-Info: AES-256-CBC,' "$key_file"
check "older key: still readable by its owner only" mode_600 "$key_file"
check "quit stops the service with status 0" stop_cloud_service

cleanup
finish
