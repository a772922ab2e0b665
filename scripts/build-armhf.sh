#!/bin/sh
# Configures and builds the device's 32-bit ARM tree in build-armhf/: the static programs in
# build-armhf/bin, libpkgseal in build-armhf/lib, the unit tests, and the stripped program for
# the device in build-armhf/install/bin/updater. The end-to-end suite is not built here: the
# native suite drives build-armhf/bin/updater-sim (see scripts/test.sh).
set -eu
cd "$(dirname "$0")/.."
cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-armhf -j"$(nproc)"
cmake --install build-armhf --strip --prefix build-armhf/install >/dev/null
