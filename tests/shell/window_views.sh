#!/usr/bin/env bash
# The real window, view by view: the developer launcher against the demo service on a virtual
# screen, signed in through the pairing screen, a game installed from the carousel, then a
# screenshot of every view (saved in BUILD/window-views/) checked for the colours of the style.
#
#   xvfb-run -a -s "-screen 0 1600x1000x24" window_views.sh BUILD_DIR
#
# It drives the window with the pointer (xdotool) at places of the layout the style fixes: the
# sidebar's items, the pairing button under the picture, the carousel's action button.
set -euo pipefail
build="$(cd "$1" && pwd)"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="$build/window-views"
rm -rf "$out"
mkdir -p "$out"
source "$here/../../scripts/fake-service.sh"
service_workdir qmx-window-views
service_start "$build/qmx-fake-service" --demo || {
  echo "window_views: the fake service did not start: $(cat "$work/service.log")" >&2
  exit 1
}

# A home of its own with a stand-in for the system browser, so that the pairing page "opens".
home="$work/home"
mkdir -p "$home/data/applications" "$home/config" "$home/cache" "$home/app"
printf '#!/bin/sh\necho "$1" >> "%s/opened.txt"\n' "$home" >"$home/record-url"
chmod 700 "$home/record-url"
printf '[Desktop Entry]\nType=Application\nName=Test browser\nExec=%s %%u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n' \
  "$home/record-url" >"$home/data/applications/qmx-test-browser.desktop"
printf '[Default Applications]\nx-scheme-handler/http=qmx-test-browser.desktop\nx-scheme-handler/https=qmx-test-browser.desktop\n' \
  >"$home/config/mimeapps.list"

cat >"$work/session.sh" <<'EOF'
set -euo pipefail
build="$1" out="$2" home="$3"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache"
"$build/quillmoss-launcher-dev" >"$out/launcher.log" 2>&1 &
launcher=$!
trap 'kill $launcher 2>/dev/null || true; wait $launcher 2>/dev/null || true' EXIT

win=""
for _ in $(seq 1 100); do
  win="$(xdotool search --onlyvisible --name '^Quillmoss Launcher$' 2>/dev/null | head -1 || true)"
  [ -n "$win" ] && break
  sleep 0.2
done
[ -n "$win" ] || { echo "the window never showed" >&2; exit 1; }
eval "$(xdotool getwindowgeometry --shell "$win")"
wx=$X wy=$Y ww=$WIDTH wh=$HEIGHT

shot() { import -window root -crop "${ww}x${wh}+${wx}+${wy}" +repage "$out/$1.png"; }
# Pixels of the colour (hex RRGGBB) in a screenshot of the window.
count() { convert "$out/$1.png" -format %c histogram:info:- | awk -v c="#$2" 'toupper($3) == c { n += $1 } END { print n + 0 }'; }
# Photographs a view until at least so many pixels of the colour are painted (or 20 s passed):
# on a busy machine a view's pieces arrive after its navigation has settled.
shot_until() {
  for _ in $(seq 1 40); do
    shot "$1"
    [ "$(count "$1" "$2")" -ge "$3" ] && return 0
    sleep 0.5
  done
}
pixel() { import -window root -crop "1x1+$((wx + $1))+$((wy + $2))" +repage -depth 8 -format '%[hex:p{0,0}]' info:-; }
click() { xdotool mousemove $((wx + $1)) $((wy + $2)) click 1; }
# Waits until the pixel at (x, y) of the window has the colour (hex RRGGBB).
wait_pixel() {
  for _ in $(seq 1 150); do
    [ "$(pixel "$1" "$2")" = "$3" ] && return 0
    sleep 0.2
  done
  echo "the pixel at $1,$2 never turned #$3 (it is #$(pixel "$1" "$2"))" >&2
  return 1
}

# Waits until the pixel at (x, y) of the window is no longer the colour (hex RRGGBB).
wait_not_pixel() {
  for _ in $(seq 1 150); do
    [ "$(pixel "$1" "$2")" != "$3" ] && return 0
    sleep 0.2
  done
  echo "the pixel at $1,$2 stayed #$3" >&2
  return 1
}

