#!/bin/sh
# Installs what is needed, builds, and runs a whole update of a simulated device in a sandbox:
# a patch (small images, an xz system archive of 128 MiB, packages) on a simulated flash chip, with the
# progress records shown as they come, then what the program logged, reported and left behind.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
# The build's output shows only when the build fails, so that what shows is the update itself.
build_log=$(mktemp)
if ! ./scripts/build.sh --target updater updater-sim sandbox-run >"$build_log" 2>&1; then
    cat "$build_log"
    rm -f "$build_log"
    exit 1
fi
rm -f "$build_log"
device=$(mktemp -d)
trap 'rm -rf "$device"' EXIT
/usr/bin/python3 tests/tools/demo_patch.py "$device" --updater "$PWD/build/bin/updater-sim" --chip \
    --archive-kib 131072
echo
echo "== a full update from /volume1/upd@te: progress records as the program writes them"
# sandbox-run exits with the program's status; 125 only when the sandbox itself failed.
build/bin/sandbox-run --root-partition /dev/sda1 --tree "$device" --watch /tmp/update.progress \
    --list /volume1 --list /tmpRoot/.quor/patch -- /volume1/upd@te/updater || [ $? -ne 125 ]
