#!/bin/sh
# Checks built executables for the hardening the release build promises: position
# independent (PIE), full RELRO (GNU_RELRO segment and immediate binding), stack
# protector and fortified libc calls (their checking entry points are imported).
#   check-hardening.sh EXECUTABLE...
set -u
status=0
fail() { echo "check-hardening: $1: $2"; status=1; ok=0; }

for exe in "$@"; do
  ok=1
  [ -f "$exe" ] || { fail "$exe" "no such file"; continue; }
  header=$(readelf -h "$exe") && dynamic=$(readelf -d "$exe") && segments=$(readelf -lW "$exe") &&
    symbols=$(readelf --dyn-syms -W "$exe") || { fail "$exe" "not an ELF file"; continue; }

  echo "$header" | grep -q 'Type:[[:space:]]*DYN' || fail "$exe" "not position independent (ELF type is not DYN)"
  echo "$dynamic" | grep -q 'FLAGS_1.*PIE' || fail "$exe" "not linked as PIE (no PIE flag)"
  echo "$segments" | grep -q 'GNU_RELRO' || fail "$exe" "no RELRO segment"
  echo "$dynamic" | grep -Eq 'BIND_NOW|FLAGS_1.*NOW' || fail "$exe" "partial RELRO only (no immediate binding)"
  echo "$symbols" | grep -q '__stack_chk_fail' || fail "$exe" "no stack protector"
  echo "$symbols" | grep -Eq ' __[a-z0-9_]+_chk(@|$)' || fail "$exe" "no fortified libc call"
  [ $ok -eq 1 ] && echo "check-hardening: $exe: PIE, full RELRO, stack protector, fortified"
done
exit $status
