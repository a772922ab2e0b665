#!/bin/sh
# Installs what is needed, builds, and runs every test: natively; for the device's 32-bit ARM
# build (build-armhf/), whose programs run here under qemu; with the sanitizers (build-asan/);
# and every fuzz target for a minute (build-fuzz/).
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh
ctest --test-dir build --output-on-failure -j"$(nproc)"

./scripts/build-armhf.sh
# The whole end-to-end suite once more, driving the device build of updater-sim.
E2E_UPDATER="$PWD/build-armhf/bin/updater-sim" ctest --test-dir build -L e2e --output-on-failure -j"$(nproc)"
# The device build's own tests. Left out: the one that installs a seccomp filter, which qemu-user
# refuses (the filter would apply to the emulator's own system calls), and the MTD requests of
# the device backend on a plain file, which qemu-user answers with ENOSYS where a kernel says
# ENOTTY (both run natively).
ctest --test-dir build-armhf --output-on-failure -j"$(nproc)" \
    -E '^(CksumSample\.FailedSeekGivesSeekError|Operations/MtdDeviceBackend\..*)$'

# The unit tests and the end-to-end suite once more with AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer: a finding ends the program with an error, which fails its test.
./scripts/build-asan.sh
ctest --test-dir build-asan --output-on-failure -j"$(nproc)"

# Every fuzz target for a minute on its seeds and kept regressions.
./scripts/fuzz.sh 60
