#!/usr/bin/env bash
# Every build type with both compilers, as integrators build: a fresh tree
# configured with plain CMake (no preset), warnings fatal, built, and the
# suite run without the real-kernel rig (label vm) and without lint (label
# lint, the same in every cell, run by the release preset). Prints each
# cell's time and the sizes of the released programs, stripped.
#
#   bash scripts/test.d/matrix.sh [COMPILER...]     (gcc, clang; default both)
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
ensure_packages scripts/deps/base.list

compilers=("$@")
[ ${#compilers[@]} -gt 0 ] || compilers=(gcc clang)
types=(Debug Release RelWithDebInfo MinSizeRel "")
programs=(ups/gridwatch fan/ventctl fan/ventstat)
root=build/matrix
mkdir -p "$root"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }
# cpu_now: sets CPU to the CPU seconds (user and system) of every finished
# child of this shell so far (run in this shell, not in a subshell).
cpu_now() {
    times >"$work/times"
    CPU=$(awk 'NR == 2 { gsub(/[ms]/, " "); print $1 * 60 + $2 + $3 * 60 + $4 }' "$work/times")
}

status=0
rows=()
for cc in "${compilers[@]}"; do
    case $cc in
        gcc) cxx=g++ ;;
        clang) cxx=clang++ ;;
        *) echo "matrix: unknown compiler $cc" >&2; exit 2 ;;
    esac
    for type in "${types[@]}"; do
        cell=$cc-${type:-none}
        dir=$root/$cell
        rm -rf "$dir"
        log=$root/$cell.log
        echo "=== matrix: $cc, build type ${type:-(none)}"
        t0=$(date +%s.%N)
        cpu_now
        cpu0=$CPU
        result=pass
        if ! CC=$cc CXX=$cxx cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DWARNINGS_AS_ERRORS=ON >"$log" 2>&1; then
            result="FAIL (configure)"
        fi
        t1=$(date +%s.%N)
        if [ "$result" = pass ] && ! cmake --build "$dir" -j2 >>"$log" 2>&1; then
            result="FAIL (build)"
        fi
        t2=$(date +%s.%N)
        if [ "$result" = pass ] && ! ctest --test-dir "$dir" -LE 'vm|lint' -j2 --output-on-failure >>"$log" 2>&1; then
            result="FAIL (tests)"
        fi
        t3=$(date +%s.%N)
        cpu_now
        cpu=$(secs "$cpu0" "$CPU")
        if [ "$result" != pass ]; then
            status=1
            tail -40 "$log"
        fi
        tests=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\2/p' "$log" | tail -1)
        sizes=()
        for p in "${programs[@]}"; do
            if [ -f "$dir/$p" ] && strip -o "$work/s" "$dir/$p" 2>/dev/null; then
                sizes+=("$(stat -c %s "$dir/$p")/$(stat -c %s "$work/s")")
            else
                sizes+=(-)
            fi
        done
        rows+=("$(printf '| %-5s | %-14s | %5s | %5s | %5s | %5s | %5s | %5s | %-15s | %-15s | %-15s | %s |' \
            "$cc" "${type:-(none)}" \
            "$(secs "$t0" "$t1")" "$(secs "$t1" "$t2")" "$(secs "$t2" "$t3")" "$(secs "$t0" "$t3")" "$cpu" \
            "${tests:--}" "${sizes[@]}" "$result")")
    done
done

echo
echo "Wall-clock seconds (configure, build -j2, ctest -j2, total), CPU seconds of the whole cell;"
echo "program sizes in bytes, as built/stripped."
printf '| %-5s | %-14s | %5s | %5s | %5s | %5s | %5s | %5s | %-15s | %-15s | %-15s | %s |\n' \
    compiler "build type" conf build test total cpu tests gridwatch ventctl ventstat result
echo "|-------|----------------|-------|-------|-------|-------|-------|-------|-----------------|-----------------|-----------------|--------|"
printf '%s\n' "${rows[@]}"
exit $status
