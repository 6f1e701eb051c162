#!/usr/bin/env bash
# Runs the independent npm TWS API client against the tws-sim binary.
# Usage: run.sh <path to tws-sim>
set -euo pipefail
sim_bin=${1:?usage: run.sh <tws-sim binary>}
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
if [ ! -d node_modules ]; then
  npm ci --no-audit --no-fund >/dev/null
fi
out=$(mktemp)
"$sim_bin" >"$out" &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; rm -f "$out"' EXIT
port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$out" | head -1)
  [ -n "$port" ] && break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "tws-sim did not report its port" >&2
  exit 1
fi
node crosscheck.js "$port"

# A second simulator without the live market-data entitlement: delayed quotes.
kill "$sim_pid" 2>/dev/null || true
wait "$sim_pid" 2>/dev/null || true
: >"$out"
"$sim_bin" --no-market-data >"$out" &
sim_pid=$!
port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$out" | head -1)
  [ -n "$port" ] && break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "tws-sim --no-market-data did not report its port" >&2
  exit 1
fi
node crosscheck.js "$port" delayed
