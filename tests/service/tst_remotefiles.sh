#!/bin/bash
# The cloud's remote file service of the real service in the test sandbox,
# with the simulated cloud (tests/link/cloudrelay.py --cloud) asking: the
# data connections it asks for, one after another, and the share and link
# notices; 100 MiB read and written back byte for byte; a script of the
# file requests with their replies, their effect on disk and in "share.db",
# and every error text; data connections that drop are made anew, and a
# file being written over when its connection drops keeps its content.
#
#   tst_remotefiles.sh path/to/vantrel VERSION
set -uo pipefail

source "$(dirname "$0")/servicetest.sh" "$1"
source "$(dirname "$0")/cloudtest.sh"
version=$2

data_count=3
mib=$((1024 * 1024))
big_size=$((100 * mib))
# The device's chunk size, and the read size when a request names none.
chunk=$((2 * mib))
default_read=$((512 * 1024))
most_open=256
H=$(python3 -c 'import socket; print(socket.gethostname())')
F="$H/files"
# Every error text the file requests can give, and the rulings' own; each
# must start the error text of some reply below. Not "File is closed": the
# device keeps only open files under an ID, so no request reaches it.
error_texts=(
    "Empty path" "Invalid node: " "Not found: " "Param 'filePath' needed" "Can't create: " "Not empty directory"
    "Unable to delete: " "Missing 'fullpath' attribute" "Missing 'filePath' attribute" "Missing 'ID' attribute"
    "File doesn't exist " "Can't open: " "Missing 'ID' or 'fh' attribute" "Unknown fileHandle " "Bad pos value"
    "Seek failed" "File is not readble" "Can't seek before read." "File is not writable" "Can't seek before write."
    "Param 'destPath' needed" "Param 'filePath' is missing" "Param 'newName' is missing" "Unable to copy '"
    "Unable to move '" "Unable to rename '" "Too many open files"
)

