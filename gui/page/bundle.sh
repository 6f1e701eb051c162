#!/bin/sh
# Bundles the page's modules (src/main.js and what it imports) into the one
# script OUT that the window loads as main.js: an IIFE in the JavaScript
# WebKitGTK runs. Beside it, styles.css: the style sheets of styles/, joined in
# cascade order. The build and the page tests both bundle through here.
#   bundle.sh OUT [--sourcemap] [--metafile=FILE]
# --sourcemap: an inline source map (Debug builds); --metafile: esbuild's list of
# the inputs and their imports (the build's dependencies, the cycle check).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -lt 1 ]; then
  echo "usage: $0 OUT [--sourcemap] [--metafile=FILE]" >&2
  exit 2
fi
out=$1
shift
esbuild=${ESBUILD:-esbuild}
if ! command -v "$esbuild" >/dev/null 2>&1; then
  echo "gui/page/bundle.sh: esbuild not found; install Debian's package with: apt-get install -y esbuild" >&2
  exit 1
fi
sourcemap=""
metafile=""
for arg in "$@"; do
  case $arg in
    "") ;;
    --sourcemap) sourcemap="--sourcemap=inline" ;;
    --metafile=*) metafile=$arg ;;
    *) echo "gui/page/bundle.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done
"$esbuild" "$here/src/main.js" --bundle --format=iife --target=es2020 --log-level=warning \
  --outfile="$out" $sourcemap $metafile

# Later sheets override earlier ones: the themes' variables first, the panes last.
styles=$(dirname "$out")/styles.css
first=1
for sheet in themes base toolbar bars tables locate overlays panes; do
  [ "$first" = 1 ] || echo
  first=0
  cat "$here/styles/$sheet.css"
done > "$styles.tmp"
mv "$styles.tmp" "$styles"
