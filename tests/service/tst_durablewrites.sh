#!/bin/bash
# The real service in the test sandbox under strace, linked to the simulated
# cloud: every kind of write that replaces a file (PUT, "edit", the online
# editor's save, the cloud's truncating write, a copy over a file, the
# identity files of the enrolment) syncs the new file before its rename and
# the folder after it; a move to another volume (two tmpfs mounts) syncs its
# copy, folders included, before it removes the source; a rename and a move
# on one volume sync the folder left and the folder entered after it, and
# saving the settings syncs the configuration's folder after the file.
#
#   tst_durablewrites.sh path/to/vantrel path/to/fileapihelper
set -uo pipefail

source "$(dirname "$0")/servicetest.sh" "$1"
source "$(dirname "$0")/cloudtest.sh"
helper=$(realpath "$2")
helper_pid=
here=$(cd "$(dirname "$0")" && pwd)
command -v strace >/dev/null || { echo "strace is missing (scripts/setup.sh installs it)" >&2; exit 1; }

trace="$work/trace"
# The service's file and folder syncs, renames, removals and new folders.
service_runner=(strace -f -qq -y -s 4096 -o "$trace"
    -e trace=fsync,fdatasync,rename,renameat,renameat2,unlinkat,rmdir,mkdir,mkdirat)
unmount() { python3 -c 'import ctypes, sys; ctypes.CDLL(None).umount2(sys.argv[1].encode(), 2)' "$1"; }
cleanup() {
    [ -n "$helper_pid" ] && kill "$helper_pid" 2>/dev/null
    stop_watch
    stop_relay
    show_cloud_reports
    unmount "$work/one"
    unmount "$work/two"
}

# Two volumes, a share on each.
mkdir -p "$work/one" "$work/two"
mount -t tmpfs vantrel-one "$work/one"
mount -t tmpfs vantrel-two "$work/two"
one="$work/one/files"
two="$work/two/other"
mkdir -p "$one/put" "$one/new" "$one/edit" "$one/editor" "$one/cloud" "$one/tree/inner/deeper" "$two/copies" \
    "$one/names" "$one/here" "$one/there"
printf 'named\n' > "$one/names/before.txt"
printf 'moved\n' > "$one/here/away.txt"
for name in put/up.txt edit/notes.txt editor/report.txt cloud/over.bin copies.txt; do
    printf 'old %s\n' "$name" > "$one/$name"
done
printf 'old copy\n' > "$two/copies/copies.txt"
printf 'a file alone\n' > "$one/alone.txt"
for name in tree/a.txt tree/inner/b.txt tree/inner/deeper/c.txt; do printf '%s\n' "$name" > "$one/$name"; done
printf 'new content\n' > "$work/new.txt"
printf 'the edited report\n' > "$work/edited.txt"
head -c 3000 /dev/urandom > "$work/cloud.bin"

start_relay || { fail "the simulated cloud starts"; cleanup; finish; exit 1; }
cloud_config true "files=$one" "other=$two"
# The online editor's document server runs on this machine.
printf '\n[General]\nDocServerHost=127.0.0.1\n' >> "$profile/vantrel.conf"
relay "datasockets 1"
start_cloud_service
check "the cloud's data connection comes up" wait_line 0 '^connected data1 ' 60
sign_in
wait_for_share /files/alone.txt

