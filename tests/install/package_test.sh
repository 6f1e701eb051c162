#!/usr/bin/env bash
# Builds the Debian package from a build tree, installs it, checks that the programs run
# from their installed paths and that the menu entry, icons, metainfo and man pages are
# where the desktop looks for them, then removes it and checks that nothing is left.
#
# With CI=true, as root, and the package not installed already, it goes through dpkg
# (dpkg -i, dpkg --purge). Anywhere else it unpacks into a scratch root, so a test run
# never changes a developer's system.
#   package_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build_dir=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
package=quillon-gui
app_id=org.quillon.Quillon

work=$(mktemp -d)
mode=scratch
if [ "${CI:-}" = true ] && [ "$(id -u)" -eq 0 ] && ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q installed; then
  mode=system
fi
installed_by_us=0
cleanup() {
  if [ "$installed_by_us" = 1 ]; then dpkg --purge "$package" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

echo "== building the package"
if ! (cd "$build_dir" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  exit 1
fi
deb=$(ls "$work"/out/*.deb)
echo "$deb"

echo "== package metadata"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# Every shared library the programs link directly must come from a package the .deb
# depends on (one dpkg query for all of them).
libs=$(cd "$build_dir" && for exe in gui/quillon-gui tools/quillon-cli/quillon-cli; do
  for needed in $(readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    ldd "$exe" | awk -v n="$needed" '$1 == n && $3 ~ /^\// { print $3 }'
  done
done | xargs -r readlink -f | sort -u)
# dpkg knows a library by the path its package ships: /lib or /usr/lib (merged /usr).
owners=$({ dpkg -S $libs $(echo "$libs" | sed -n 's|^/usr/lib/|/lib/|p') 2>/dev/null || true; } |
  sed 's/: .*//' | tr ',' '\n' | sed 's/^ *//; s/:.*//' | sort -u)
[ -n "$owners" ] || fail "no package owns the libraries the programs link"
depends_names=$(echo "$depends" | tr ',|' '\n\n' | sed 's/(.*//; s/[[:space:]]//g')
for owner in $owners; do
  grep -qxF "$owner" <<<"$depends_names" || fail "package $owner (a linked library) is not in Depends"
done
for dep in tzdata ca-certificates; do
  grep -q "$dep" <<<"$depends" || fail "Depends lacks $dep"
done
outside=$(dpkg-deb -c "$deb" | awk '{ print $6 }' | grep -Ev '^\./(usr/?|usr/.*)?$' || true)
[ -z "$outside" ] || fail "files outside /usr: $outside"

echo "== installing ($mode)"
if [ "$mode" = system ]; then
  installed_by_us=1
  dpkg -i "$deb"
  root=""
else
  dpkg-deb -x "$deb" "$work/root"
  root="$work/root"
fi
prefix="$root/usr"

echo "== the programs run from their installed paths"
for prog in quillon-gui quillon-cli; do
  exe="$prefix/bin/$prog"
  [ -x "$exe" ] || { fail "$exe is missing"; continue; }
  if ! out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$exe" --help 2>&1); then fail "$prog --help failed: $out"; continue; fi
  grep -qi 'usage' <<<"$out" || fail "$prog --help printed no usage: $out"
done
"$source_dir/cmake/check-hardening.sh" "$prefix/bin/quillon-gui" "$prefix/bin/quillon-cli" || fail "installed programs are not hardened"

echo "== menu entry"
desktop="$prefix/share/applications/$app_id.desktop"
if [ -f "$desktop" ]; then
  desktop-file-validate "$desktop" || fail "desktop-file-validate rejects $desktop"
  exec_prog=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
  [ -x "$prefix/bin/$exec_prog" ] || fail "Exec=$exec_prog is not an installed program"
  # Menus hide an entry whose TryExec program is not on the PATH.
  try_exec=$(sed -n 's/^TryExec=//p' "$desktop")
  [ "$try_exec" = "$exec_prog" ] || fail "TryExec=$try_exec is not the program Exec starts"
  grep -qx "Icon=$app_id" "$desktop" || fail "the entry's icon is not $app_id"
  # Started as a menu starts it (GLib's desktop launcher, with the installed programs
  # on the PATH): without a display the program says so, which shows it ran.
  launched=$(PATH="$prefix/bin:$PATH" env -u DISPLAY -u WAYLAND_DISPLAY timeout 60 gio launch "$desktop" 2>&1) ||
    fail "the menu entry does not launch: $launched"
  grep -q "^(quillon-gui:[0-9]*): .*cannot open display" <<<"$launched" ||
    fail "the menu entry did not start quillon-gui: $launched"
else
  fail "$desktop is missing"
fi

echo "== icons in the hicolor theme"
icons="$prefix/share/icons/hicolor"
[ -s "$icons/scalable/apps/$app_id.svg" ] || fail "no scalable icon"
for size in 16 22 24 32 48 64 128 256; do
  png="$icons/${size}x${size}/apps/$app_id.png"
  if [ ! -s "$png" ]; then fail "no ${size} px icon"; continue; fi
  # PNG: signature, IHDR length and type, then width and height as big-endian words.
  hex=$(od -An -tx1 -N24 "$png" | tr -d ' \n')
  [ "${hex:0:16}" = 89504e470d0a1a0a ] || { fail "$png is not a PNG"; continue; }
  w=$((16#${hex:32:8})) h=$((16#${hex:40:8}))
  [ "$w" = "$size" ] && [ "$h" = "$size" ] || fail "$png is ${w}x${h}, not ${size}x${size}"
done

# A theme looks only in the directories its index lists: every one holding the icon
# must be one of hicolor's.
theme_index=/usr/share/icons/hicolor/index.theme
if [ -f "$theme_index" ]; then
  theme_dirs=$(sed -n 's/^Directories=//p' "$theme_index" | tr ',' '\n')
  for found in "$icons"/*/apps/"$app_id".*; do
    dir=${found#"$icons"/}
    dir=${dir%/*}
    grep -qxF "$dir" <<<"$theme_dirs" || fail "hicolor does not look in $dir"
  done
else
  echo "(no hicolor index on this machine: the icon directories are not checked against it)"
fi

echo "== AppStream metainfo"
metainfo="$prefix/share/metainfo/$app_id.metainfo.xml"
if [ -f "$metainfo" ]; then
  appstreamcli validate --no-net "$metainfo" || fail "appstreamcli rejects $metainfo"
  grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo" || fail "metainfo does not launch $app_id.desktop"
else
  fail "$metainfo is missing"
fi

echo "== man pages"
for prog in quillon-gui quillon-cli; do
  page="$prefix/share/man/man1/$prog.1.gz"
  [ -s "$page" ] || { fail "no man page for $prog"; continue; }
  text=$(zcat "$page")
  grep -q '^\.TH' <<<"$text" || fail "$page is not a man page"
  # Read from a here-string, not a pipe: under pipefail, grep -q leaving at the first
  # match makes a writer still writing (a page over 4 KB) fail with SIGPIPE.
  grep -Eq '(\\-|-)(\\-|-)help' <<<"$text" || fail "$page does not carry the program's options"
done
grep -q '^\.SS stream' <<<"$(zcat "$prefix/share/man/man1/quillon-cli.1.gz")" ||
  fail "the quillon-cli page lacks its stream command"

if [ "$mode" = system ]; then
  echo "== removing"
  mapfile -t files < <(dpkg -L "$package" | while read -r f; do [ -f "$f" ] && echo "$f"; done)
  dpkg --purge "$package"
  installed_by_us=0
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' && fail "$package is still installed"
  for f in "${files[@]}"; do [ -e "$f" ] && fail "$f left behind"; done
  echo "${#files[@]} files installed and removed"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "package checks passed ($mode)"
