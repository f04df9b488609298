#!/bin/bash
# Bundles src/js/main.js into OUTDIR/src/js/filemanager.js (and its lazy
# chunks), and src/js/accountforms.js into OUTDIR/src/js/accountforms.js.
# Bare imports resolve to Debian's copies in /usr/share/nodejs.
# Usage: bundle.sh OUTDIR
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: bundle.sh OUTDIR}
nodejs=${VANTREL_NODEJS:-/usr/share/nodejs}

# Chunks carry a hash in their names: old ones must not linger.
rm -rf "$out/src/js"
mkdir -p "$out/src/js"
NODE_PATH="$nodejs" "${ESBUILD:-esbuild}" "$here/src/js/main.js" \
    --bundle --format=esm --splitting --minify --target=es2020 --platform=browser \
    --loader:.html=text \
    --outdir="$out/src/js" --entry-names=filemanager --chunk-names=chunk-[hash] \
    --log-level=warning
# The sign-in and account pages load only their own small module.
"${ESBUILD:-esbuild}" "$here/src/js/accountforms.js" \
    --bundle --format=esm --minify --target=es2020 --platform=browser \
    --outfile="$out/src/js/accountforms.js" --log-level=warning
