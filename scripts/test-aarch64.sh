#!/usr/bin/env bash
# Cross-builds tarn_core and its C++ tests for 64-bit Arm Linux with Debian's
# g++-aarch64-linux-gnu and runs them under qemu-user; each step prints its
# time.
#   scripts/test-aarch64.sh         the kernel and encoding tests (CI runs
#                                   these from scripts/test.sh);
#   scripts/test-aarch64.sh --all   the whole C++ suite, the segmenter and
#                                   index-builder oracles included.
# It installs what it needs first, skipping what is present (apt-get, as
# root): the cross compiler, qemu-user, and the arm64 builds of the core's
# libraries from Debian's multiarch (dpkg --add-architecture arm64). The
# arm64 libsimdjson-dev cannot sit beside the x86 one (both own
# /usr/include/simdjson.h), so its package and its library's are unpacked
# into build/aarch64-deps instead, where the aarch64 presets look for them.
# Python is not cross-built: the oracles' scripts run on the host and start
# the arm64 tools through qemu.
set -euo pipefail
cd "$(dirname "$0")/.."

preset=aarch64-kernels
case "${1:-}" in
  "") ;;
  --all) preset=aarch64 ;;
  *)
    echo "usage: $0 [--all]" >&2
    exit 2
    ;;
esac

python="$(command -v python3)"
jobs="$(nproc)"
deps=build/aarch64-deps
as_root=()
[[ $(id -u) -ne 0 ]] && as_root=(sudo)

source scripts/step.sh

# Another apt or dpkg run (another checkout's install) is waited for.
apt_get() {
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get -o DPkg::Lock::Timeout=600 "$@"
}

install_cross() {
  ./scripts/install-deps.sh
  local update=0
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    "${as_root[@]}" dpkg --add-architecture arm64
    update=1
  fi
  local packages=(g++-aarch64-linux-gnu qemu-user
                  libicu-dev:arm64 zlib1g-dev:arm64 libgtest-dev:arm64)
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "test-aarch64: apt-get install ${missing[*]}"
    update=1
  fi
  if ((update)); then apt_get update -qq; fi
  if ((${#missing[@]})); then
    apt_get install -y -qq "${missing[@]}" >/dev/null
  fi
  if [[ ! -f $deps/usr/lib/aarch64-linux-gnu/cmake/simdjson/simdjson-config.cmake ]]; then
    local tmp sandbox=()
    tmp="$(mktemp -d)"
    # As root apt hands downloads to its own user, who cannot write here.
    if [[ $(id -u) -eq 0 ]]; then sandbox=(-o APT::Sandbox::User=root); fi
    # Package lists can be missing while the packages are installed (an
    # image that dropped them): then they are fetched and the download tried
    # once more.
    local download=(apt-get download -q "${sandbox[@]}" libsimdjson-dev:arm64 libsimdjson14:arm64)
    if ! (cd "$tmp" && "${download[@]}" >/dev/null); then
      apt_get update -qq
      (cd "$tmp" && "${download[@]}" >/dev/null)
    fi
    rm -rf "$deps"
    mkdir -p "$deps"
    for deb in "$tmp"/*.deb; do dpkg-deb -x "$deb" "$deps"; done
    rm -rf "$tmp"
  fi
}

build() {
  cmake --preset "$preset" -DPython3_EXECUTABLE="$python" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
}

step aarch64-install install_cross
step aarch64-build build
step aarch64-test ctest --preset "$preset" -j "$jobs"
