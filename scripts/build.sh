#!/bin/sh
# Configures and builds the native tree in build/ (programs in build/bin, libraries in build/lib).
set -eu
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" "$@"
