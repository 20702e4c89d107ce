#!/usr/bin/env bash
# Runs a command against a real, private Secret Service: its own D-Bus session with a GNOME Keyring
# daemon unlocked by a throwaway password, and the keyring files in a temporary folder that is
# removed afterwards. Nothing of the user's own keyring is touched.
#
#   with-keyring.sh COMMAND [ARGS...]
set -euo pipefail

tmp="$(mktemp -d "${TMPDIR:-/tmp}/qmx-keyring.XXXXXX")"
# The keyring daemon forks into the background. It must not keep the caller's output open (a test
# runner waits for that pipe to close) and must not outlive the session, so its output goes to a file
# and whatever daemon runs with this session's runtime folder is ended on exit.
stop_daemon() {
  local pid
  for pid in $(pgrep -x gnome-keyring-d 2>/dev/null || true); do
    if { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qxF "XDG_RUNTIME_DIR=$tmp/runtime"; then
      kill "$pid" 2>/dev/null || true
    fi
  done
}
trap 'stop_daemon; rm -rf "$tmp"' EXIT
mkdir -p "$tmp/data" "$tmp/runtime" "$tmp/config"
chmod 700 "$tmp/runtime"
export XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp/runtime" XDG_CONFIG_HOME="$tmp/config"

dbus-run-session -- bash -c '
  set -euo pipefail
  printf "%s" "qmx-test-keyring" | gnome-keyring-daemon --unlock --components=secrets >"$XDG_RUNTIME_DIR/keyring.log" 2>&1
  exec "$@"
' keyring-session "$@"
