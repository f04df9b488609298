#!/bin/bash
# The real service in the test sandbox, signed in with the device key: the
# JSON file API action by action, public links in "share.db" and under
# "shared", PUT uploads (with and without 100-continue and "jsonResponse",
# the sync clients' suffix, several MiB, one cut off half way, one onto a
# full volume) and the online editor's save callback against a document
# server on 127.0.0.1.
#
#   tst_fileapi.sh path/to/vantrel path/to/fileapihelper
set -uo pipefail

source "$(dirname "$0")/servicetest.sh" "$1"
helper=$(realpath "$2")
helper_pid=

share="$work/share"
mkdir -p "$share/docs" "$share/empty" /etc/vantrel
printf 'hello from the share\n' > "$share/docs/hello.txt"
printf 'first draft\n' > "$share/docs/report.txt"
printf 'outside every share\n' > "$work/secret.txt"
# The online editor's document server runs on this machine.
write_config "$share" '[General]' 'DocServerHost=127.0.0.1'
# A second share on a volume of 1 MiB, for uploads and copies that do not fit.
small="$work/small"
mkdir -p "$small"
mount -t tmpfs -o size=1m vantrel-small "$small"
printf 'old small\n' > "$small/old.txt"
printf 'small=%s\n' "$small" >> /etc/vantrel/vantrel.conf
start_service
sign_in
token=${session#*=}
check "signed in with the device key" [ -n "$token" ]
wait_for_share /files/docs/hello.txt

# api JSON [curl options]: one action, posted to some item's URL.
api() { local json=$1; shift; http -b "$session" -H 'Content-Type: application/json' --data-binary "$json" "$@" \
    http://127.0.0.1:8080/files/docs/; }
replied() { [ "$(cat "$work/body")" = "$1" ]; }
has() { grep -qF -- "$1" "$work/body"; }
ok='{"result":{"success":true}}'
not_found='{"error":{"message":"Not found"},"result":{"success":false}}'

# --- The file actions -------------------------------------------------------
api '{"action":"list","path":"/files/docs"}' >/dev/null
check "list: the folder's files" has '"name":"hello.txt"'
check "list: the record's type, size and MIME type" has '"mimetype":"text-plain","name":"hello.txt","owner":'
check "list: the size" has '"size":21'
check "list: the session's token" has "\"token\":\"$token\""
check "list: the folder itself" has '"folder":{"childCount":2,'
check "list: the path as asked, less its first slash" has '"path":"files/docs"}'
api '{"action":"list","path":"/"}' >/dev/null
check "list of the root: the shares, path empty" bash -c 'grep -qF "\"name\":\"files\"" "$1" && grep -qF "\"path\":\"\"}" "$1"' _ "$work/body"
api '{"action":"list","path":"/files/none"}' >/dev/null
check "list of nothing: empty, not an error" replied '{"folder":{},"list":[],"path":"files/none"}'

api '{"action":"getContent","item":"/files/docs/hello.txt"}' >/dev/null
check "getContent: the text" replied '{"result":"hello from the share\n"}'
api '{"action":"getContent","item":"/files/../secret.txt"}' >/dev/null
check "getContent: nothing outside the share" replied "$not_found"
head -c 2097153 /dev/zero > "$share/large.bin"
api '{"action":"getContent","item":"/files/large.bin"}' >/dev/null
check "getContent: a large file is an error" has 'File is too large to show: large.bin'
rm -f "$share/large.bin"
api '{"action":"getAttributes","item":"/files/docs"}' >/dev/null
check "getAttributes: an object" bash -c 'grep -q "^{\"result\":{" "$1"' _ "$work/body"

api '{"action":"edit","item":"/files/docs/notes.txt","content":"written by edit"}' >/dev/null
check "edit: success" replied "$ok"
check "edit: the file" [ "$(cat "$share/docs/notes.txt")" = "written by edit" ]
api '{"action":"createFolder","newPath":"/files/new"}' >/dev/null
check "createFolder: success" replied "$ok"
check "createFolder: the folder" [ -d "$share/new" ]
api '{"action":"createFolder","newPath":"/files/new"}' >/dev/null
check "createFolder: an existing one" \
    replied '{"error":{"message":"Server made a boo-boo :( [Directory already exists: new]"},"result":{"success":false}}'
api '{"action":"copy","items":["/files/docs/notes.txt"],"newPath":"/files/new","singleFilename":"copy.txt"}' >/dev/null
check "copy: success" replied "$ok"
check "copy: under the new name" cmp -s "$share/new/copy.txt" "$share/docs/notes.txt"
api '{"action":"move","items":["/files/new/copy.txt"],"newPath":"/files/empty"}' >/dev/null
check "move: success" replied "$ok"
check "move: there and not here" bash -c '[ -f "$1/empty/copy.txt" ] && [ ! -e "$1/new/copy.txt" ]' _ "$share"
api '{"action":"rename","item":"/files/new","newItemPath":"/files/renamed"}' >/dev/null
check "rename: success" replied "$ok"
check "rename: the folder" bash -c '[ -d "$1/renamed" ] && [ ! -e "$1/new" ]' _ "$share"
api '{"action":"rename","item":"/files/none","newItemPath":"/files/other"}' >/dev/null
check "rename: a missing item" replied "$not_found"
api '{"action":"remove","items":["/files/empty/copy.txt","/files/none","/files/docs/notes.txt"]}' >/dev/null
check "remove: stops at the missing item" replied "$not_found"
check "remove: what came before is gone, what came after stays" \
    bash -c '[ ! -e "$1/empty/copy.txt" ] && [ -f "$1/docs/notes.txt" ]' _ "$share"
api '{"action":"remove","items":["/files/docs"]}' >/dev/null
check "remove: a folder with files is refused" replied '{"error":{"message":"Can not remove docs"},"result":{"success":false}}'
api '{"action":"remove","items":["/files/../secret.txt"]}' >/dev/null
check "remove: nothing outside the share" bash -c 'grep -qF "Not found" "$1" && [ -f "$2" ]' _ "$work/body" "$work/secret.txt"
code=$(api '{"action":"Remove"}')
check "an unknown action: 400 Wrong request" bash -c '[ "$1" = 400 ] && grep -qF "Wrong request" "$2"' _ "$code" "$work/body"
api '{"action":"Remove"}' -H 'Accept: application/json' >/dev/null
check "an unknown action for a JSON client" has '"message":"Bad request [Wrong path]"'

# --- Public links -----------------------------------------------------------
api '{"action":"shareByLink","item":"/files/docs/hello.txt","linkData":{"writable":false}}' >/dev/null
link=$(sed -n 's/.*"link":"\([^"]*\)".*/\1/p' "$work/body")
check "shareByLink: a /shared/ link" bash -c '[[ "$1" == /shared/?* ]] && grep -qF "\"success\":true" "$2"' _ "$link" "$work/body"
check "shareByLink: stored in share.db" \
    bash -c '"$1" links /etc/vantrel/share.db | grep -qxF "/files/docs/hello.txt	$2"' _ "$helper" "$link"
api '{"action":"list","path":"/shared"}' >/dev/null
check "shareByLink: listed under shared" has '"name":"hello.txt"'
api '{"action":"list","path":"/files/docs"}' >/dev/null
check "shareByLink: the item's record carries the link" has "\"link\":\"$link\""
api '{"action":"unshareByLink","item":"/files/docs/hello.txt"}' >/dev/null
check "unshareByLink: success" replied '{"success":true}'
check "unshareByLink: the row is gone" bash -c '! "$1" links /etc/vantrel/share.db | grep -qF hello.txt' _ "$helper"
api '{"action":"list","path":"/shared"}' >/dev/null
check "unshareByLink: no longer under shared" bash -c '! grep -qF "hello.txt" "$1"' _ "$work/body"
# A visitor learns when the link ends, nothing else of its data.
api '{"action":"shareByLink","item":"/files/docs","linkData":{"setExpires":true,"expires":"2031-05-17T23:59:59","writable":true}}' >/dev/null
folderlink=$(sed -n 's/.*"link":"\([^"]*\)".*/\1/p' "$work/body")
http -H 'Content-Type: application/json' --data-binary "{\"action\":\"list\",\"path\":\"$folderlink\"}" \
    "http://127.0.0.1:8080$folderlink" >/dev/null
# The record's keys come sorted: the one key is all there is of the link's data.
check "a visitor's list: the link's end and nothing else of its data" has '"linkData":{"expires":"2031-05-17 23:59:59"}'
api '{"action":"unshareByLink","item":"/files/docs"}' >/dev/null
check "unshareByLink of the folder: success" replied '{"success":true}'

# --- Profile actions outside server mode -------------------------------------
api '{"action":"getProfileData"}' >/dev/null
check "getProfileData: the device profile" has '"message":"Device profile."'
api '{"action":"updateProfileData","profile":{"user":"x"}}' >/dev/null
check "updateProfileData: no profile" replied '{"result":{"message":"Profile not found.","success":false}}'

# --- Uploads ------------------------------------------------------------------
head -c 6000000 /dev/urandom > "$work/big.bin"
code=$(http -b "$session" -H 'Expect:' -T "$work/big.bin" http://127.0.0.1:8080/files/big.bin)
check "PUT of several MiB: 201" [ "$code" = 201 ]
check "PUT of several MiB: every byte" cmp -s "$share/big.bin" "$work/big.bin"
printf 'small' > "$work/small.txt"
code=$(http -b "$session" -H 'Expect: 100-continue' -T "$work/small.txt" "http://127.0.0.1:8080/files/docs/up.txt?jsonResponse=true")
check "PUT with 100-continue and jsonResponse" bash -c '[ "$1" = 200 ] && [ "$(cat "$2")" = "$3" ]' _ "$code" "$work/body" "$ok"
check "PUT with 100-continue: the interim reply came first" grep -q '^HTTP/1.1 100 Continue' "$work/head"
check "PUT with 100-continue: the file" cmp -s "$share/docs/up.txt" "$work/small.txt"
code=$(http -b "$session" -T "$work/small.txt" http://127.0.0.1:8080/files/docs/x.docx.ocTransfer42.part)
check "PUT to an ocTransfer name writes the plain name" bash -c '[ "$1" = 201 ] && [ -f "$2/x.docx" ] && [ ! -e "$2/x.docx.ocTransfer42.part" ]' _ "$code" "$share/docs"
code=$(http -b "$session" -X PUT -H 'Transfer-Encoding: chunked' --data-binary @"$work/small.txt" http://127.0.0.1:8080/files/docs/nolength.txt)
check "PUT without a length: 411, nothing made" bash -c '[ "$1" = 411 ] && [ ! -e "$2/nolength.txt" ]' _ "$code" "$share/docs"
check "PUT without a length: the client is told" replied $'411 Length Required\r\nNo content-length header'

# --- A full volume ------------------------------------------------------------
wait_for_share /small/old.txt
full='The disk of this share is full.'
only_old() { [ "$(ls -A "$small")" = old.txt ] && [ "$(cat "$small/old.txt")" = 'old small' ]; }
head -c 3000000 /dev/urandom > "$work/toobig.bin"
code=$(http -b "$session" -H 'Expect:' -T "$work/toobig.bin" http://127.0.0.1:8080/small/new.bin)
check "PUT onto a full volume: 507 and why" bash -c '[ "$1" = 507 ] && [ "$(cat "$2")" = "$3" ]' \
    _ "$code" "$work/body" $'507 Insufficient Storage\r\n'"$full"
check "PUT onto a full volume: nothing left" only_old
code=$(http -b "$session" -H 'Expect:' -T "$work/toobig.bin" "http://127.0.0.1:8080/small/old.txt?jsonResponse=true")
check "PUT over a file of a full volume: 507 and why, as JSON" bash -c '[ "$1" = 507 ] && [ "$(cat "$2")" = "$3" ]' \
    _ "$code" "$work/body" "{\"error\":{\"message\":\"$full\"},\"result\":{\"success\":false}}"
check "PUT over a file of a full volume: the old file, nothing beside it" only_old
cp "$work/toobig.bin" "$share/toobig.bin"
wait_for_share /files/toobig.bin
api '{"action":"copy","items":["/files/toobig.bin"],"newPath":"/small"}' >/dev/null
check "copy onto a full volume: the error says so" has "\"message\":\"$full\""
check "copy onto a full volume: nothing left" only_old
api '{"action":"move","items":["/files/toobig.bin"],"newPath":"/small"}' >/dev/null
check "move onto a full volume: the error says so" has "\"message\":\"$full\""
check "move onto a full volume: nothing left, the source whole" \
    bash -c 'only_old() { [ "$(ls -A "$1")" = old.txt ]; }; only_old "$1" && cmp -s "$2" "$3"' _ "$small" "$share/toobig.bin" "$work/toobig.bin"
rm -f "$share/toobig.bin"

# Half of a 4 MiB upload over the existing file, then the connection goes.
# The service's open files show where the upload is written meanwhile.
cp "$share/docs/report.txt" "$work/report.before"
# The listing is read whole: grep -q may close the pipe early, which pipefail counts.
writing_beside() { local fds; fds=$(ls -l "/proc/$service_pid/fd" 2>/dev/null); grep -qF -- "-> $share/docs/" <<< "$fds"; }
given_up() { ! writing_beside; }
exec 3<>/dev/tcp/127.0.0.1/8080
printf 'PUT /files/docs/report.txt HTTP/1.1\r\nHost: box\r\nCookie: %s\r\nContent-Length: 4194304\r\n\r\n' "$session" >&3
head -c 2500000 /dev/urandom >&3
wait_until "the upload to be written" writing_beside
check "an upload is written beside its target as it arrives" writing_beside
check "the target is untouched while the upload runs" cmp -s "$share/docs/report.txt" "$work/report.before"
exec 3>&-
wait_until "the cut-off upload to be given up" given_up
check "a cut-off upload is given up" given_up
check "a cut-off upload leaves the old file" cmp -s "$share/docs/report.txt" "$work/report.before"
check "a cut-off upload leaves nothing beside it" \
    [ "$(ls -A "$share/docs" | sort | tr '\n' ' ')" = "hello.txt notes.txt report.txt up.txt x.docx " ]

# --- The online editor's save callback ----------------------------------------
printf 'the edited report\n' > "$work/edited.txt"
"$helper" serve "$work/docserver.port" "$work/edited.txt" &
helper_pid=$!
wait_until "the document server's port" test -s "$work/docserver.port"
doc_port=$(cat "$work/docserver.port")
# As the editor sends it: the session id from the listing, encoded.
query_token=$(printf '%s' "$token" | sed 's/{/%7B/g; s/}/%7D/g')
callback() { http -H 'Content-Type: application/json' --data-binary "$1" \
    "http://127.0.0.1:8080/files/docs/report.txt?token=$query_token"; }
callback "{\"status\":1,\"url\":\"http://127.0.0.1:$doc_port/report\"}" >/dev/null
check "editor callback while editing: taken, nothing saved" \
    bash -c '[ "$(cat "$1")" = "{\"error\":0}" ] && cmp -s "$2" "$3"' _ "$work/body" "$share/docs/report.txt" "$work/report.before"
callback "{\"status\":2,\"url\":\"http://localhost:$doc_port/report\"}" >/dev/null
check "editor callback from another host: refused" replied '{"error":1}'
callback "{\"status\":2,\"url\":\"http://127.0.0.1:$doc_port/report\"}" >/dev/null
check "editor callback with a saved version: taken" replied '{"error":0}'
wait_until "the edited document to be saved" cmp -s "$share/docs/report.txt" "$work/edited.txt"
check "editor callback: the document is the downloaded file" cmp -s "$share/docs/report.txt" "$work/edited.txt"
kill "$helper_pid" 2>/dev/null
wait "$helper_pid" 2>/dev/null

api '{"action":"signout"}' >/dev/null
check "signout: success" replied "$ok"
check "quit stops the service with status 0" stop_service
python3 -c 'import ctypes, sys; ctypes.CDLL(None).umount2(sys.argv[1].encode(), 2)' "$small"
finish
