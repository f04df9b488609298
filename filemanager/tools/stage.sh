#!/bin/bash
# Lays out the web folder in OUTDIR: the committed files of filemanager/, the
# script bundle, the rendered pictures and the libraries Debian ships; with
# QRCFILE, also the resource collection "filemanager" of that folder. Qt's
# WebChannel script comes from VANTREL_QWEBCHANNEL, else from a build tree's
# copy beside RENDEREDDIR.
# Usage: stage.sh OUTDIR BUNDLEDIR RENDEREDDIR [QRCFILE]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: stage.sh OUTDIR BUNDLEDIR RENDEREDDIR [QRCFILE]}
bundle=${2:?}
rendered=${3:?}
qrc=${4:-}
bootstrap=${VANTREL_BOOTSTRAP:-/usr/share/javascript/bootstrap5/css/bootstrap.min.css}
pdfjs=${VANTREL_PDFJS:-/usr/share/javascript/pdf/build}
qwebchannel=${VANTREL_QWEBCHANNEL:-$rendered/../webchannel/qwebchannel.js}

committed=(router.html shared.html login.html login-key.html register-client.html register.html reset.html confirm.html activated.html package.json src/css src/templates img customtheme)

# Built aside and swapped in whole, so that a file removed from the sources
# leaves the folder too.
next="$out.next"
rm -rf "$next"
mkdir -p "$next/src" "$next/theme/bootswatch/vantrel" "$next/theme/bootstrap" "$next/node_modules/pdfjs-dist/build"
for item in "${committed[@]}"; do
    [ -e "$here/$item" ] || continue
    mkdir -p "$next/$(dirname "$item")"
    cp -a "$here/$item" "$next/$(dirname "$item")/"
done
cp -a "$bundle/src/." "$next/src/"
cp -a "$rendered/filemanager/." "$next/"
cp -L --preserve=timestamps "$bootstrap" "$next/theme/bootswatch/vantrel/bootstrap.css"
cp -L --preserve=timestamps "$bootstrap" "$next/theme/bootstrap/bootstrap.min.css"
cp -L --preserve=timestamps "$pdfjs/pdf.js" "$pdfjs/pdf.worker.js" "$next/node_modules/pdfjs-dist/build/"
# Named by the build, the script must be there; a folder staged by hand
# without it only lacks the console.
if [ -n "${VANTREL_QWEBCHANNEL:-}" ] || [ -e "$qwebchannel" ]; then
    mkdir -p "$next/qwebchannel"
    cp -L --preserve=timestamps "$qwebchannel" "$next/qwebchannel/qwebchannel.js"
else
    echo "stage.sh: no $qwebchannel, the page will have no console" >&2
fi
# The server-mode and client-only pages are the device page with their own
# back end named, so they cannot drift from it.
for variant in server client; do
    sed 's/"backendType": "router"/"backendType": "'$variant'"/' "$here/router.html" > "$next/$variant.html"
    grep -q '"backendType": "'$variant'"' "$next/$variant.html" ||
        { echo "stage.sh: router.html names no backendType to change for $variant.html" >&2; exit 1; }
done
rm -rf "$out"
mv "$next" "$out"

[ -n "$qrc" ] || exit 0
# Every file of the folder under "/filemanager"; the names are plain (no XML
# specials). Written only when the list changes.
abs=$(cd "$out" && pwd)
{
    echo '<RCC>'
    echo '    <qresource prefix="/filemanager">'
    (cd "$out" && find . -type f | LC_ALL=C sort | sed "s|^\./\(.*\)|        <file alias=\"\1\">$abs/\1</file>|")
    echo '    </qresource>'
    echo '</RCC>'
} > "$qrc.next"
if cmp -s "$qrc.next" "$qrc"; then rm "$qrc.next"; else mv "$qrc.next" "$qrc"; fi
