#!/bin/bash
# Stages the web folder into OUTDIR without CMake, for work on the page; a
# service started with "FileNode/docRoot=OUTDIR" serves it from disk. The
# pictures come from the last CMake build (VANTREL_BUILD, else the newest
# build*/ of the checkout); without one the renderer is compiled here.
# Usage: bash filemanager/dev.sh OUTDIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?usage: dev.sh OUTDIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

rendered=""
for build in ${VANTREL_BUILD:-} $(ls -dt "$here"/../build*/ 2>/dev/null); do
    if [ -e "$build/filemanager/rendered/stamp" ]; then
        rendered="$build/filemanager/rendered"
        break
    fi
done
if [ -z "$rendered" ]; then
    rendered="$work/rendered"
    # shellcheck disable=SC2046
    g++ -std=c++17 -O1 -fPIC $(pkg-config --cflags Qt5Gui Qt5Svg) "$here/tools/webassets.cpp" \
        -o "$work/webassets" $(pkg-config --libs Qt5Gui Qt5Svg)
    QT_QPA_PLATFORM=offscreen "$work/webassets" /usr/share/mime /usr/share/icons/Papirus "$here/tools/art" "$rendered"
fi
bash "$here/tools/bundle.sh" "$work/bundle"
bash "$here/tools/stage.sh" "$out" "$work/bundle" "$rendered"
echo "Staged the web folder in $out"
