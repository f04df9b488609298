#!/bin/bash
# Proves the sandbox isolates: what a command writes to /etc/vantrel, /tmp and
# /media stays inside, the network is a private loopback, and the system
# programs are stand-ins that record their arguments.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
id=$$-$RANDOM
host_marker=/tmp/vantrel-host-marker-$id
touch "$host_marker"
trap 'rm -f "$host_marker"' EXIT
host_net=$(readlink /proc/self/ns/net)
iptables_before=$( (iptables-save 2>/dev/null || true) | grep -v '^#' || true)

fail() { echo "FAIL: $*" >&2; exit 1; }

inner=$(cat <<'INNER'
set -euo pipefail
id=$1 host_net=$2 host_marker=$3
[ "$(readlink /proc/self/ns/net)" != "$host_net" ] || { echo "network namespace shared"; exit 1; }
links=$(ip -o link show | awk -F': ' '{print $2}')
[ "$links" = lo ] || { echo "interfaces: $links"; exit 1; }
# Read whole first: grep -q may close the pipe early, which pipefail counts.
addresses=$(ip -o addr show lo)
links=$(ip link show lo)
grep -q 'inet 127.0.0.1/' <<< "$addresses" || { echo "loopback has no address"; exit 1; }
grep -q 'state UNKNOWN\|,UP' <<< "$links" || { echo "loopback down"; exit 1; }
[ ! -e "$host_marker" ] || { echo "/tmp is not fresh"; exit 1; }
[ -z "$(ls -A /media)" ] || { echo "/media is not fresh"; exit 1; }
[ -e /etc/passwd ] || { echo "/etc lost its files"; exit 1; }
mkdir -p /etc/vantrel
echo probe > "/etc/vantrel/probe-$id"
echo probe > "/etc/probe-$id"
echo probe > "/tmp/probe-$id"
echo probe > "/media/probe-$id"
/usr/bin/hostnamectl set-hostname "box name"
/bin/systemctl reload smbd
/bin/umount /media/usb0
/sbin/iptables -I INPUT -p tcp --dport 8080 -j ACCEPT
expected=$(printf '%s\n' \
    "/usr/bin/hostnamectl	set-hostname	box name" \
    "/bin/systemctl	reload	smbd" \
    "/bin/umount	/media/usb0" \
    "/sbin/iptables	-I	INPUT	-p	tcp	--dport	8080	-j	ACCEPT")
[ "$(cat "$SANDBOX_CALLS")" = "$expected" ] || { echo "calls recorded:"; cat "$SANDBOX_CALLS"; exit 1; }
echo inside-ok
INNER
)

out=$(bash "$here/sandbox.sh" bash -c "$inner" inner "$id" "$host_net" "$host_marker") || fail "inside: $out"
[ "$(echo "$out" | tail -n 1)" = inside-ok ] || fail "inside: $out"

for leaked in "/etc/vantrel/probe-$id" "/etc/probe-$id" "/tmp/probe-$id" "/media/probe-$id"; do
    [ ! -e "$leaked" ] || { rm -f "$leaked"; fail "$leaked reached the machine"; }
done
[ -e "$host_marker" ] || fail "the machine's /tmp was touched"
[ "$(readlink /proc/self/ns/net)" = "$host_net" ] || fail "namespace leaked"
iptables_after=$( (iptables-save 2>/dev/null || true) | grep -v '^#' || true)
[ "$iptables_before" = "$iptables_after" ] || fail "firewall rules changed"
echo "sandbox isolates"
