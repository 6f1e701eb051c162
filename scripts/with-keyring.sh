#!/usr/bin/env bash
# Runs a command inside a private D-Bus session bus with its own unlocked
# gnome-keyring daemon, so tests never touch the developer's keyring.
# Usage: with-keyring.sh COMMAND [ARGS...]
set -euo pipefail
if [ "${QUILLON_IN_PRIVATE_KEYRING:-}" != 1 ]; then
  export QUILLON_IN_PRIVATE_KEYRING=1
  exec dbus-run-session -- "$0" "$@"
fi
tmp_home=$(mktemp -d)
trap 'kill "${keyring_pid:-}" 2>/dev/null || true; rm -rf "$tmp_home"' EXIT
export XDG_DATA_HOME="$tmp_home/data" XDG_RUNTIME_DIR="$tmp_home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# The password only unlocks this throw-away keyring.
out=$(printf 'test-keyring\n' | gnome-keyring-daemon --unlock --components=secrets --daemonize)
eval "$(printf '%s\n' "$out" | sed -n 's/^\([A-Z_]*=.*\)$/export \1/p')"
keyring_pid=${GNOME_KEYRING_PID:-}
"$@"
