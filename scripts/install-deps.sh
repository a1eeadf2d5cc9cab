#!/usr/bin/env bash
# Installs what building and testing Tarn needs, skipping what is present:
# C++ libraries and tools from Debian's archive (apt-get, as root) and Python
# packages from PyPI (pip, for the python3 on PATH).
set -euo pipefail

APT_PACKAGES=(
  g++ ninja-build pkg-config
  python3-dev  # headers and libpython: the module, and the embedded binding-helper test
  nlohmann-json3-dev libsimdjson-dev libicu-dev zlib1g-dev
  libgtest-dev libbenchmark-dev
  fortunes-zh  # Chinese sentences for the segmenter's reference test
  clang-14 libclang-rt-14-dev  # thread-safety analysis and the libFuzzer targets
  clang-format-14              # the formatting check
)
PY_MODULES=(pytest numpy jieba mypy)  # import names; the pip names are the same

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "install-deps: apt-get install ${missing[*]}"
  as_root=()
  [[ $(id -u) -ne 0 ]] && as_root=(sudo)
  "${as_root[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi

py_missing=()
for m in "${PY_MODULES[@]}"; do
  python3 -c "import $m" >/dev/null 2>&1 || py_missing+=("$m")
done
command -v cmake >/dev/null 2>&1 || py_missing+=(cmake)
if ((${#py_missing[@]})); then
  echo "install-deps: pip install ${py_missing[*]}"
  python3 -m pip install -q "${py_missing[@]}"
fi
