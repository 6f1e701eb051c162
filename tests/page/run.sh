#!/bin/sh
# Browser tests of the page: headless Debian Chromium driven by playwright-core
# under Node's own test runner. Exits non-zero on any failure.
set -eu
cd "$(dirname "$0")"

if [ ! -x /usr/bin/chromium ]; then
  echo "tests/page: /usr/bin/chromium not found; install Debian's browser with: apt-get install -y chromium" >&2
  exit 1
fi
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "tests/page: node and npm are required (Node 20 or later)" >&2
  exit 1
fi
if [ ! -d node_modules/playwright-core ]; then
  npm ci --no-audit --no-fund
fi

# Never let playwright fetch a browser of its own.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
exec node --test --test-concurrency=2 ./*.test.mjs
