#!/bin/sh
# Installs every Debian package the build and the tests need. Idempotent: when all
# packages are present it only checks and returns.
set -eu

PACKAGES="build-essential cmake pkg-config
libjson-c-dev libicu-dev libsodium-dev libmbedtls-dev libmsgpack-dev
libgtest-dev googletest bubblewrap xz-utils e2fsprogs util-linux fdisk
python3 python3-nacl python3-msgpack python3-cryptography
clang libclang-rt-14-dev
btrfs-progs strace"

# The device build (build-armhf/): the cross compiler, the device architecture's libraries, and
# qemu to run its programs here.
ARMHF_PACKAGES="crossbuild-essential-armhf qemu-user-static
libjson-c-dev:armhf libicu-dev:armhf libsodium-dev:armhf libmbedtls-dev:armhf libmsgpack-dev:armhf
libgtest-dev:armhf"

missing=""
for p in $PACKAGES $ARMHF_PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done

if [ -n "$missing" ]; then
    export DEBIAN_FRONTEND=noninteractive
    dpkg --print-foreign-architectures | grep -qx armhf || dpkg --add-architecture armhf
    apt-get update
    # shellcheck disable=SC2086
    apt-get install -y --no-install-recommends $missing
fi

# ARM programs start directly, through qemu, also inside the test sandbox: qemu's own rule, whose
# F flag makes the kernel open the interpreter now (it need not be visible where the program
# runs) and whose P flag keeps the program's argv[0], which the update program reads.
BINFMT=/proc/sys/fs/binfmt_misc
QEMU_ARM_RULE=/usr/lib/binfmt.d/qemu-arm.conf
arm_registered() {
    grep -qsx enabled "$BINFMT/qemu-arm" &&
        grep -qsx "interpreter $(cut -d: -f7 "$QEMU_ARM_RULE")" "$BINFMT/qemu-arm" &&
        grep -qs '^flags: .*F' "$BINFMT/qemu-arm" && grep -qs '^flags: .*P' "$BINFMT/qemu-arm"
}
[ -e "$BINFMT/register" ] || mount -t binfmt_misc binfmt_misc "$BINFMT"
if ! arm_registered; then
    [ ! -e "$BINFMT/qemu-arm" ] || echo -1 > "$BINFMT/qemu-arm"
    cat "$QEMU_ARM_RULE" > "$BINFMT/register"
fi
