#!/usr/bin/env bash
# Builds the tarn_native module and runs examples/quickstart.py with it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

python="$(command -v python3)"
cmake --preset release -DPython3_EXECUTABLE="$python" >/dev/null
cmake --build --preset release --target tarn_native -j "$(nproc)"
PYTHONPATH="$PWD/build/release/tarn-python${PYTHONPATH:+:$PYTHONPATH}" "$python" examples/quickstart.py
