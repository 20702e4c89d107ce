#!/bin/sh
# qmx-invoke launch_game of a game that ends at once: the answer comes first, then the game's end
# from its watcher, which the tool waits for before it goes; then the tool's exit status.
set -eu
invoke="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data" "$work/g"
printf '#!/bin/sh\nexit 0\n' > "$work/g/Game.exe"
chmod +x "$work/g/Game.exe"
printf '[{"path":"Game.exe","size":0,"sha256":""}]' > "$work/g/.qmx-installed.json"
printf '[{"slug":"g","installPath":"%s","version":"1.0","platform":"pc"}]' "$work/g" \
  > "$work/data/installed.json"
status=0
"$invoke" --data-dir "$work/data" launch_game '{"slug":"g","platform":"pc"}' || status=$?
echo "status $status"
