#!/usr/bin/env bash
# Builds Tarn and runs every test and check (CI runs this script), quick
# checks first; each step prints its time:
#   format     the C++ sources are clang-formatted (scripts/format.sh --check);
#   python     the benchmark scripts compile;
#   core-only  tarn_core configures with Python unavailable;
#   release    the module, both test suites and the benchmarks built, the
#              C++ and Python suites run (benchmarks are built, never run);
#              built without the preset's line tables, which only profiling
#              reads (about 10% of this step's time);
#   asan       the C++ suite again under AddressSanitizer and UBSan;
#   tsan       the collection service's C++ tests under ThreadSanitizer
#              (about 2.5 minutes of two cores, nearly all of it building
#              tarn_core with TSan);
#   aarch64    tarn_core and its kernel and encoding tests cross-built for
#              64-bit Arm and run under qemu (scripts/test-aarch64.sh, which
#              installs the cross compiler and emulator; `--all` there runs
#              the whole C++ suite);
#   clang      the core and the fuzz targets compiled by clang with its
#              thread-safety analysis, warnings as errors (scripts/clang-check.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

python="$(command -v python3)"
jobs="$(nproc)"

source scripts/step.sh

# preset NAME [CMAKE-ARGUMENT...]: configure, build and test one preset.
preset() {
  local name="$1"
  shift
  cmake --preset "$name" -DPython3_EXECUTABLE="$python" "$@" >/dev/null
  cmake --build --preset "$name" -j "$jobs"
  ctest --preset "$name" -j "$jobs"
}

# Python scripts are compiled in memory (no __pycache__ is written).
compile_python() {
  "$python" -c 'import sys
for path in sys.argv[1:]:
    with open(path, "rb") as f:
        compile(f.read(), path, "exec")' bench/*.py
}

core_only() {
  cmake -S . -B build/core-only -G Ninja -DTARN_BUILD_TESTS=OFF -DTARN_BUILD_PYTHON=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON >/dev/null
}

step format ./scripts/format.sh --check
step python compile_python
step core-only core_only
step release preset release -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG"
step asan preset asan
step tsan preset tsan
step aarch64 ./scripts/test-aarch64.sh
step clang ./scripts/clang-check.sh
