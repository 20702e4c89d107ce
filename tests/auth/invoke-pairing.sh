#!/usr/bin/env bash
# Pairs through qmx-invoke against a running qmx-fake-service, then checks that a second process
# restores the session and reaches the member, and that logout ends it.
#
#   invoke-pairing.sh QMX-INVOKE QMX-FAKE-SERVICE   (run inside with-keyring.sh)
set -euo pipefail
invoke="$1"
service="$2"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/qmx-pairing.XXXXXX")"
fake_pid=""
cleanup() {
  if [ -n "$fake_pid" ]; then kill "$fake_pid" 2>/dev/null || true; wait "$fake_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

"$service" --token session-token >"$tmp/service.out" &
fake_pid=$!
# Waits (at most 30 s) for the service's first line, which says where it listens.
for _ in $(seq 1 300); do
  [ "$(wc -l <"$tmp/service.out")" -ge 1 ] && break
  sleep 0.1
done
[ "$(wc -l <"$tmp/service.out")" -ge 1 ] || { echo "the fake service never said where it listens" >&2; exit 1; }
line="$(head -n1 "$tmp/service.out")"
host="$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["host"])' "$line")"
ca="$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["ca"])' "$line")"
run() { "$invoke" --server "$host" --ca "$ca" --data-dir "$tmp/data" "$@"; }

expect() {
  local got="$1" want="$2"
  if [ "$got" != "$want" ]; then
    echo "expected: $want" >&2
    echo "got:      $got" >&2
    exit 1
  fi
}

begin="$(run pair_begin)"
code="$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["ok"][0])' "$begin")"
[ -n "$code" ] || { echo "no pairing code in: $begin" >&2; exit 1; }
expect "$begin" "{\"ok\":[\"$code\",\"https://$host/?qmx_pair=$code\"]}"

expect "$(run get_me || true)" '{"err":"not logged in"}'
# --token signs the one process in without touching the keyring.
run --token session-token get_me | grep -q '^{"ok":{"userId":' || { echo "get_me with --token failed" >&2; exit 1; }
expect "$(run restore_session)" '{"ok":false}'
expect "$(run pair_check "{\"code\":\"$code\"}")" '{"ok":true}'
expect "$(run restore_session)" '{"ok":true}'
# The token never shows in what the programs print.
if grep -rq session-token <(run restore_session; run logout; run restore_session); then
  echo "the token was printed" >&2
  exit 1
fi
expect "$(run restore_session)" '{"ok":false}'
echo "pairing through qmx-invoke: ok"
