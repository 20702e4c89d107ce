#!/usr/bin/env bash
# The side-by-side benchmark: installs its own standard tools (packages.txt here), builds the
# launcher's tools and runs build/qmx-bench-compare with the given options (--help lists them).
# `taskset -c 0,1 bench/compare/run.sh ...` runs it on two cores: the contenders and the
# in-process service inherit the cores, and the table's heading names them.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
# The project's packages and the standard tools compared with, in one apt-get run.
bash "$root/scripts/setup.sh" "$here/packages.txt"
cd "$root"
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build build --target qmx-bench-compare qmx-invoke qmx-bench-extract -j4
exec build/qmx-bench-compare "$@"
