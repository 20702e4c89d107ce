#!/usr/bin/env bash
# Fails when a tracked C, C++ or TypeScript file differs from what clang-format makes of it with the
# checked-in .clang-format: C and C++ with clang-format (Debian's 14, or CLANG_FORMAT), TypeScript
# with clang-format 19 (or CLANG_FORMAT_TS), which reads .ts files as JavaScript; the older one
# handles TypeScript's types poorly.
# Fix with: git ls-files -z '*.c' '*.cpp' '*.h' '*.hpp' | xargs -0 clang-format -i
#           git ls-files -z '*.ts' | xargs -0 clang-format-19 -i
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
ts_format="${CLANG_FORMAT_TS:-clang-format-19}"
if ! command -v "$ts_format" > /dev/null; then
    echo "check-format: $ts_format is not installed (scripts/setup.sh installs it)" >&2
    exit 1
fi
git ls-files -z '*.c' '*.cpp' '*.h' '*.hpp' | xargs -0 "${CLANG_FORMAT:-clang-format}" --dry-run --Werror
git ls-files -z '*.ts' | xargs -0 "$ts_format" --dry-run --Werror
