#!/bin/bash
# The real service in the test sandbox while a local process swaps entries of
# the share between real ones and symbolic links out of it as fast as it can:
# no download, JSON read or listing ever carries anything from outside, and
# no upload or edit ever writes there. Links that stay inside the share keep
# working; links out of it are not served.
#
#   tst_symlinkrace.sh path/to/vantrel
set -uo pipefail

source "$(dirname "$0")/servicetest.sh" "$1"
race="$(dirname "$0")/symlinkrace.py"
# Each kind of client runs this long against the swapping entries.
seconds=4

share="$work/share"
outside="$work/outside"
stage="$work/stage"
mkdir -p "$share/racedir" "$share/sub" "$outside/dir" "$stage" /etc/vantrel
printf 'OUTSIDE-SECRET file\n' > "$outside/secret.txt"
printf 'OUTSIDE-SECRET in a folder\n' > "$outside/dir/f"
printf 'OUTSIDE-SECRET listed\n' > "$outside/dir/outside-only.txt"
printf 'INSIDE first\n' > "$share/race"
printf 'INSIDE folder\n' > "$share/racedir/f"
printf 'real inside bytes\n' > "$share/real.txt"
printf 'inside a linked folder\n' > "$share/sub/g.txt"
ln -s real.txt "$share/inlink"
ln -s sub "$share/indir"
ln -s "$outside/secret.txt" "$share/outlink"
ln -s "$outside/dir" "$share/outdirlink"
ln -s ../outside/secret.txt "$share/uplink"
# What the outside looks like: names, inodes, sizes and times; the copy keeps its bytes.
outside_state() { find "$outside" -printf '%P %y %i %s %T@\n' | sort; }
outside_state > "$work/outside.before"
cp -a "$outside" "$work/outside.copy"

write_config "$share"
start_service
sign_in
check "signed in with the device key" [ -n "$session" ]
check "the share comes in" wait_for_share /files/real.txt

# --- Links, before any swapping -----------------------------------------------
served() { [ "$(http -b "$session" "http://127.0.0.1:8080/files/$1")" = 200 ] && cmp -s "$work/body" "$share/$2"; }
# fetch keeps the reply's status in $code and its body in $work/body.
fetch() { code=$(http -b "$session" "http://127.0.0.1:8080/files/$1"); }
not_outside() { ! grep -qF OUTSIDE "$work/body"; }
refused() { [[ "$code" = 403 || "$code" = 404 ]]; }
check "a plain file is served" served race race
check "a file in a plain folder is served" served racedir/f racedir/f
check "a link to a file inside the share serves that file" served inlink real.txt
check "a link to a folder inside the share serves its files" served indir/g.txt sub/g.txt
for item in outlink outdirlink/f uplink; do
    fetch "$item"
    check "a link out of the share gives nothing from outside: $item" not_outside
    check "a link out of the share is refused with 403 or 404: $item (got $code)" refused
done

# --- The swapping ---------------------------------------------------------------
check "while entries swap, nothing is served from outside or written there" \
    python3 "$race" race 8080 "$session" files "$share" "$stage" "$outside" "$seconds"
# A failed run can leave many files out there; the first lines tell enough.
differs_not() { "$@" > "$work/diff"; local status=$?; head -20 "$work/diff"; return "$status"; }
check "the outside files keep their bytes" differs_not diff -r "$work/outside.copy" "$outside"
check "the outside files keep their times and no file appeared beside them" \
    differs_not diff "$work/outside.before" <(outside_state)
check "a link inside the share still serves its file" served inlink real.txt
check "quit stops the service" stop_service
finish
