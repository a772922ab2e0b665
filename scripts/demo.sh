#!/bin/sh
# Installs what is needed, builds, and runs the update program of the simulated device in a
# sandbox, showing what it prints, logs and leaves in its status files.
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
# sandbox-run exits with the program's status; 125 only when the sandbox itself failed.
run() { echo; build/bin/sandbox-run -- "$PWD/build/bin/updater-sim" "$@" || [ $? -ne 125 ]; }
echo "== usage"
run -h
echo "== an option error: progress record 'A' -21, exit status 255"
run -f x
