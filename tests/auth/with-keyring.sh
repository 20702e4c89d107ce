#!/usr/bin/env bash
# Runs a command against a real, private Secret Service: its own D-Bus session with a GNOME Keyring
# daemon unlocked by a throwaway password, and the keyring files in a temporary folder that is
# removed afterwards. Nothing of the user's own keyring is touched.
#
#   with-keyring.sh COMMAND [ARGS...]
set -euo pipefail

tmp="$(mktemp -d "${TMPDIR:-/tmp}/qmx-keyring.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/data" "$tmp/runtime" "$tmp/config"
chmod 700 "$tmp/runtime"
export XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp/runtime" XDG_CONFIG_HOME="$tmp/config"

dbus-run-session -- bash -c '
  set -euo pipefail
  printf "%s" "qmx-test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"
' keyring-session "$@"
