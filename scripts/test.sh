#!/usr/bin/env bash
# Sets everything up, builds, and runs every test: first the whole suite, then a short pass of every
# fuzz target and a few rounds of installs killed and resumed, then the unit tests again under
# AddressSanitizer (leaks included) and UndefinedBehaviorSanitizer, and the tests that run threads
# under ThreadSanitizer.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="$(nproc)"
# Every build here treats warnings as errors; a compiler cache, when present, keeps rebuilds short.
common=(-G Ninja -DQMX_WERROR=ON)
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$root"
  common+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

bash scripts/setup.sh
if [ -f frontend/package-lock.json ]; then
  (cd frontend && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi

# The suite runs on the Release build, the one a packager makes.
cmake -S . -B build "${common[@]}" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

# Every fuzz target for a fixed number of inputs, the inputs that once crashed one included.
bash scripts/fuzz.sh --ci
# Installs killed at random moments must resume to a verified folder: both modes, each without a
# fault, with a cut body and with a corrupt body.
bash scripts/kill-resume.sh 6

cmake -S . -B build-asan "${common[@]}" -DCMAKE_BUILD_TYPE=Debug -DQMX_SANITIZE=ON -DQMX_BUILD_SHELL=OFF >/dev/null
cmake --build build-asan -j "$jobs"
# Leaks are reported too.
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan -L unit --output-on-failure -j "$jobs" --timeout 600

# The tests that run threads (the dispatcher, the game watcher, the download client and install
# engine, the index's locking) under ThreadSanitizer: only their programs are built.
cmake -S . -B build-tsan "${common[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQMX_TSAN=ON -DQMX_BUILD_SHELL=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target test_commands test_library test_engine test_install \
  test_common
# Every process under ThreadSanitizer reads the suppressions, a test's child that runs as another
# user among them: a copy outside the checkout stays readable to it wherever the checkout lives.
tsan_supp="$(mktemp /tmp/qmx-tsan-XXXXXX.supp)"
trap 'rm -f "$tsan_supp"' EXIT
cp "$root/tests/tsan.supp" "$tsan_supp"
chmod 0644 "$tsan_supp"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$tsan_supp" \
  ctest --test-dir build-tsan -L threads --output-on-failure -j "$jobs" --timeout 600
