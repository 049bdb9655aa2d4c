#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz) and runs each one in turn for
# SECONDS, one process at a time. What a target finds is kept in
# build/fuzz/corpus/<target>; its seeds and the inputs of past findings
# (fuzz/corpus/<target>) are run first. A finding (a crash, a sanitizer
# report, a broken check, a hang) fails the run and is written to
# build/fuzz/findings/<target>-*.
# Usage: fuzz.sh [SECONDS [TARGET...]]    (default: 60 s, every target)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
ensure_packages scripts/deps/base.list scripts/deps/fuzz.list

seconds=${1:-60}
shift || true
build_preset fuzz >/dev/null
bin=build/fuzz/fuzz
if [ $# -gt 0 ]; then
    targets=("$@")
else
    targets=()
    for t in fuzz/corpus/*/; do targets+=("$(basename "$t")"); done
fi

# The targets rewrite sandbox files for every input: keep them in memory.
work=$(mktemp -d /dev/shm/fuzz.XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p build/fuzz/corpus build/fuzz/findings build/fuzz/logs
status=0
for t in "${targets[@]}"; do
    # The console's readers go line by line, a few system calls a byte:
    # short inputs give many more runs, and a line has at most 9 characters.
    case $t in
        console_command_fuzz) max_len=64 ;;
        console_*) max_len=256 ;;
        *) max_len=4096 ;;
    esac
    corpus=$PWD/build/fuzz/corpus/$t
    log=build/fuzz/logs/$t.log
    mkdir -p "$corpus"
    if TMPDIR=$work "$bin/$t" -max_total_time="$seconds" -timeout=10 -max_len="$max_len" \
        -print_final_stats=1 -artifact_prefix="$PWD/build/fuzz/findings/$t-" \
        "$corpus" "$PWD/fuzz/corpus/$t" >"$log" 2>&1; then
        verdict=ok
    else
        verdict=FINDING
        status=1
        grep -E -A30 '^==[0-9]+==|FUZZ_CHECK|^SUMMARY|Test unit written' "$log" | head -60 || tail -40 "$log"
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "$t: ${runs:-?} executions in ${seconds} s: $verdict (log: $log)"
done
exit $status
