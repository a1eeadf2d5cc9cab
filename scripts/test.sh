#!/usr/bin/env bash
# Builds Tarn and runs every test: the C++ and Python suites of the optimised
# build, then the C++ suite again under AddressSanitizer and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

python="$(command -v python3)"
jobs="$(nproc)"
for preset in release asan; do
  cmake --preset "$preset" -DPython3_EXECUTABLE="$python" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
