#!/bin/sh
# Installs what is needed, builds, and runs a whole update of a simulated device in a sandbox:
# a patch (small images, an xz system archive of 128 MiB, packages) on a simulated flash chip, with the
# progress records shown as they come, then what the program logged, reported and left behind.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh --target updater updater-sim sandbox-run
device=$(mktemp -d)
trap 'rm -rf "$device"' EXIT
/usr/bin/python3 tests/tools/demo_patch.py "$device" --updater "$PWD/build/bin/updater-sim" --chip \
    --archive-kib 131072
echo
echo "== a full update from /volume1/upd@te: progress records as the program writes them"
build/bin/sandbox-run --root-partition /dev/sda1 --tree "$device" --watch /tmp/update.progress \
    --list /volume1 --list /tmpRoot/.quor/patch -- /volume1/upd@te/updater
