#!/usr/bin/env bash
# Builds the fuzz targets (clang 19 with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer)
# into build-fuzz/ and runs them.
#
#   bash scripts/fuzz.sh [TARGET|all] [SECONDS]   runs each named target for SECONDS (default 60),
#                                                 keeping what it learns in build-fuzz/corpus/
#   bash scripts/fuzz.sh --runs N [TARGET|all]    runs each target for exactly N inputs from a fresh
#                                                 seed corpus with a fixed random seed
#   bash scripts/fuzz.sh --ci                     the same with each target's own count from the
#                                                 table below, a few seconds each (CI runs this)
#   bash scripts/fuzz.sh --list                   names the targets
#
# Every run starts from the seeds qmx-fuzz-seeds writes and from fuzz/regressions/TARGET/, the
# inputs that once crashed a target. A crash stops the run with the fuzzer's report; the input is
# saved as build-fuzz/crashes/TARGET-crash-*, and `build-fuzz/fuzz_TARGET FILE` replays it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build=build-fuzz

# Inputs per target for --ci: the targets that write files for every input run far fewer.
declare -A ci_runs=(
  [bundle_frames]=100000 [json_records]=25000 [minisign]=50000 [renpy_archive]=10000
  [renpy_pickle]=80000 [renpy_zlib]=80000 [safe_join]=40000 [update_package]=1000
  [version]=80000 [zip_extract]=600
)

runs=""
ci=""
if [ "${1:-}" = "--runs" ]; then
  runs="${2:?--runs needs a count}"
  shift 2
elif [ "${1:-}" = "--ci" ]; then
  ci=yes
  shift
fi
targets=()
for source in fuzz/*.cpp; do targets+=("$(basename "$source" .cpp)"); done
if [ "${1:-}" = "--list" ]; then
  printf '%s\n' "${targets[@]}"
  exit 0
fi
which="${1:-all}"
seconds="${2:-60}"
if [ "$which" != all ]; then
  if [ ! -f "fuzz/$which.cpp" ]; then
    echo "fuzz.sh: no target $which (targets: ${targets[*]})" >&2
    exit 2
  fi
  targets=("$which")
fi

bash scripts/setup.sh
# Reports name functions and lines through the symbolizer of the same LLVM.
export PATH="/usr/lib/llvm-19/bin:$PATH"
# The unpacking targets write files for every input: a memory file system keeps that quick.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
if [ ! -f "$build/build.ninja" ]; then
  launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQMX_FUZZ=ON -DQMX_WERROR=ON \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 -DBUILD_TESTING=OFF \
    -DQMX_BUILD_SHELL=OFF "${launcher[@]}" >/dev/null
fi
cmake --build "$build" -j "${QMX_FUZZ_JOBS:-$(nproc)}"

rm -rf "$build/seeds"
"$build/qmx-fuzz-seeds" "$build/seeds"
mkdir -p "$build/crashes"

for target in "${targets[@]}"; do
  inputs=("$build/seeds/$target")
  mkdir -p "${inputs[0]}"
  if [ -d "fuzz/regressions/$target" ]; then inputs+=("fuzz/regressions/$target"); fi
  options=(-timeout=30 -rss_limit_mb=4096 -print_final_stats=1
           "-artifact_prefix=$build/crashes/$target-")
  if [ -n "$ci" ]; then runs="${ci_runs[$target]:-20000}"; fi
  if [ -n "$runs" ]; then
    # A fresh corpus each time, so that CI runs the same inputs for the same code.
    corpus="$(mktemp -d)"
    options+=(-seed=1 "-runs=$runs")
  else
    corpus="$build/corpus/$target"
    mkdir -p "$corpus"
    options+=("-max_total_time=$seconds")
  fi
  echo "fuzz: $target" >&2
  log="$build/fuzz-$target.log"
  start=$SECONDS
  if ! "$build/fuzz_$target" "${options[@]}" "$corpus" "${inputs[@]}" >"$log" 2>&1; then
    cat "$log" >&2
    echo "fuzz: $target FAILED (input saved under $build/crashes/)" >&2
    exit 1
  fi
  if [ -n "$runs" ]; then rm -rf "$corpus"; fi
  done_runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)"
  echo "fuzz: $target passed: ${done_runs:-?} inputs in $((SECONDS - start)) s" >&2
done
