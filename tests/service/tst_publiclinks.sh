#!/bin/bash
# A visitor who holds public links and no account, against the real service
# in the test sandbox: the link page's session sent as a cookie or a token
# header, links inside a published folder that lead elsewhere in the share,
# a withdrawn link and guessed tokens; checked on the wire and on disk.
#
#   tst_publiclinks.sh path/to/vantrel
set -uo pipefail

source "$(dirname "$0")/servicetest.sh" "$1"

share="$work/share"
mkdir -p "$share/demo/pub" "$share/demo/private" /etc/vantrel
printf 'published\n' > "$share/demo/pub/in.txt"
printf 'private text\n' > "$share/demo/private/secret.txt"
printf 'a report\n' > "$share/demo/report.txt"
ln -s ../private/secret.txt "$share/demo/pub/lnk"
ln -s ../private "$share/demo/pub/lnkdir"
write_config "$share"
start_service
sign_in
check "signed in with the device key" [ -n "$session" ]
# The browser that signed in is the owner's: its device cookie outlives a restart.
device=$(sed -n 's/^Set-Cookie: \(vantrel_device=[^;]*\).*/\1/Ip' "$work/head" | tr -d '\r')
check "the owner's browser gets a device cookie" [ -n "$device" ]
wait_for_share /files/demo/pub/in.txt

box=http://127.0.0.1:8080
owner_api() { http -b "$session" -H 'Content-Type: application/json' --data-binary "$1" "$box/files/demo/"; }
publish() {
    owner_api "{\"action\":\"shareByLink\",\"item\":\"$1\",\"linkData\":{}}" >/dev/null
    sed -n 's/.*"link":"\([^"]*\)".*/\1/p' "$work/body"
}
# visitor_api LINK JSON: a read action of the link's page.
visitor_api() { http -H 'Content-Type: application/json' --data-binary "$2" "$box$1"; }
folder_link=$(publish /files/demo/pub)
file_link=$(publish /files/demo/report.txt)
check "a folder and a file published" bash -c '[[ "$1" == /shared/?* && "$2" == /shared/?* ]]' _ "$folder_link" "$file_link"

# --- The link page's session ------------------------------------------------
code=$(http -H 'Accept: text/html' "$box$folder_link")
check "the folder's page" [ "$code" = 200 ]
digest=$(printf '%s' "${folder_link#/shared/}" | md5sum | cut -d' ' -f1)
for way in "Cookie: VTR_CLIENT_ID=$digest" "authorization: token:$digest"; do
    code=$(http -H "$way" -H 'Accept: application/json' "$box/files/demo/private/secret.txt")
    check "$way: no private file" bash -c '[ "$1" = 401 ] && ! grep -q "private text" "$2"' _ "$code" "$work/body"
    code=$(http -H "$way" -H 'Content-Type: application/json' --data-binary '{"action":"list","path":""}' "$box/files/")
    check "$way: no listing of the shares" [ "$code" = 401 ]
    code=$(http -H "$way" -T - "$box/files/demo/new.txt" <<< "planted")
    check "$way: no upload" bash -c '[ "$1" = 401 ] && [ ! -e "$2/demo/new.txt" ]' _ "$code" "$share"
    code=$(http -H "$way" -H 'Content-Type: application/json' \
        --data-binary '{"action":"remove","items":["/files/demo/report.txt"]}' "$box/files/demo/")
    check "$way: no remove" bash -c '[ "$1" = 401 ] && [ -f "$2/demo/report.txt" ]' _ "$code" "$share"
    code=$(http -H "$way" -H 'Content-Type: application/json' \
        --data-binary '{"action":"shareByLink","item":"/files/demo/private/secret.txt","linkData":{}}' "$box/files/demo/")
    check "$way: no new link" [ "$code" = 401 ]
done

# --- Links inside the published folder ---------------------------------------
code=$(http "$box$folder_link/in.txt")
check "the visitor reads inside the folder" bash -c '[ "$1" = 200 ] && grep -qx published "$2"' _ "$code" "$work/body"
for path in lnk lnkdir/secret.txt 'lnk?saveAs' 'lnkdir/secret.txt?getIcon=24'; do
    http "$box$folder_link/$path" >/dev/null
    check "a link out of the folder is not followed: $path" bash -c '! grep -q "private text" "$1"' _ "$work/body"
