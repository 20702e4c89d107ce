#!/usr/bin/env bash
# Sets everything up, builds, starts the local fake studio service with its demo games and opens
# the launcher against it. Without a display the launcher runs under a virtual X server, signs in
# by itself, and two pictures of it are saved: build/demo-signin.png (the sign-in screen) and
# build/demo-home.png (the home view with the demo games).
#
# The demo uses the developer build of the launcher (build/quillmoss-launcher-dev): it is the
# launcher itself, except that it reads the service address, the fake service's certificate
# authority and a demo data folder from QMX_DEV_* variables. The launcher build/quillmoss-launcher
# reads none of them and trusts only the system's authorities.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="$(nproc)"
if ((jobs > 4)); then jobs=4; fi

bash scripts/setup.sh
if [ -f frontend/package-lock.json ]; then
  (cd frontend && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$jobs" --target quillmoss-launcher-dev qmx-fake-service

source scripts/fake-service.sh
service_workdir qmx-demo
if ! service_start build/qmx-fake-service --demo; then
  echo "demo: the fake service did not start:" >&2
  cat "$work/service.log" >&2
  exit 1
fi
echo "demo: fake service at $(service_field root)"

export QMX_DEV_SERVER="$(service_field host)"
export QMX_DEV_CA_FILE="$(service_field ca)"
export QMX_DEV_DATA_DIR="$root/build/demo-data"
mkdir -p "$QMX_DEV_DATA_DIR"

if [ -n "${DISPLAY:-}" ]; then
  echo "demo: opening the launcher; close its window to end the demo"
  build/quillmoss-launcher-dev
  exit 0
fi

# No display: run the launcher on a virtual screen and let it sign in by itself. It gets a Secret
# Service keyring of its own (tests/auth/with-keyring.sh: a private D-Bus session whose keyring is
# removed afterwards, so the user's own keyring is never touched) and, as its web browser, a
# stand-in that only notes the pairing address: the demo service confirms a pairing by itself.
# scripts/demo-shot.mjs asks the page through WebKit's WebDriver what it shows, so that the
# loading screen is never taken, photographs the sign-in screen, presses "Log in" as a member would
# and photographs the home view once the demo games are drawn.
signin_shot="$root/build/demo-signin.png"
home_shot="$root/build/demo-home.png"
rm -f "$signin_shot" "$home_shot" "$root/build/demo-screenshot.png"
export QMX_DEMO_OPENED="$root/build/demo-opened.txt"
rm -f "$QMX_DEMO_OPENED"
if ! xvfb-run -a -s "-screen 0 1920x1080x24" bash tests/auth/with-keyring.sh bash -c '
  set -euo pipefail
  # The keyring session has its own XDG folders: the stand-in browser is registered there for
  # web addresses.
  mkdir -p "$XDG_DATA_HOME/applications"
  printf "#!/bin/sh\necho \"\$1\" >> \"%s\"\n" "$QMX_DEMO_OPENED" >"$XDG_DATA_HOME/qmx-demo-browser"
  chmod 700 "$XDG_DATA_HOME/qmx-demo-browser"
  printf "[Desktop Entry]\nType=Application\nName=Demo browser\nExec=%s %%u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n" \
    "$XDG_DATA_HOME/qmx-demo-browser" >"$XDG_DATA_HOME/applications/qmx-demo-browser.desktop"
  printf "[Default Applications]\nx-scheme-handler/http=qmx-demo-browser.desktop\nx-scheme-handler/https=qmx-demo-browser.desktop\n" \
    >"$XDG_CONFIG_HOME/mimeapps.list"
  exec node scripts/demo-shot.mjs "$@"
' demo-shot "$root/build/quillmoss-launcher-dev" "$signin_shot" "$home_shot"; then
  echo "demo: the launcher's window never showed the sign-in screen and then the home view" >&2
  exit 1
fi
echo "demo: pictures saved: $signin_shot (the sign-in screen) and $home_shot (the home view)"
