#!/usr/bin/env bash
# Opens quillon-gui against the built-in DXtrade simulator, in a sandbox: a private
# D-Bus session with its own keyring, and a temporary HOME whose config names the
# simulator. The user's own keyring and configuration are never touched. Closing the
# window stops everything this script started and removes what it created.
# Usage: demo.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
shift || true
gui="$build/gui/quillon-gui"
sim="$build/tools/dxtrade-sim/dxtrade-sim"
for bin in "$gui" "$sim"; do
  [ -x "$bin" ] || { echo "demo: $bin is not built (run 'make demo')" >&2; exit 1; }
done
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "demo: no display (DISPLAY / WAYLAND_DISPLAY unset); run it from a desktop session" >&2
  exit 1
fi

# Phase one: re-run this script inside a private bus with its own keyring daemon.
if [ "${QUILLON_DEMO_SANDBOXED:-}" != 1 ]; then
  export QUILLON_DEMO_SANDBOXED=1
  exec "$root/scripts/with-keyring.sh" "$0" "$build" "$@"
fi

demo_home=$(mktemp -d -t quillon-demo-XXXXXX)
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$demo_home"
}
trap cleanup EXIT INT TERM

# The simulator picks a free loopback port and prints it first.
"$sim" --port 0 > "$demo_home/sim.out" 2> "$demo_home/sim.err" &
sim_pid=$!
port=""
for _ in $(seq 200); do
  port=$(sed -n 's/^PORT //p' "$demo_home/sim.out" | head -n 1)
  [ -n "$port" ] && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$port" ] || { echo "demo: the simulator did not start" >&2; cat "$demo_home/sim.err" >&2; exit 1; }

mkdir -p "$demo_home/.config/quillon"
# Demo credentials sit in the file on purpose: the app's start-up moves them into the
# (private) keyring and rewrites the file without them.
cat > "$demo_home/.config/quillon/config.toml" <<CONFIG
[broker]
broker_type = "dxtrade"
base_url = "http://127.0.0.1:$port"
username = "demo"
password = "demo"

[account]
allow_live = false
CONFIG

echo "demo: simulator on 127.0.0.1:$port, HOME=$demo_home"
HOME="$demo_home" "$gui" "$@" || true