done
visitor_api "$folder_link" "{\"action\":\"getContent\",\"item\":\"$folder_link/lnk\"}" >/dev/null
check "getContent of a link out of the folder" bash -c '! grep -q "private text" "$1"' _ "$work/body"
visitor_api "$folder_link" "{\"action\":\"list\",\"path\":\"$folder_link/lnkdir\"}" >/dev/null
check "list of a folder link out of the folder" bash -c '! grep -q "secret.txt" "$1"' _ "$work/body"
visitor_api "$folder_link" "{\"action\":\"list\",\"path\":\"$folder_link\"}" >/dev/null
check "list of the folder shows its own file" grep -qF '"name":"in.txt"' "$work/body"
http -b "$session" "$box/files/demo/pub/lnk" >/dev/null
check "the owner still follows the link" grep -qx "private text" "$work/body"

# --- Withdrawal -------------------------------------------------------------
owner_api '{"action":"unshareByLink","item":"/files/demo/pub"}' >/dev/null
check "withdrawn" grep -qF '{"success":true}' "$work/body"
http "$box$folder_link/in.txt" >/dev/null
check "withdrawn: the folder's file is no longer served" bash -c '! grep -qx published "$1"' _ "$work/body"
code=$(http -H "Cookie: VTR_CLIENT_ID=$digest" -H 'Accept: application/json' "$box/files/demo/report.txt")
check "withdrawn: the page's session reaches nothing" [ "$code" = 401 ]
check "the files are all there" bash -c '[ -f "$1/demo/report.txt" ] && [ -f "$1/demo/pub/in.txt" ] && [ -f "$1/demo/private/secret.txt" ]' _ "$share"

# --- Guessing ---------------------------------------------------------------
for i in $(seq 1 30); do http "$box/shared/guess$i" >/dev/null; done
code=$(http "$box$file_link")
check "after 30 unknown tokens: 429, even for a live link" [ "$code" = 429 ]
check "after 30 unknown tokens: Retry-After 60" [ "$(header Retry-After)" = 60 ]
code=$(http -b "$session" "$box/files/demo/report.txt")
check "other paths are still served" [ "$code" = 200 ]

# --- Tables full of blocked addresses ------------------------------------------
# Every place of both throttles taken by a blocked address of 127.1.0.0/16;
# newcomers come from 127.2.0.0/16. A new start empties the tables.
check "the service stops" stop_service
start_service
clients="$(dirname "$0")/connections.py"
check "1,024 addresses each blocked for unknown tokens" python3 "$clients" fill 8080 links 1024
code=$(http --interface 127.2.0.1 "$box$file_link")
check "full link table: a live link from a new address, within the shared budget" \
    bash -c '[ "$1" = 200 ] && grep -qx "a report" "$2"' _ "$code" "$work/body"
# Newcomers share ten failures; beyond them no token is looked up.
for i in $(seq 10 19); do http --interface "127.2.0.$i" "$box/shared/guess$i" >/dev/null; done
code=$(http --interface 127.2.0.20 "$box$file_link")
check "full link table, shared budget spent: a live link from a new address gets 429" [ "$code" = 429 ]
check "1,024 addresses each blocked for wrong keys" python3 "$clients" fill 8080 keys 1024
key=$(tr -d '\n' < /etc/vantrel/device.id)
for i in $(seq 30 39); do http --interface "127.2.0.$i" --data-urlencode "key=wrong" "$box/login" >/dev/null; done
code=$(http --interface 127.2.0.2 --data-urlencode "key=$key" "$box/login")
check "full sign-in table, shared budget spent: the right key from a new address gets 429, no session" \
    bash -c '[ "$1" = 429 ] && [ -z "$2" ]' _ "$code" "$(header Set-Cookie)"
code=$(http --interface 127.2.0.3 -H "Cookie: $device" --data-urlencode "key=$key" "$box/login")
check "full sign-in table: the owner's browser with its device cookie gets in" \
    bash -c '[ "$1" = 303 ] && [[ "$2" == VTR_CLIENT_ID=* ]]' _ "$code" "$(header Set-Cookie)"

check "the service stops" stop_service
finish
