#!/usr/bin/env bash
# Sets everything up, builds, starts the local fake studio service with its demo games and opens
# the launcher against it. Without a display the launcher runs under a virtual X server, and a
# screenshot of it is saved to build/demo-screenshot.png.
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

# No display: run the launcher on a virtual screen and photograph it once the page shows the
# sign-in screen (or the shell, when a sign-in is stored); scripts/demo-shot.mjs asks the page
# through WebKit's WebDriver, so that the loading screen is never taken.
shot="$root/build/demo-screenshot.png"
rm -f "$shot"
if ! xvfb-run -a -s "-screen 0 1920x1080x24" \
  node scripts/demo-shot.mjs "$root/build/quillmoss-launcher-dev" "$shot"; then
  echo "demo: the launcher's window never showed the sign-in screen or the shell" >&2
  exit 1
fi
echo "demo: screenshot saved to $shot"
