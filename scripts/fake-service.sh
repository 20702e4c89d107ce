# Running the fake studio service from a script. Sourced, not run:
#
#   source scripts/fake-service.sh
#   service_workdir NAME            $work: a fresh folder of the script's own; at exit the service
#                                   is stopped and the folder removed
#   service_start PROGRAM ARGS...   starts the service, its line in $work/service.json and its
#                                   errors in $work/service.log; fails when it ends before serving
#   service_field root|host|ca|token
#   service_stop
#
# A script that sets a trap of its own on EXIT calls service_cleanup from it.

service_pid=""
work=""

service_stop() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
    service_pid=""
  fi
}

service_cleanup() {
  service_stop
  if [ -n "$work" ]; then rm -rf "$work"; fi
}

service_workdir() {
  work="$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")"
  trap service_cleanup EXIT
}

# The service prints one line once it serves.
service_serving() {
  [ -s "$work/service.json" ] && [ "$(wc -l <"$work/service.json")" -ge 1 ]
}

service_start() {
  # Removed first: the service may not have opened its output yet when it is first looked at.
  rm -f "$work/service.json"
  "$@" >"$work/service.json" 2>"$work/service.log" &
  service_pid=$!
  # The demo's content (patches included) takes a few seconds to build.
  for _ in $(seq 1 300); do
    if service_serving || ! kill -0 "$service_pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  service_serving
}

service_field() {
  python3 -c 'import json,sys; print(json.loads(sys.stdin.readline())[sys.argv[1]])' "$1" \
    <"$work/service.json"
}
