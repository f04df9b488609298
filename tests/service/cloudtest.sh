# Shared by the end-to-end scripts that link the real service to the
# simulated cloud (tests/link/cloudrelay.py --cloud) in the test sandbox:
# the relay fed line by line, its reports waited for, the cloud's authority
# trusted by the device, the device's configuration, and the states the
# service reports on its control socket.
#
#   source servicetest.sh path/to/vantrel; source cloudtest.sh

cloud_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
profile=/etc/vantrel
cloud_ca=
relay_pid=
watch_pid=

# start_relay: the simulated cloud in $work/cloud, its ports in $relay_port
# and $rest_port, its authority $cloud_ca in the sandbox's system store.
start_relay() {
    mkdir -p "$work/cloud" "$profile"
    mkfifo "$work/relay.in"
    python3 "$cloud_here/../link/cloudrelay.py" --cloud "$work/cloud" <"$work/relay.in" >"$work/relay.out" \
        2>"$work/relay.err" &
    relay_pid=$!
    exec 7>"$work/relay.in"
    wait_line 0 "^port " 30 >/dev/null || { cat "$work/relay.err" >&2; return 1; }
    relay_port=$(awk '$1 == "port" { print $2; exit }' "$work/relay.out")
    rest_port=$(awk '$1 == "rest" { print $2; exit }' "$work/relay.out")
    cloud_ca="$work/cloud/ca.crt"
    cp "$cloud_ca" /etc/ssl/certs/vantrel-test-cloud.pem
    ln -sf vantrel-test-cloud.pem "/etc/ssl/certs/$(openssl x509 -hash -noout -in "$cloud_ca").0"
    cat "$cloud_ca" >> /etc/ssl/certs/ca-certificates.crt
}
stop_relay() { [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null; relay_pid=; }
relay() { echo "$*" >&7; }

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
# The relay's report lines since line number MARK ($(mark) taken before).
mark() { wc -l < "${1:-$work/relay.out}"; }
since() { tail -n +$(( $1 + 1 )) "${2:-$work/relay.out}"; }
# wait_line MARK REGEX [SECONDS [FILE]]: prints the first line after MARK that matches.
# SECONDS only ends a hung test: never less than a minute, which a busy box
# needs. Once the device has shown it does not link at all ($no_link set),
# every wait is short, so that each later check still reports and the test
# ends in time.
no_link=
wait_line() {
    local seconds=${3:-60} line
    [ "$seconds" -lt 60 ] && seconds=60
    [ -n "$no_link" ] && seconds=1
    local end=$(( $(now_ms) + seconds * 1000 ))
    while :; do
        line=$(since "$1" "${4:-$work/relay.out}" | grep -E -m1 -- "$2") && { echo "$line"; return 0; }
        [ "$(now_ms)" -ge "$end" ] && return 1
        sleep 0.05
    done
}
count_since() { since "$1" "${3:-$work/relay.out}" | grep -cE -- "$2"; }

# holds TEXT PART: TEXT has PART in it (check runs commands, not [[ ]]).
holds() { [[ "$1" == *"$2"* ]]; }
# all TEST -- TEST ...: every test holds.
all() {
    local args=()
    for word in "$@" --; do
        if [ "$word" = -- ]; then "${args[@]}" || return 1; args=(); else args+=("$word"); fi
    done
}

# cloud_config KEYLOGIN [NAME=FOLDER...]: the device links to the simulated
# cloud and shares these folders ("files" at $work/share without any);
# pings every $ping_ms when set; gives a connection that is not up $connect_ms
# when set; links at start or not as $connect_at_start says, when set.
cloud_config() {
    local key_login=$1; shift
    [ $# -gt 0 ] || set -- "files=$work/share"
    {
        printf '[Network]\nkeyLogin=%s\nhost=127.0.0.1\nport=%s\nrestPort=%s\n' "$key_login" "$relay_port" "$rest_port"
        [ -n "${ping_ms:-}" ] && printf 'pingInterval=%s\n' "$ping_ms"
        [ -n "${connect_ms:-}" ] && printf 'connectTimeout=%s\n' "$connect_ms"
        [ -n "${connect_at_start:-}" ] && printf 'connect=%s\n' "$connect_at_start"
        printf '\n[FileNode]\nLocalhost=true\n\n[Shares]\n'
        printf '%s\n' "$@"
    } > "$profile/vantrel.conf"
}

# The states the service reports on its control socket, one number a line.
start_watch() {
    : > "$work/states.out"
    python3 "$cloud_here/statewatch.py" </dev/null >"$work/states.out" 2>/dev/null &
    watch_pid=$!
}
stop_watch() { [ -n "$watch_pid" ] && kill "$watch_pid" 2>/dev/null; wait "$watch_pid" 2>/dev/null; watch_pid=; }
states() { awk '$1 == "state" { print $2 }' "$work/states.out" | uniq | tr '\n' ' '; }
# The watcher waits for the control socket, so it sees the first states too.
start_cloud_service() { start_watch; start_service "$@"; }
stop_cloud_service() { stop_watch; stop_service; }

# show_cloud_reports: on failure, what the cloud, the control socket and the service said last.
show_cloud_reports() {
    [ "$failures" = 0 ] && return
    echo "--- relay reports" >&2; tail -60 "$work/relay.out" >&2
    if [ -n "$relay_pid" ] && kill -USR1 "$relay_pid" 2>/dev/null; then
        wait_until "the relay's threads" grep -q '^Thread\|^Current thread' "$work/relay.err"
    fi
    echo "--- relay errors" >&2; tail -80 "$work/relay.err" >&2
    echo "--- states" >&2; cat "$work/states.out" >&2 2>/dev/null
    echo "--- service" >&2; tail -40 "$work/service.err" >&2
}
