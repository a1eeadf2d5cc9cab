#!/usr/bin/env bash
# Formats the tracked C++ files with clang-format-14 and the root .clang-format.
# With --check it changes nothing and fails, naming each line to change, when
# a file is not formatted (CI runs it so).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=(-i)
if [[ "${1:-}" == "--check" ]]; then
  mode=(--dry-run --Werror)
fi
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format-14 "${mode[@]}"
