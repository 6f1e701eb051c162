#!/bin/sh
# Lint of the page: ESLint over its modules and scripts, then the check that no
# two modules import each other in a circle. Installs the pinned ESLint first
# when node_modules is missing or older than the lock file.
set -eu
cd "$(dirname "$0")"
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "gui/page/lint.sh: node and npm are required (Node 20 or later)" >&2
  exit 1
fi
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
node_modules/.bin/eslint --max-warnings=0 .
node check-cycles.mjs
