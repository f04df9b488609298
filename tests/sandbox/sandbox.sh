#!/bin/bash
# Runs a command where it cannot touch the machine: private mount and network
# namespaces with loopback up, /etc as an overlay, fresh /tmp and /media, and
# stand-ins for the system programs the service runs. Each stand-in call is
# appended to $SANDBOX_CALLS (tab-separated program and arguments).
#
#   sandbox.sh [--keep DIR]... [--] command [args...]
#
# Folders under /tmp that the command needs (the build tree, the working
# folder) are carried into the fresh /tmp; the working folder always is.
set -euo pipefail

if [ -z "${VANTREL_SANDBOXED:-}" ]; then
    [ "$(id -u)" = 0 ] || { echo "sandbox.sh: must run as root" >&2; exit 77; }
    exec unshare --mount --net env VANTREL_SANDBOXED=1 bash "$0" "$@"
fi

keep=("$PWD" "$(cd "$(dirname "$0")" && pwd)")
while [ $# -gt 0 ]; do
    case "$1" in
        --keep) keep+=("$(realpath -m "$2")"); shift 2 ;;
        --) shift; break ;;
        *) break ;;
    esac
done
[ $# -gt 0 ] || { echo "sandbox.sh: no command given" >&2; exit 2; }

mount --make-rprivate /
ip link set lo up

# Private working area for the overlays; /mnt is hidden only in here.
state=/mnt
mount -t tmpfs -o mode=0755 sandbox-state "$state"
mkdir -p "$state/host-tmp" "$state/etc/upper" "$state/etc/work"
mount --rbind /tmp "$state/host-tmp"

if ! mount -t overlay sandbox-etc \
        -o "lowerdir=/etc,upperdir=$state/etc/upper,workdir=$state/etc/work" /etc 2>/dev/null; then
    # No overlay here: a private copy of /etc does the same job.
    cp -a /etc "$state/etc/copy"
    mount --bind "$state/etc/copy" /etc
fi

mount -t tmpfs -o mode=1777 sandbox-tmp /tmp
mount -t tmpfs -o mode=0755 sandbox-media /media
for dir in "${keep[@]}"; do
    case "$dir/" in
        /tmp/*)
            rel=${dir#/tmp/}
            if [ -d "$state/host-tmp/$rel" ]; then
                mkdir -p "/tmp/$rel"
                mount --rbind "$state/host-tmp/$rel" "/tmp/$rel"
            fi ;;
    esac
done

export SANDBOX_CALLS=${SANDBOX_CALLS:-/tmp/sandbox-calls.log}
mkdir -p /tmp/sandbox-exit
: > "$SANDBOX_CALLS"
standins=(/usr/bin/hostnamectl /bin/systemctl /bin/umount /sbin/iptables)
declare -A overlaid=()
for program in "${standins[@]}"; do
    dir=$(realpath -m "$(dirname "$program")")
    if [ -z "${overlaid[$dir]:-}" ]; then
        key=$(echo "$dir" | tr / _)
        mkdir -p "$state/bin$key/upper" "$state/bin$key/work"
        mount -t overlay sandbox-bin -o "lowerdir=$dir,upperdir=$state/bin$key/upper,workdir=$state/bin$key/work" "$dir"
        overlaid[$dir]=1
    fi
    target="$dir/$(basename "$program")"
    rm -f "$target"
    cat > "$target" <<STANDIN
#!/bin/sh
{ printf '%s' "$program"; printf '\t%s' "\$@"; printf '\n'; } >> "$SANDBOX_CALLS"
STANDIN
    if [ "$program" = /sbin/iptables ]; then
        # -C answers whether an -I of the same rule was seen before.
        cat >> "$target" <<'STANDIN'
if [ "$1" = -C ]; then
    shift
    rule=$(printf '/sbin/iptables\t-I'; printf '\t%s' "$@")
    grep -qxF "$rule" "$SANDBOX_CALLS" && exit 0
    exit 1
fi
STANDIN
    fi
    # A test can make a stand-in fail: /tmp/sandbox-exit/<name> holds the status.
    cat >> "$target" <<STANDIN
[ -f /tmp/sandbox-exit/$(basename "$program") ] && exit "\$(cat /tmp/sandbox-exit/$(basename "$program"))"
exit 0
STANDIN
    chmod 0755 "$target"
done

exec "$@"
