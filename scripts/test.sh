#!/usr/bin/env bash
# Builds Tarn and runs every test: the C++ and Python suites of the optimised
# build, then the C++ suite again under AddressSanitizer and UBSan, then the
# collection service's C++ tests under ThreadSanitizer (about 2.5 minutes of
# two cores, nearly all of it building tarn_core with TSan).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

python="$(command -v python3)"
jobs="$(nproc)"
for preset in release asan tsan; do
  cmake --preset "$preset" -DPython3_EXECUTABLE="$python" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
