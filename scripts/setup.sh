#!/bin/sh
# Installs every Debian package the build and the tests need. Idempotent: when all
# packages are present it only checks and returns.
set -eu

PACKAGES="build-essential cmake pkg-config
libjson-c-dev libicu-dev libsodium-dev libmbedtls-dev libmsgpack-dev
libgtest-dev googletest bubblewrap xz-utils e2fsprogs util-linux fdisk
python3 python3-nacl python3-msgpack python3-cryptography
clang libclang-rt-14-dev"

missing=""
for p in $PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done

if [ -n "$missing" ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    # shellcheck disable=SC2086
    apt-get install -y --no-install-recommends $missing
fi
