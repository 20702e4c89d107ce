#!/usr/bin/env bash
# Fails when a tracked C, C++ or TypeScript file differs from what clang-format makes of it with the
# checked-in .clang-format, all with one clang-format: version 19 (or CLANG_FORMAT), which reads .ts
# files as JavaScript; older versions handle TypeScript's types poorly, and layouts differ between
# versions, so one version keeps every landing checked by the same rules.
# Fix with: git ls-files -z '*.c' '*.cpp' '*.h' '*.hpp' '*.ts' | xargs -0 clang-format-19 -i
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
format="${CLANG_FORMAT:-clang-format-19}"
if ! command -v "$format" > /dev/null; then
    echo "check-format: $format is not installed (scripts/setup.sh installs it)" >&2
    exit 1
fi
git ls-files -z '*.c' '*.cpp' '*.h' '*.hpp' '*.ts' | xargs -0 "$format" --dry-run --Werror