# Waits until the pixel at (x, y) of the window is of the accent's violet (the gradient of a
# primary button).
wait_accent() {
  local hex
  for _ in $(seq 1 300); do
    hex="$(pixel "$1" "$2")"
    local r=$((16#${hex:0:2})) b=$((16#${hex:4:2}))
    if [ "$r" -ge 100 ] && [ "$r" -le 200 ] && [ "$b" -ge 200 ]; then return 0; fi
    sleep 0.2
  done
  echo "the pixel at $1,$2 never turned violet (it is #$hex)" >&2
  return 1
}

# The sign-in screen: its button sits under the picture, centred; wait for it to be painted.
wait_accent $((ww / 2 - 165)) $((wh / 2 + 105))
sleep 0.5
click $((ww / 2)) $((wh / 2 + 105))
# The shell: the sidebar's colour fills its left column.
wait_pixel 100 500 0F0D17
# Home: the carousel's picture covers the page background.
wait_not_pixel 700 200 14121D
sleep 1
shot home
# Install the new game from the carousel's button and wait for its card to offer "Play".
click 336 320
# Opens a view from the sidebar; the item turns active once the view's markup is in place, and the
# view's entry animation is over a moment later.
nav() {
  click 100 "$1"
  wait_not_pixel 180 "$1" 0F0D17
  sleep 1
}
nav 159
wait_not_pixel 400 260 14121D
sleep 1
shot library
nav 198; shot browse
nav 237
# The calendar asks the service first: wait for its first row.
wait_not_pixel 400 200 14121D
sleep 0.5
shot calendar
nav 311; shot updates
nav 350; shot downloads
nav 389; shot settings
nav 120; sleep 1; shot home-installed
# The game page: a click on the carousel's picture, away from its buttons.
click $((ww - 200)) 200
# The game page unmarks the navigation: Home's item turns back to the sidebar's colour.
wait_pixel 180 120 0F0D17
sleep 1
shot_until detail 5FD496 20
EOF

export QMX_DEV_SERVER="$(service_field host)" QMX_DEV_CA_FILE="$(service_field ca)" QMX_DEV_DATA_DIR="$home/app"
if ! bash "$here/../auth/with-keyring.sh" bash "$work/session.sh" "$build" "$out" "$home"; then
  echo "--- launcher log" >&2; cat "$out/launcher.log" >&2 || true
  exit 1
fi

# Every view has the page and sidebar backgrounds, the accent of the active item and the gold of
# the upgrade hint; each adds the colours of its own pieces.
count() { convert "$out/$1.png" -format %c histogram:info:- | awk -v c="#$2" 'toupper($3) == c { n += $1 } END { print n + 0 }'; }
failed=0
expect() {
  local view="$1" colour="$2" least="$3" what="$4"
  local n
  n="$(count "$view" "$colour")"
  if [ "$n" -lt "$least" ]; then
    echo "FAIL $view: $n pixels of #$colour ($what), expected at least $least" >&2
    failed=1
  fi
}
for view in home library browse calendar updates downloads settings home-installed detail; do
  [ -f "$out/$view.png" ] || { echo "FAIL $view: no screenshot" >&2; failed=1; continue; }
  expect "$view" 14121D 100000 "page background"
  expect "$view" 0F0D17 50000 "sidebar"
  expect "$view" E7B44C 50 "gold of the upgrade hint"
done
for view in home library browse calendar updates downloads settings home-installed; do
  expect "$view" 7A68F5 40 "accent bar of the active item"
done
expect home D65DB1 5 "new gradient of the ribbon"
expect library 1F1C2E 5000 "card background"
expect browse 292541 1000 "choice lists"
expect calendar 292541 1000 "time pills"
expect calendar 5FD496 20 "price"
expect settings E74C3C 1000 "Log out button"
expect settings 1F1C2E 100000 "settings sections"
expect detail 5FD496 20 "tier met badge"
expect detail 7A68F5 1000 "active platform and primary button"
exit $failed
