#!/usr/bin/env bash
# Builds the front end into frontend/dist, installing its npm packages first when they are missing
# or older than the lock file.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../frontend"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
fi
node build.mjs
