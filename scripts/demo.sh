#!/bin/sh
# Installs what is needed, builds, and runs the update program of the simulated device in a
# sandbox, showing what it prints, logs and leaves in its status files.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh --target updater updater-sim sandbox-run
run() { echo; build/bin/sandbox-run -- "$PWD/build/bin/updater-sim" "$@"; }
echo "== usage"
run -h
echo "== an option error: progress record 'A' -21, exit status 255"
run -f x
