# Cross build for 64-bit Arm Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu); the built programs run under qemu-user.
#
# The arm64 libraries come from Debian's multiarch packages in
# /usr/lib/aarch64-linux-gnu (libicu-dev:arm64, zlib1g-dev:arm64,
# libgtest-dev:arm64), found through the library architecture below.
# libsimdjson-dev cannot be installed for two architectures at once, so its
# arm64 package is unpacked into a directory of its own that the preset puts
# on CMAKE_PREFIX_PATH (scripts/test-aarch64.sh does both).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# ctest runs every test program through the emulator. The guest's dynamic
# loader and libraries are the multiarch ones (libc6:arm64) at their usual
# paths, so no -L prefix is needed.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