# Read-only and full file systems need mounts of their own; umount is one
# of the sandbox's stand-ins.
unmount() { python3 -c 'import ctypes, sys; ctypes.CDLL(None).umount2(sys.argv[1].encode(), 2)' "$1"; }
cleanup() {
    stop_watch
    show_cloud_reports
    stop_relay
    unmount "$work/frozen"
    unmount "$work/full"
}
digest() { printf '%b' "$1" | sha256sum | cut -c1-16; }
# range_digest FILE OFFSET LENGTH
range_digest() { tail -c +$(( $2 + 1 )) "$1" | head -c "$3" | sha256sum | cut -c1-16; }
# linked ITEM [LINK]: "share.db" holds a public link of a tree path ending
# in ITEM (with that link, less the "=" the database strips).
linked() {
    python3 -c 'import sqlite3, sys
item, link = sys.argv[2], sys.argv[3].rstrip("=")
rows = sqlite3.connect(sys.argv[1]).execute("SELECT itempath, link FROM links").fetchall()
sys.exit(not any(path.endswith(item) and link in ("", stored) for path, stored in rows))' \
        "$profile/share.db" "$1" "${2-}"
}
not() { ! "$@"; }
# replied LINE 'WORDS' [ERROR]: the reply LINE holds each of WORDS (globs),
# none that matches a WORD written with a "!" first, and, when ERROR is
# given, an error text that matches that glob.
replied() {
    local line=" $1 " word words error
    read -ra words <<< "$2"
    for word in "${words[@]}"; do
        if [[ "$word" == !* ]]; then
            [[ "$line" != *" "${word#!}" "* ]] || return 1
        else
            [[ "$line" == *" "$word" "* ]] || return 1
        fi
    done
    [ $# -lt 3 ] && return 0
    [[ "$line" == *" error="* ]] || return 1
    error=$(printf '%b' "${line##* error=}")
    [[ "${error% }" == $3 ]]
}
# shown_replied LINE ...: replied, with the LINE on the error output when not.
shown_replied() { replied "$@" || { echo "    got: ${1:-no reply}" >&2; return 1; }; }
# reply NAME TAG: the report of that request's reply, waited for.
reply() { wait_line 0 "^reply $1 $2 " 60; }
# value LINE KEY: the text of KEY=str:TEXT in a report.
value() { sed -n "s/.* $2=str:\([^ ]*\).*/\1/p" <<< "$1"; }

# --- The shares ----------------------------------------------------------------
share="$work/share"
mkdir -p "$share/docs" "$work/extra" "$work/gone" "$work/frozen" "$work/full" "$work/outside"
printf 'hello from the share\n' > "$share/docs/hello.txt"
printf 'first draft\n' > "$share/docs/report.txt"
for name in doomed moveme renameme unshare; do printf '%s\n' "$name" > "$share/$name.txt"; done
head -c "$big_size" /dev/urandom > "$work/big.bin"
cp "$work/big.bin" "$share/big.bin"
head -c $((5 * mib)) /dev/urandom > "$share/old.bin"
head -c $((3 * mib)) /dev/urandom > "$share/shrink.bin"
head -c 1000 /dev/urandom > "$work/small.bin"
head -c $((4 * mib)) /dev/urandom > "$share/precious.bin"
cp "$share/precious.bin" "$work/precious.orig"
printf 'outside every share\n' > "$work/secret.txt"
printf 'outside too\n' > "$work/outside/secret.txt"
ln -s "$work/secret.txt" "$share/outlink"
ln -s "$work/outside" "$share/outdir"
# Nothing can be made, changed or removed here, not even by root.
mount -t tmpfs -o size=1m vantrel-frozen "$work/frozen"
printf 'kept\n' > "$work/frozen/keep.txt"
mount -o remount,ro "$work/frozen"
# No room left: every write fails.
mount -t tmpfs -o size=64k vantrel-full "$work/full"
head -c "$mib" /dev/zero > "$work/full/filler" 2>/dev/null

start_relay || { fail "the simulated cloud starts"; cleanup; finish; exit 1; }
cloud_config true "files=$share" "frozen=$work/frozen" "full=$work/full" "gone=$work/gone"

# --- Data connections, one after another -------------------------------------
relay "datasockets $data_count"
relay "hold data2"
start_cloud_service
check "the command connection comes up" wait_line 0 '^connected command ' 60
grep -q '^connected command ' "$work/relay.out" || no_link=1
check "data connections: the first comes up" wait_line 0 '^connected data1 '
check "data connections: the second is asked for" wait_line 0 '^accepted data2$'
# A device that does not wait would have connected again while its main
# thread answers a ping; the third comes only after the second is up.
relay "send command Ping"
relay "expect command PingReply 60"
wait_line 0 '^(expected|missed) command PingReply' >/dev/null
relay "release data2"
check "data connections: all $data_count come up" wait_line 0 "^connected data$data_count "
line_of() { grep -nE -m1 -- "$1" "$work/relay.out" | cut -d: -f1; }
check "data connections: no third while the second's handshake waits" \
    [ "$(line_of '^accepted data3$')" -gt "$(line_of '^released data2$')" ]
check "the service reports Connected" wait_line 0 '^state 5 ' 60 "$work/states.out"

notice=$(wait_line 0 '^notice command UpdateShare 1 ')
check "UpdateShare: the shares, the host name and the version" \
    [ "$notice" = "notice command UpdateShare 1 NotYethandled sharename=str:$H version=str:$version entries=files,frozen,full,gone" ]
record=$(wait_line 0 '^message command UpdateShare ')
check "UpdateShare: the tree root's record" \
    all holds "$record" " isDir=bool:true" -- holds "$record" " storageID=str:$(printf %s "$H" | base64)"

from=$(mark)
"$vantrel" -a "extra:$work/extra" >/dev/null 2>&1
notice=$(wait_line "$from" '^notice command UpdateShare ')
check "a share added: UpdateShare with it" holds "$notice" " entries=extra,files,frozen,full,gone"
removed_from=$(mark)
"$vantrel" -r gone >/dev/null 2>&1
notice=$(wait_line "$removed_from" '^notice command UpdateShare ')
check "a share removed: UpdateShare without it" holds "$notice" " entries=extra,files,frozen,full"

sign_in
api() { http -b "$session" -H 'Content-Type: application/json' --data-binary "$1" "http://127.0.0.1:8080$2"; }
api '{"action":"shareByLink","item":"/files/docs/hello.txt","linkData":{"writable":false}}' /files/docs/ >/dev/null
link=$(sed -n 's/.*"link":"\([^"]*\)".*/\1/p' "$work/body")
notice=$(wait_line "$from" '^notice command GetPublicLink ')
check "a link published on the web: GetPublicLink with it" \
    all [ -n "$link" ] -- holds "$notice" " OK " -- holds "$notice" " link=str:$link " -- \
        holds "$notice" "files/docs/hello.txt " -- holds "$notice" ' linkData=json:{' -- holds "$notice" '"writable":false'
# Notices come in order on the command connection: after the ping's answer
# no earlier one is still on its way.
relay "send command Ping"
relay "expect command PingReply 60"
wait_line "$from" '^(expected|missed) command PingReply' 70 >/dev/null
check "each share change gave one UpdateShare" [ "$(count_since "$from" '^notice command UpdateShare ')" = 2 ]
check "the published link gave one GetPublicLink" [ "$(count_since "$from" '^notice command GetPublicLink ')" = 1 ]

# --- 100 MiB each way, on three connections at once ------------------------------
big_sha=$(sha256sum < "$work/big.bin" | cut -d' ' -f1)
relay "fetch data1 big $F/big.bin $work/fetched.bin"
relay "store data2 copy $work/big.bin $F/copy.bin"
relay "store data3 over $work/big.bin $F/old.bin"
fetched=$(wait_line 0 '^fetched data1 big ' 600)
check "FileRead of 100 MiB: every byte, in chunks of at most 2 MiB" \
    [ "$fetched" = "fetched data1 big bytes=$big_size sha256=$big_sha reads=$(( big_size / chunk )) atend=yes" ]
check "FileRead of 100 MiB: the file as it is on disk" cmp -s "$work/fetched.bin" "$work/big.bin"
for what in "copy data2 copy.bin a new file" "over data3 old.bin an existing file"; do
    read -r tag name file text <<< "$what"
    stored=$(wait_line 0 "^stored $name $tag " 600)
    check "FileWrite of 100 MiB to $text: every write whole" \
        [ "$stored" = "stored $name $tag bytes=$big_size sha256=$big_sha writes=$(( big_size / chunk ))" ]
    check "FileWrite of 100 MiB to $text: byte for byte on disk" cmp -s "$share/$file" "$work/big.bin"
done
relay "store data3 shrink $work/small.bin $F/shrink.bin"
wait_line 0 '^stored data3 shrink ' >/dev/null
check "FileWrite of a small file over a larger one: only the new bytes" cmp -s "$share/shrink.bin" "$work/small.bin"
rm -f "$work/fetched.bin" "$share/copy.bin" "$share/old.bin"
# Transfers that did not end leave the connections busy: each request after
# them would only wait out its time.
if [ "$failures" != 0 ]; then
    cleanup
    finish
    exit 1
fi

# --- The file requests, one by one ------------------------------------------------
# row TAG 'REQUEST' 'WORDS' [ERROR]: sent in order on one connection; the
# reply must hold each of WORDS (globs) and, with ERROR, that error text.
tags=(); requests=(); expects=(); errors=()
row() { tags+=("$1"); requests+=("$2"); expects+=("$3"); errors+=("${4-}"); }
row ping41 "Ping ping=int:41" "PingReply OK ping=*:42"
row ping0 "Ping" "PingReply OK ping=*:0"
row host "FileInfo fullpath=str:$H children=bool:true" "FileInfo OK isDir=bool:true entries=extra,files,frozen,full"
row folder "FileInfo fullpath=str:$F/docs children=bool:true" "FileInfo OK isDir=bool:true entries=hello.txt,report.txt"
row file "FileInfo fullpath=str:$F/docs/hello.txt" "FileInfo OK isFile=bool:true size=*:21"
row shared "FileInfo fullpath=str:$H/shared children=bool:true" "FileInfo OK entries=hello.txt"
row infonone "FileInfo" "FileInfo BadData" "Missing 'fullpath' attribute"
row infomissing "FileInfo fullpath=str:$F/missing" "FileInfo CantHandle" "Not found: $F/missing"
row infonoshare "FileInfo fullpath=str:$H/nosuchshare" "FileInfo CantHandle" "Not found: $H/nosuchshare"
row infodot "FileInfo fullpath=str:$F/./docs" "FileInfo CantHandle" "Invalid node: *"
row infonul "FileInfo fullpath=text:$F/docs%00x" "FileInfo CantHandle" "Invalid node: *"
row infooutdir "FileInfo fullpath=str:$F/outdir/secret.txt" "FileInfo CantHandle"
row mkdir "MkDir filePath=str:$F/made" "MkDir OK isDir=bool:true"
row mkinner "MkDir filePath=str:$F/made/inner" "MkDir OK"
row mkfrozen "MkDir filePath=str:$H/frozen/new" "MkDir CantHandle" "Can't create: new"
row mknone "MkDir" "MkDir BadData" "Param 'filePath' needed"
row mkempty "MkDir filePath=str:/" "MkDir CantHandle" "Empty path"
row mkotherhost "MkDir filePath=str:other-$H/files/x" "MkDir CantHandle" "Invalid node: other-$H/files/x"
row mkup "MkDir filePath=str:$F/../escape" "MkDir CantHandle" "Invalid node: *"
row rminner "Remove filePath=str:$F/made/inner" "Remove OK"
row rmfile "Remove filePath=str:$F/doomed.txt" "Remove OK"
row rmfull "Remove filePath=str:$F/docs" "Remove CantHandle" "Not empty directory"
row rmfrozen "Remove filePath=str:$H/frozen/keep.txt" "Remove CantHandle" "Unable to delete: $H/frozen/keep.txt"
row rmnone "Remove" "Remove BadData" "Param 'filePath' needed"
row rmmissing "Remove filePath=str:$F/missing" "Remove CantHandle" "Unable to delete: $F/missing"
row rmnoshare "Remove filePath=str:$H/nosuchshare/x" "Remove CantHandle" "Not found: $H/nosuchshare/x"
row opennone "FileOpen read=bool:true" "FileOpen BadData" "Missing 'filePath' attribute"
row opennoid "FileOpen filePath=str:$F/docs/hello.txt read=bool:true" "FileOpen BadData" "Missing 'ID' attribute"
row openmissing "FileOpen ID=str:r1 filePath=str:$F/missing.txt read=bool:true" "FileOpen CantHandle" \
    "File doesn't exist missing.txt"
row openfrozen "FileOpen ID=str:w0 filePath=str:$H/frozen/new.txt write=bool:true" "FileOpen CantHandle" \
    "Can't open: new.txt"
row openoutlink "FileOpen ID=str:s1 filePath=str:$F/outlink read=bool:true" "FileOpen CantHandle"
row readoutlink "FileRead ID=str:s1" "FileRead CantHandle" "Unknown fileHandle s1"
row open "FileOpen ID=str:r1 filePath=str:$F/docs/hello.txt read=bool:true" "FileOpen OK fh=* size=*:21"
row pos0 "FilePos ID=str:r1" "FilePos OK pos=*:0"
row seek6 "FileSeek ID=str:r1 pos=long:6" "FileSeek OK pos=*:6"
row read4 "FileRead ID=str:r1 maxReadSize=long:4" "FileRead OK pos=*:10 payload=4:$(digest from)"
row readrest "FileRead ID=str:r1" "FileRead OK atEnd=bool:true pos=*:21 payload=11:$(digest ' the share\n')"
row pos21 "FilePos ID=str:r1" "FilePos OK pos=*:21"
row readend "FileRead ID=str:r1" "FileRead OK atEnd=bool:true pos=*:21 !payload=[1-9]*"
row readnegative "FileRead ID=str:r1 pos=long:0 maxReadSize=long:-7" "FileRead OK pos=*:0 !payload=[1-9]*"
row seeknopos "FileSeek ID=str:r1" "FileSeek BadData" "Bad pos value"
row seekbefore "FileSeek ID=str:r1 pos=long:-1" "FileSeek CantHandle" "Seek failed"
row seeknoid "FileSeek pos=long:1" "FileSeek BadData" "Missing 'ID' attribute"
row posnoid "FilePos" "FilePos BadData" "Missing 'ID' attribute"
row posunknown "FilePos ID=str:nope" "FilePos CantHandle" "Unknown fileHandle nope"
row readbefore "FileRead ID=str:r1 pos=long:-5" "FileRead CantHandle" "Can't seek before read."
row readnoid "FileRead" "FileRead BadData" "Missing 'ID' attribute"
row readunknown "FileRead ID=str:nope" "FileRead CantHandle" "Unknown fileHandle nope"
row writereadonly "FileWrite ID=str:r1 payload=str:x" "FileWrite CantHandle" "File is not writable"
row openwrite "FileOpen ID=str:w1 filePath=str:$F/written.txt write=bool:true truncate=bool:true" "FileOpen OK"
row write "FileWrite ID=str:w1 payload=str:hello" "FileWrite OK bytesWritten=*:5 pos=*:5"
row writeat "FileWrite ID=str:w1 pos=long:2 payload=str:LL" "FileWrite OK bytesWritten=*:2 pos=*:4"
row writebefore "FileWrite ID=str:w1 pos=long:-3 payload=str:x" "FileWrite CantHandle" "Can't seek before write."
row readwriteonly "FileRead ID=str:w1" "FileRead CantHandle" "File is not readble"
row writenoid "FileWrite payload=str:x" "FileWrite BadData" "Missing 'ID' attribute"
row writeunknown "FileWrite ID=str:nope payload=str:x" "FileWrite CantHandle" "Unknown fileHandle nope"
row closewrite "FileClose ID=str:w1" "FileClose OK"
row closenoid "FileClose" "FileClose BadData" "Missing 'ID' or 'fh' attribute"
row closenever "FileClose ID=str:never" "FileClose OK"
row close "FileClose ID=str:r1" "FileClose OK"
row closeagain "FileClose ID=str:r1" "FileClose OK"
row readclosed "FileRead ID=str:r1" "FileRead CantHandle" "Unknown fileHandle r1"
# Appending writes in place: the write itself fails, not a replacement.
row openfull "FileOpen ID=str:f1 filePath=str:$H/full/new.bin append=bool:true" "FileOpen OK"
row writefull "FileWrite ID=str:f1 pos=long:0 payload=zeros:$mib" "FileWrite OK bytesWritten=*:-1"
row closefull "FileClose ID=str:f1" "FileClose OK"
row openbig "FileOpen ID=str:b1 filePath=str:$F/big.bin read=bool:true" "FileOpen OK size=*:$big_size"
row readcap "FileRead ID=str:b1 maxReadSize=long:$((3 * mib))" \
    "FileRead OK pos=*:$chunk payload=$chunk:$(range_digest "$work/big.bin" 0 "$chunk")"
row readdefault "FileRead ID=str:b1" \
    "FileRead OK pos=*:$((chunk + default_read)) payload=$default_read:$(range_digest "$work/big.bin" "$chunk" "$default_read")"
row reopen "FileOpen ID=str:b1 filePath=str:$F/docs/hello.txt read=bool:true" "FileOpen OK size=*:21"
row readreopened "FileRead ID=str:b1" "FileRead OK payload=21:$(digest 'hello from the share\n')"
row closebig "FileClose ID=str:b1" "FileClose OK"
row linknone "GetPublicLink" "GetPublicLink BadData" "Missing 'filePath' attribute"
row link "GetPublicLink filePath=str:$F/docs/report.txt linkData=json:{\"writable\":false}" \
    'GetPublicLink OK link=str:/shared/?* linkData=json:{"writable":false}'
row linktowithdraw "GetPublicLink filePath=str:$F/unshare.txt" "GetPublicLink OK link=str:/shared/?* linkData=json:{}"
row unlink "RemovePublicLink filePath=str:$F/unshare.txt" "RemovePublicLink OK"
row unlinknone "RemovePublicLink" "RemovePublicLink BadData" "Missing 'filePath' attribute"
row copynone "Copy destPath=str:$F/x" "Copy BadData" "Param 'filePath' needed"
row copynodest "Copy filePath=str:$F/docs/hello.txt" "Copy BadData" "Param 'destPath' needed"
row copy "Copy filePath=str:$F/docs/hello.txt destPath=str:$F/made/hello-copy.txt" "Copy OK"
row copytoroot "Copy filePath=str:$F/docs/hello.txt destPath=str:/" "Copy CantHandle" "Empty path"
row copyotherhost "Copy filePath=str:$F/docs/hello.txt destPath=str:other-$H/x" "Copy CantHandle" "Invalid node: other-$H/x"
row copymissing "Copy filePath=str:$F/missing destPath=str:$F/made/x" "Copy CantHandle" \
    "Unable to copy '$F/missing' to '$F/made/x'"
row copynoshare "Copy filePath=str:$H/nosuchshare/x destPath=str:$F/made/x" "Copy CantHandle" \
    "Not found: $H/nosuchshare/x"
row copyfrozen "Copy filePath=str:$F/docs/hello.txt destPath=str:$H/frozen/hello.txt" "Copy CantHandle" \
    "Unable to copy '$F/docs/hello.txt' to '$H/frozen/hello.txt'"
row movenone "Move destPath=str:$F/x" "Move BadData" "Param 'filePath' needed"
row movenodest "Move filePath=str:$F/moveme.txt" "Move BadData" "Param 'destPath' needed"
row move "Move filePath=str:$F/moveme.txt destPath=str:$F/made/moved.txt" "Move OK"
row movefrozen "Move filePath=str:$F/docs/report.txt destPath=str:$H/frozen/report.txt" "Move CantHandle" \
    "Unable to move '$F/docs/report.txt' to '$H/frozen/report.txt'"
row renamenone "Rename newName=str:$F/x" "Rename BadData" "Param 'filePath' is missing"
row renamenonew "Rename filePath=str:$F/renameme.txt" "Rename BadData" "Param 'newName' is missing"
row rename "Rename filePath=str:$F/renameme.txt newName=str:$F/renamed.txt" "Rename OK"
row renamefrozen "Rename filePath=str:$H/frozen/keep.txt newName=str:$H/frozen/kept.txt" "Rename CantHandle" \
    "Unable to rename '$H/frozen/keep.txt' to '$H/frozen/kept.txt'"

for i in "${!tags[@]}"; do relay "request data3 ${tags[i]} ${requests[i]}"; done
# Types the worker does not serve get no reply: the ping after them gets the next one.
relay "send data3 UpdateShare"
relay "send data3 PingReply"
relay "request data3 after Ping ping=int:7"
reply data3 after >/dev/null
for i in "${!tags[@]}"; do
    line=$(grep -m1 "^reply data3 ${tags[i]} " "$work/relay.out")
    if [ -n "${errors[i]}" ]; then
        check "${tags[i]}: ${requests[i]%% *} answers ${errors[i]}" shown_replied "$line" "${expects[i]}" "${errors[i]}"
    else
        check "${tags[i]}: ${requests[i]} answers ${expects[i]}" shown_replied "$line" "${expects[i]}"
    fi
done
check "requests of other types get no reply" \
    all replied "$(reply data3 after)" "PingReply OK ping=*:8" -- [ "$(count_since 0 '^message data3 ')" = 0 ]

check "MkDir and Remove: the folder made, the inner one and the file gone" \
    all [ -d "$share/made" ] -- [ ! -e "$share/made/inner" ] -- [ ! -e "$share/doomed.txt" ]
check "MkDir: nothing made outside the share or on a read-only one" all [ ! -e "$work/escape" ] -- [ ! -e "$work/frozen/new" ]
check "FileWrite: the bytes where they were written" [ "$(cat "$share/written.txt")" = heLLo ]
check "Copy: the copy, the original kept" \
    all cmp -s "$share/made/hello-copy.txt" "$share/docs/hello.txt" -- [ -f "$share/docs/hello.txt" ]
check "Move: there and not here" all [ "$(cat "$share/made/moved.txt" 2>/dev/null)" = moveme ] -- [ ! -e "$share/moveme.txt" ]
check "Rename: the new name only" all [ "$(cat "$share/renamed.txt" 2>/dev/null)" = renameme ] -- [ ! -e "$share/renameme.txt" ]
check "a failed Move keeps its source" [ -f "$share/docs/report.txt" ]
link=$(value "$(grep -m1 '^reply data3 link ' "$work/relay.out")" link)
check "GetPublicLink: stored in share.db" all [ -n "$link" ] -- linked files/docs/report.txt "$link"
check "RemovePublicLink: the row is gone" not linked files/unshare.txt
check "the link published on the web is still there" linked files/docs/hello.txt

# --- Open files are capped per connection ------------------------------------------
for n in $(seq 1 $(( most_open + 1 ))); do
    relay "request data2 many$n FileOpen ID=str:m$n filePath=str:$F/docs/hello.txt read=bool:true"
done
relay "request data3 oneelse FileOpen ID=str:m1 filePath=str:$F/docs/hello.txt read=bool:true"
last=$(reply data2 many$(( most_open + 1 )))
check "open files: $most_open at once on one connection" [ "$(count_since 0 '^reply data2 many[0-9]+ FileOpen OK ')" = "$most_open" ]
check "open files: one more is refused" replied "$last" "FileOpen CantHandle" "Too many open files"
check "open files: the cap is the connection's" replied "$(reply data3 oneelse)" "FileOpen OK"

seen_errors=$(grep -o ' error=.*' "$work/relay.out" | while read -r word; do printf '%b\n' "${word#error=}"; done)
for text in "${error_texts[@]}"; do
    check "error text \"$text\" is given" \
        awk -v text="$text" 'index($0, text) == 1 { seen = 1 } END { exit !seen }' <<< "$seen_errors"
done

# --- Connections that drop --------------------------------------------------------
before=$(cd "$share" && find . | sort)
relay "store data1 precious $work/big.bin $F/precious.bin $((3 * mib))"
check "a write over a file, not closed: 3 MiB written" \
    holds "$(wait_line 0 '^stored data1 precious ')" " bytes=$((3 * mib)) "
check "a write over a file, not closed: the file is as it was" cmp -s "$share/precious.bin" "$work/precious.orig"
from=$(mark)
relay "close data2"
relay "drop data1"
check "data connections: one closed by the cloud and one dropped" \
    all wait_line "$from" '^closed data2$' -- wait_line "$from" '^closed data1$'
up_again() { [ "$(count_since 0 '^connected data')" -ge $(( data_count + 2 )) ]; }
check "data connections: both made anew" wait_until "both data connections made anew" up_again
check "data connections: the cloud keeps $data_count" \
    [ $(( $(count_since 0 '^connected data') - $(count_since 0 '^closed data') )) = "$data_count" ]
newest=$(grep '^connected data' "$work/relay.out" | tail -1 | cut -d' ' -f2)
relay "request $newest again Ping ping=int:1"
check "data connections: a new one serves" replied "$(reply "$newest" again)" "PingReply OK ping=*:2"
check "a dropped write over a file: the old content stays" cmp -s "$share/precious.bin" "$work/precious.orig"
same_files() { [ "$(cd "$share" && find . | sort)" = "$before" ]; }
check "a dropped write over a file: no file left behind" wait_until "the share as it was" same_files

check "quit stops the service with status 0" stop_cloud_service
cleanup
finish
