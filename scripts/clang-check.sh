#!/usr/bin/env bash
# Compiles the core and every fuzz target with clang 14 (fuzz/CMakeLists.txt)
# and runs nothing. The build fails on any warning, clang's -Wthread-safety
# check of the lock annotations included, and on a fuzz target that no longer
# builds. It is a check only, so it builds without optimisation or debug
# information; fuzz/README.md builds the one to fuzz with.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S fuzz -B build/clang-check -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
  -DPython3_EXECUTABLE="$(command -v python3)" >/dev/null
cmake --build build/clang-check -j "$(nproc)"
