#!/bin/sh
# Builds the libFuzzer targets (clang, AddressSanitizer and UndefinedBehaviorSanitizer) and runs
# each for SECONDS (default 60), all at once, on its seeds, its kept regressions and the corpus it
# grew in earlier runs:  ./scripts/fuzz.sh [SECONDS] [TARGET...]
# FUZZ_JOBS=N runs N worker processes per target (libFuzzer's fork mode) for long campaigns.
# A finding stops that target, leaves the input in build-fuzz/work/TARGET/ and fails the script:
# fix the bug and keep the input in fuzz/regressions/TARGET/.
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-60}
[ $# -gt 0 ] && shift

./scripts/setup.sh
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all"
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DBUILD_FUZZERS=ON -DBUILD_TESTING=OFF -DUPDATER_STATIC=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)"

targets="$*"
[ -n "$targets" ] || targets=$(cd build-fuzz/fuzz && ls -- *_fuzzer)

pids=""
for target in $targets; do
    work="$PWD/build-fuzz/work/$target"
    mkdir -p "$work/corpus" "$work/seeds" "fuzz/regressions/$target"
    rm -rf "$work/seeds"/*
    fuzz/seeds.sh "$target" "$work/seeds"
    fork=""
    [ "${FUZZ_JOBS:-1}" -le 1 ] || fork="-fork=$FUZZ_JOBS"
    dict=""
    [ -f "fuzz/$target.dict" ] && dict="-dict=$PWD/fuzz/$target.dict"
    # shellcheck disable=SC2086
    "build-fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$work/" $fork $dict "$work/corpus" "$PWD/fuzz/regressions/$target" "$work/seeds" \
        >"$work/log" 2>&1 &
    pids="$pids $!:$target"
done

failed=0
for entry in $pids; do
    pid=${entry%%:*}
    target=${entry#*:}
    if wait "$pid"; then
        runs=$(sed -n -e 's/^stat::number_of_executed_units: *//p' -e 's/^#\([0-9]*\):.*/\1/p' \
            "build-fuzz/work/$target/log" | tail -n 1)
        echo "$target: ${runs:-?} runs, no finding"
    else
        failed=1
        echo "$target: FINDING (build-fuzz/work/$target/log)"
        tail -n 40 "build-fuzz/work/$target/log"
    fi
done
exit $failed
