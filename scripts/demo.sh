#!/bin/sh
# Installs what is needed, builds, and runs a whole update of a simulated device in a sandbox:
# a patch (small images, an xz system archive of 128 MiB, packages) on a simulated flash chip, with the
# progress records shown as they come, then what the program logged, reported and left behind.
set -eu
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# The setup's and the build's output show only when they fail, so that what shows is the update.
quietly() {
    "$@" >"$work/log" 2>&1 || { status=$?; cat "$work/log"; exit "$status"; }
}
echo "== installing what is needed and building updater-sim and sandbox-run"
quietly ./scripts/setup.sh
quietly ./scripts/build.sh --target updater updater-sim sandbox-run
device=$work/device
/usr/bin/python3 tests/tools/demo_patch.py "$device" --updater "$PWD/build/bin/updater-sim" --chip \
    --archive-kib 131072
echo
echo "== a full update from /volume1/upd@te: progress records as the program writes them"
# sandbox-run exits with the program's status; 125 only when the sandbox itself failed.
build/bin/sandbox-run --root-partition /dev/sda1 --tree "$device" --watch /tmp/update.progress \
    --list /volume1 --list /tmpRoot/.quor/patch -- /volume1/upd@te/updater || [ $? -ne 125 ]
