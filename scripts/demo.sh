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

# No display: run the launcher on a virtual screen and photograph it once the page has painted.
shot="$root/build/demo-screenshot.png"
rm -f "$shot"
xvfb-run -a -s "-screen 0 1920x1080x24" bash -c '
  build/quillmoss-launcher-dev & launcher=$!
  for _ in $(seq 1 60); do
    sleep 0.5
    import -window root "$1.tmp.png" 2>/dev/null || continue
    if [ "$(identify -format %k "$1.tmp.png")" -gt 64 ]; then mv "$1.tmp.png" "$1"; break; fi
  done
  rm -f "$1.tmp.png"
  kill "$launcher"; wait "$launcher" 2>/dev/null || true
' demo "$shot"
if [ ! -f "$shot" ]; then
  echo "demo: the launcher's window never showed its page" >&2
  exit 1
fi
echo "demo: screenshot saved to $shot"
