#!/bin/sh
# Writes a program's gzipped man page from its own --help (and each subcommand's), so
# the page always says what the program really accepts.
#   make-man-page.sh PROGRAM VERSION SUMMARY EXTRA_SECTIONS OUTPUT
set -eu
prog=$1 version=$2 summary=$3 extra=$4 out=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Run by its name, as a user would, so usage lines name the program and not the build tree.
name=$(basename "$prog")
PATH=$(cd "$(dirname "$prog")" && pwd):$PATH
export PATH

# Subcommands as CLI11 lists them: indented "name  description" lines under the heading.
"$name" --help >"$work/help" 2>&1
subcommands=$(awk '/^[Ss][Uu][Bb][Cc][Oo][Mm][Mm][Aa][Nn][Dd][Ss]:/ { in_list = 1; next }
                   in_list && /^[ \t]+[a-z]/ { print $1; next }
                   in_list && /^[^ \t]/ { in_list = 0 }' "$work/help")

cp "$extra" "$work/include"
if [ -n "$subcommands" ]; then
  printf '[COMMANDS]\n' >>"$work/include"
  for sub in $subcommands; do
    printf '.SS %s\n.nf\n' "$sub" >>"$work/include"
    # Backslashes and leading dots or quotes would be read as roff requests.
    "$name" "$sub" --help 2>&1 | sed -e 's/\\/\\e/g' -e "s/^\\([.']\\)/\\\\\\&\\1/" >>"$work/include"
    printf '.fi\n' >>"$work/include"
  done
fi

help2man --no-info --no-discard-stderr --version-string="$version" --name="$summary" \
  --section=1 --include="$work/include" --output="$work/page" "$name"
gzip -9n -c "$work/page" >"$out"
