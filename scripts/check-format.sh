#!/usr/bin/env bash
# Fails when a C or C++ file of the repository differs from what clang-format makes of it with the
# checked-in .clang-format. TypeScript is left to its own conventions: clang-format would re-indent
# every front-end file to four spaces.
# Fix with: git ls-files -z '*.c' '*.cpp' '*.h' '*.hpp' | xargs -0 clang-format -i
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
git ls-files -z '*.c' '*.cpp' '*.h' '*.hpp' | xargs -0 "${CLANG_FORMAT:-clang-format}" --dry-run --Werror
