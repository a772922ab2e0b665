#!/bin/sh
# Shows that the end-to-end tests do not flake under AddressSanitizer and UndefinedBehaviorSanitizer:
# builds build-asan/, then runs the pre-check group ROUNDS times at -j16 and the whole end-to-end
# suite SUITE_ROUNDS times, and prints for each part its runs, failures and time. Not part of CI.
#   scripts/stress-e2e.sh [ROUNDS [SUITE_ROUNDS]]    (20 and 3 when not given)
# Exits 1 when any test failed; the logs of the failed rounds are kept and named.
set -eu
cd "$(dirname "$0")/.."
rounds=${1:-20}
suite_rounds=${2:-3}
./scripts/build-asan.sh
logs=$(mktemp -d /tmp/stress-e2e.XXXXXX)

failures=0

# stress NAME ROUNDS CTEST-ARGS...: runs ctest ROUNDS times on build-asan/ and prints a line per
# round and one for the whole part.
stress() {
    name=$1
    count=$2
    shift 2
    start=$(date +%s)
    round=1 tests=0 failed=0
    while [ "$round" -le "$count" ]; do
        log="$logs/$name.$round.log"
        ctest --test-dir build-asan --output-on-failure "$@" >"$log" 2>&1 || true
        # "100% tests passed, 0 tests failed out of 29"
        summary=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" || echo "no summary")
        ran=$(echo "$summary" | sed -n 's/.* out of \([0-9]*\).*/\1/p')
        lost=$(echo "$summary" | sed -n 's/.*, \([0-9]*\) tests\{0,1\} failed.*/\1/p')
        if [ -z "$ran" ] || [ -z "$lost" ]; then
            echo "$name round $round: ctest gave no summary, see $log"
            failures=$((failures + 1))
        else
            tests=$((tests + ran))
            failed=$((failed + lost))
            if [ "$lost" -eq 0 ]; then
                echo "$name round $round: $ran tests, all passed"
                rm -f "$log"
            else
                echo "$name round $round: $ran tests, $lost failed, see $log"
                grep -E '^[[:space:]]+[0-9]+ - ' "$log" || true
            fi
        fi
        round=$((round + 1))
    done
    failures=$((failures + failed))
    echo "== $name: $count rounds, $tests test runs, $failed failed, $(($(date +%s) - start)) s"
}

stress pre-check "$rounds" -R '^(Cases/PreCheck|PreCheckMode)\.' -j16
stress e2e-suite "$suite_rounds" -L e2e -j"$(nproc)"
rmdir "$logs" 2>/dev/null || echo "logs of the failed rounds: $logs"
[ "$failures" -eq 0 ]
