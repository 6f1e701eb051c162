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
sim_pid=""
stop_sim() {
  [ -n "$sim_pid" ] || return 0
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=""
}
trap 'stop_sim; rm -f "$out"' EXIT

# Starts tws-sim with the given options and sets `port` to the port it reports.
start_sim() {
  stop_sim
  : >"$out"
  "$sim_bin" "$@" >"$out" &
  sim_pid=$!
  port=""
  for _ in $(seq 1 100); do
    port=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$out" | head -1)
    [ -n "$port" ] && return 0
    sleep 0.1
  done
  echo "tws-sim $* did not report its port" >&2
  exit 1
}

start_sim
node crosscheck.js "$port"

# A second simulator without the live market-data entitlement: delayed quotes.
start_sim --no-market-data
node crosscheck.js "$port" delayed
