#!/bin/sh
# Configures and builds the tree in build-asan/ with AddressSanitizer (leaks included) and
# UndefinedBehaviorSanitizer, every finding fatal; the programs are linked dynamically, as the
# sanitizers need.
set -eu
cd "$(dirname "$0")/.."
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_STATIC=OFF \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build build-asan -j"$(nproc)"
