# Shared by the end-to-end scripts that run the real service in the test
# sandbox: checks, starting and stopping the service, and curl with the
# reply's head and body kept in $work.
#
#   source servicetest.sh path/to/vantrel

[ -n "${VANTREL_SANDBOXED:-}" ] || { echo "runs only inside the test sandbox" >&2; exit 77; }
vantrel=$(realpath "$1")
export ASAN_OPTIONS="detect_leaks=0:${ASAN_OPTIONS:-}"
work=$(mktemp -d /tmp/vantrel-test.XXXXXX)
failures=0
service_pid=

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then echo "PASS: $what"; else fail "$what"; fi; }

# wait_until WHAT COMMAND...: runs the command until it succeeds. The cap
# ($wait_cap seconds) only ends a hung test; giving up, it says what it
# waited for.
wait_cap=60
wait_until() {
    local what=$1; shift
    local deadline=$((SECONDS + wait_cap))
    until "$@"; do
        if [ "$SECONDS" -ge "$deadline" ]; then
            echo "gave up after $wait_cap s waiting for $what" >&2
            return 1
        fi
        sleep 0.05
    done
}

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_for_port() { wait_until "port $1" port_open "$1"; }

# A command the service runs under (say strace), when set.
service_runner=()
start_service() {
    "${service_runner[@]}" "$vantrel" "$@" >"$work/service.out" 2>"$work/service.err" &
    service_pid=$!
    wait_for_port 8080 || { fail "service listens on 8080"; cat "$work/service.err" >&2; }
}

# Waits for the service to end; its exit status goes to $service_status.
service_gone() { ! kill -0 "$service_pid" 2>/dev/null; }
wait_service() {
    if ! wait_until "the service to end" service_gone; then
        kill -9 "$service_pid"
        service_status=timeout
    fi
    wait "$service_pid"
    local status=$?
    [ "${service_status:-}" = timeout ] || service_status=$status
}

stop_service() {
    service_status=
    "$vantrel" -q >/dev/null 2>&1
    wait_service
    [ "$service_status" = 0 ] || { echo "service ended with: $service_status" >&2; tail -5 "$work/service.err" >&2; return 1; }
}

# Ends the script: a service still running is killed, the work folder goes.
finish() {
    [ -n "$service_pid" ] && kill -9 "$service_pid" 2>/dev/null
    rm -rf "$work"
    echo "$failures failure(s)"
    [ "$failures" = 0 ]
}

# A configuration with key sign-in, no cloud, the web server on loopback
# only and the one share "files" at SHARE; further lines go first.
write_config() {
    local share=$1; shift
    {
        [ $# -gt 0 ] && printf '%s\n' "$@" ''
        printf '[Network]\nkeyLogin=true\nconnect=false\n\n[FileNode]\nLocalhost=true\n\n[Shares]\nfiles=%s\n' "$share"
    } > /etc/vantrel/vantrel.conf
}

http() { curl -s -o "$work/body" -D "$work/head" -w '%{http_code}' "$@"; }
header() { grep -i "^$1:" "$work/head" | head -1 | cut -d' ' -f2- | tr -d '\r'; }

# Signs in with the device key the running service made; the cookie goes to
# $session ("name=id"), empty when the sign-in failed.
sign_in() {
    wait_until "the device key" test -s /etc/vantrel/device.id
    local key; key=$(tr -d '\n' < /etc/vantrel/device.id)
    http --data-urlencode "key=$key" http://127.0.0.1:8080/login >/dev/null
    session=$(header Set-Cookie)
    session=${session%%;*}
}

# Waits until the file at URL path PATH is served to $session: shares come in
# on a later turn of the service's event loop.
# path_gives PATH [CODE]: the URL path gives CODE (200) to $session.
path_gives() { [ "$(http -b "$session" "http://127.0.0.1:8080$1")" = "${2:-200}" ]; }
wait_for_share() { wait_until "$1 to be served" path_gives "$1"; }

# publish_folder PATH: $session publishes the folder at URL path PATH by a
# read-only link; its "/shared/…" path goes to $link (checked).
publish_folder() {
    http -b "$session" -H 'Content-Type: application/json' \
        --data-binary "{\"action\":\"shareByLink\",\"item\":\"$1\",\"linkData\":{\"writable\":false}}" \
        "http://127.0.0.1:8080$1" >/dev/null
    link=$(sed -n 's/.*"link":"\([^"]*\)".*/\1/p' "$work/body")
    check "the folder is published" bash -c '[[ "$1" == /shared/?* ]]' _ "$link"
}

# The service process's own resident memory now and at its peak, in KiB;
# reset_peak starts the peak afresh.
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$service_pid/status"; }
peak_kib() { awk '/^VmHWM/ {print $2}' "/proc/$service_pid/status"; }
reset_peak() { echo 5 > "/proc/$service_pid/clear_refs"; }

# check_settled PATH START BUDGET: once a later request for PATH is answered
# (the connections before it are over), the service holds at most BUDGET
# KiB above START; a sanitized build ($sanitized set) only tells the figure.
check_settled() {
    check "the service still answers" [ "$(http -b "$session" "http://127.0.0.1:8080$1")" = 200 ]
    local added=$(($(rss_kib) - $2))
    echo "settled: $((added / 1024)) MiB above the start"
    if [ -z "${sanitized:-}" ]; then
        check "the memory goes back: at most $(($3 / 1024)) MiB held ($added KiB)" [ "$added" -le "$3" ]
    fi
}