api() { http -b "$session" -H 'Content-Type: application/json' --data-binary "$1" http://127.0.0.1:8080/files/; }
ok='{"result":{"success":true}}'
replied() { [ "$(cat "$work/body")" = "$1" ]; }

http -b "$session" -T "$work/new.txt" http://127.0.0.1:8080/files/put/up.txt >/dev/null
check "PUT over a file" cmp -s "$one/put/up.txt" "$work/new.txt"
http -b "$session" -T "$work/new.txt" http://127.0.0.1:8080/files/new/made.txt >/dev/null
check "PUT of a new file" cmp -s "$one/new/made.txt" "$work/new.txt"
api '{"action":"edit","item":"/files/edit/notes.txt","content":"written by edit"}' >/dev/null
check "edit" bash -c '[ "$(cat "$1")" = "written by edit" ]' _ "$one/edit/notes.txt"
api '{"action":"copy","items":["/files/copies.txt"],"newPath":"/other/copies"}' >/dev/null
check "copy over a file on another share" cmp -s "$two/copies/copies.txt" "$one/copies.txt"
api '{"action":"move","items":["/files/alone.txt"],"newPath":"/other"}' >/dev/null
check "move of a file to another volume" bash -c '[ -f "$1/alone.txt" ] && [ ! -e "$2/alone.txt" ]' _ "$two" "$one"
api '{"action":"move","items":["/files/tree"],"newPath":"/other"}' >/dev/null
check "move of a folder to another volume" \
    bash -c 'replied=$(cat "$1"); [ "$replied" = "$2" ] && [ -f "$3/tree/inner/deeper/c.txt" ] && [ ! -e "$4/tree" ]' \
    _ "$work/body" "$ok" "$two" "$one"

api '{"action":"rename","item":"/files/names/before.txt","newItemPath":"/files/names/after.txt"}' >/dev/null
check "rename" bash -c '[ "$(cat "$1")" = "$2" ] && [ -f "$3/names/after.txt" ]' _ "$work/body" "$ok" "$one"
api '{"action":"move","items":["/files/here/away.txt"],"newPath":"/files/there"}' >/dev/null
check "move on one volume" bash -c '[ "$(cat "$1")" = "$2" ] && [ -f "$3/there/away.txt" ]' _ "$work/body" "$ok" "$one"

"$helper" serve "$work/docserver.port" "$work/edited.txt" &
helper_pid=$!
wait_until "the document server's port" test -s "$work/docserver.port"
query_token=$(printf '%s' "${session#*=}" | sed 's/{/%7B/g; s/}/%7D/g')
http -H 'Content-Type: application/json' \
    --data-binary "{\"status\":2,\"url\":\"http://127.0.0.1:$(cat "$work/docserver.port")/report\"}" \
    "http://127.0.0.1:8080/files/editor/report.txt?token=$query_token" >/dev/null
wait_until "the edited document to be saved" cmp -s "$one/editor/report.txt" "$work/edited.txt"
check "the editor's save" cmp -s "$one/editor/report.txt" "$work/edited.txt"

host=$(python3 -c 'import socket; print(socket.gethostname())')
relay "store data1 over $work/cloud.bin $host/files/cloud/over.bin"
check "the cloud's truncating write" wait_line 0 '^stored data1 over ' 60
check "the cloud's truncating write: on disk" cmp -s "$one/cloud/over.bin" "$work/cloud.bin"

check "the service stops" stop_cloud_service

# order KIND ARGS...: the trace shows the order that keeps the file.
order() { python3 "$here/syncorder.py" "$trace" "$@"; }
check "PUT over a file: synced, renamed, folder synced" order replaced "$one/put/up.txt"
check "PUT of a new file: synced, renamed, folder synced" order replaced "$one/new/made.txt"
check "edit: synced, renamed, folder synced" order replaced "$one/edit/notes.txt"
check "the editor's save: synced, renamed, folder synced" order replaced "$one/editor/report.txt"
check "the cloud's write: synced, renamed, folder synced" order replaced "$one/cloud/over.bin"
check "a copy over a file: synced, renamed, folder synced" order replaced "$two/copies/copies.txt"
# The device's id, then the cloud's authority, the key and the certificate of the enrolment.
for file in device.id ssl/rootCA.crt ssl/user.key ssl/user.crt; do
    check "the identity file $file: synced, renamed, folder synced" order replaced "$profile/$file"
done
check "rename: both folders synced after it" order renamed "$one/names/before.txt" "$one/names/after.txt"
check "move on one volume: both folders synced after it" order renamed "$one/here/away.txt" "$one/there/away.txt"
check "the settings: renamed, folder synced" order saved "$profile/vantrel.conf"
check "move of a file to another volume: the copy synced before the source goes" order moved "$one/alone.txt" "$two/alone.txt"
check "move of a folder to another volume: the copy synced before the source goes" order moved "$one/tree" "$two/tree"
[ "$failures" = 0 ] || { echo "--- trace of the files and folders in the test" >&2; grep -E "$work|/etc/vantrel" "$trace" | tail -80 >&2; }
cleanup
finish
